#include "tovik_mask/python/entry.hpp"

#include "tovik_mask/core/mask/fill.hpp"
#include "tovik_mask/python/arguments.hpp"
#include "tovik_mask/python/guard.hpp"
#include "tovik_mask/core/mask/float_grid.hpp"
#include "tovik_mask/python/handoff.hpp"

namespace tovik_mask {
namespace {

Result<PyRef> reconstruct_mask(PyObject* const* args, Py_ssize_t positional,
                               PyObject* keyword_names) {
    Result<ArgumentSlots> slots = bind_arguments(args, positional, keyword_names);
    if (!slots) return std::move(slots).error();
    Result<Arguments> converted = convert_arguments(slots.value());
    if (!converted) return std::move(converted).error();
    const Arguments& a = converted.value();

    // The rows are expanded as they are decoded: straight into the floats without a factor,
    // and with one into a row that is resampled at once, or, where the byte grid's own
    // failures must be reproduced, into the byte grid that is resampled afterwards.
    std::optional<FloatGrid> floats;
    if (!a.scale) {
        floats = decode_float_grid(a.bytes, a.width, a.height);
    } else if (auto resized = decode_resized_float_grid(a.bytes, a.width, a.height, *a.scale)) {
        floats = std::move(*resized);
    } else if (std::optional<MaskGrid> grid = decode_mask_grid(a.bytes, a.width, a.height)) {
        floats = rescale_float_grid(*grid, a.width, a.height, *a.scale);
    }
    if (!floats) {
        return PendingError::deferred(PyExc_ValueError, "Failed to deserialize CompactMaskModel");
    }
    NestedLockScope lock;
    return make_numpy_array(std::move(*floats));
}

}  // namespace

PyObject* reconstruct_mask_entry(PyObject*, PyObject* const* args, Py_ssize_t positional,
                                 PyObject* keyword_names) noexcept {
    return run_guarded([&] { return reconstruct_mask(args, positional, keyword_names); });
}

}  // namespace tovik_mask
