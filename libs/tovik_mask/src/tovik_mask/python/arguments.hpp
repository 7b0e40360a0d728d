#pragma once
// The four parameters of reconstruct_mask(bytes, width, height, scale=None): binding of the
// fast-call argument vector to them, and conversion to native values.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tovik_mask/python/pending_error.hpp"

namespace tovik_mask {

// One borrowed reference (or null) per parameter, in parameter order.
using ArgumentSlots = std::array<PyObject*, 4>;

struct Arguments {
    std::span<const std::byte> bytes;  // the bytes object's own buffer, valid for the call
    std::uint64_t width;
    std::uint64_t height;
    std::optional<float> scale;
};

Result<ArgumentSlots> bind_arguments(PyObject* const* args, Py_ssize_t positional,
                                     PyObject* keyword_names);

// Converts in the order bytes, width, height, scale; the first failure is the result.
Result<Arguments> convert_arguments(const ArgumentSlots& slots);

// IEEE nearest-even narrowing, defined for every double: NaN stays NaN, magnitudes beyond
// the float range become infinities.
float narrow_to_float(double value) noexcept;

}  // namespace tovik_mask
