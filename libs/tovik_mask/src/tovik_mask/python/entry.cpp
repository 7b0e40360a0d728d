/*
 * Carries a call from Python through binding, conversion, reconstruction and the handoff to NumPy,
 * each step running only if the one before succeeded. Expected failures travel back as a
 * PendingError, while C++ exceptions are left to run_guarded, which turns both into a raised
 * Python exception.
 */
#include "tovik_mask/python/entry.hpp"

#include "tovik_mask/core/engine/single_mask.hpp"
#include "tovik_mask/python/arguments.hpp"
#include "tovik_mask/python/guard.hpp"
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

    std::optional<FloatGrid> floats = reconstruct_floats(a.bytes, a.width, a.height, a.scale);
    if (!floats) {
        return PendingError::deferred(PyExc_ValueError, "Failed to deserialize CompactMaskModel");
    }
    // The guard has already raised this thread's nesting count, so the scope only adds to it and
    // does not acquire the lock again.
    NestedLockScope lock;
    return make_numpy_array(std::move(*floats));
}

}  // namespace

PyObject* reconstruct_mask_entry(PyObject*, PyObject* const* args, Py_ssize_t positional,
                                 PyObject* keyword_names) noexcept {
    return run_guarded([&] { return reconstruct_mask(args, positional, keyword_names); });
}

}  // namespace tovik_mask
