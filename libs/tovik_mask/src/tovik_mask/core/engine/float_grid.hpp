#pragma once
// The float form of a finished mask: rows x columns single-precision values v / 255,
// row-major, in one buffer of its own.

#include <cstddef>
#include <cstdint>

#include "tovik_mask/core/common/allocation.hpp"
#include "tovik_mask/core/mask/grid.hpp"

namespace tovik_mask {

struct FloatGrid {
    std::uint64_t rows = 0;
    std::uint64_t columns = 0;
    OwnedBuffer<float> values;  // null when the grid has no elements
    std::size_t capacity = 0;   // elements the allocation has room for

    std::size_t size() const noexcept { return rows * columns; }
};

// Converts an 8-bit grid, leaving it unchanged; "capacity overflow" above 2^63 - 4 bytes.
FloatGrid to_float_grid(const MaskGrid& grid);

}  // namespace tovik_mask
