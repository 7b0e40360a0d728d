#include "module/entry.hpp"

#include "mask/fill.hpp"
#include "model/decode.hpp"
#include "module/arguments.hpp"
#include "module/guard.hpp"
#include "output/float_grid.hpp"
#include "output/handoff.hpp"

namespace tovik_mask {
namespace {

// The mask in its float form. Without a factor it is written straight from the change
// points; with one, the byte grid is filled (and the model let go) before it is resampled
// into floats.
FloatGrid reconstruct(std::optional<MaskModel> model, const Arguments& a) {
    if (!a.scale) return fill_float_grid(*model, a.width, a.height);
    const MaskGrid grid = fill_mask_grid(*model, a.width, a.height);
    model.reset();
    return rescale_float_grid(grid, a.width, a.height, *a.scale);
}

Result<PyRef> reconstruct_mask(PyObject* const* args, Py_ssize_t positional,
                               PyObject* keyword_names) {
    Result<ArgumentSlots> slots = bind_arguments(args, positional, keyword_names);
    if (!slots) return std::move(slots).error();
    Result<Arguments> arguments = convert_arguments(slots.value());
    if (!arguments) return std::move(arguments).error();

    std::optional<MaskModel> model = decode_mask_model(arguments.value().bytes);
    if (!model) {
        return PendingError::deferred(PyExc_ValueError, "Failed to deserialize CompactMaskModel");
    }
    FloatGrid floats = reconstruct(std::move(model), arguments.value());
    NestedLockScope lock;
    return make_numpy_array(std::move(floats));
}

}  // namespace

PyObject* reconstruct_mask_entry(PyObject*, PyObject* const* args, Py_ssize_t positional,
                                 PyObject* keyword_names) noexcept {
    return run_guarded([&] { return reconstruct_mask(args, positional, keyword_names); });
}

}  // namespace tovik_mask
