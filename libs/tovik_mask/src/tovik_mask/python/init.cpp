// Module initialisation: single-phase, one module object per process, bound to the first
// interpreter that imports it.

#include <atomic>
#include <cstdint>

#include <variant>

#include "tovik_mask/core/common/once_cell.hpp"
#include "tovik_mask/core/common/vector_isa.hpp"
#include "tovik_mask/python/entry.hpp"
#include "tovik_mask/python/guard.hpp"

namespace tovik_mask {
namespace {

constexpr const char* reconstruct_mask_doc =
    "reconstruct_mask(bytes, width, height, scale=None)\n"
    "--\n"
    "\n"
    "Reconstructs a grayscale mask from a serialized CompactMaskModel.\n"
    "\n"
    "# Arguments\n"
    "- `bytes` (`bytes`): The serialized CompactMaskModel.\n"
    "- `width` (`uint64`): The width of the output image.\n"
    "- `height` (`uint64`): The height of the output image.\n"
    "- `scale` (`float32`): Optional factor by which both output dimensions are multiplied.\n"
    "\n"
    "# Returns\n"
    "A `numpy.ndarray` representing the reconstructed mask.";

// State size 0 and no slots give single-phase initialisation, and the method table is null because
// populate adds the function itself, along with its entry in __all__.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "tovik_mask",
    "",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Lives for the process: the function object refers to it.
PyMethodDef reconstruct_mask_definition = {
    "reconstruct_mask",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&reconstruct_mask_entry)),
    METH_FASTCALL | METH_KEYWORDS,
    reconstruct_mask_doc,
};

// ID of the interpreter that claimed the module, or -1 while unclaimed. Once claimed it never
// changes, even if the rest of that import fails, so a retry must come from the same interpreter.
std::atomic<std::int64_t> owner_interpreter{-1};
OnceCell<PyObject*> module_cell;

Result<PyRef> fetched() { return PendingError::fetch(); }

// The existing __all__ list, or a new empty one set on the module.
Result<PyRef> all_list(PyObject* module) {
    PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (all) {
        if (PyList_Check(all.get())) return all;
        return PendingError::deferred(PyExc_TypeError, "__all__ must be a list");
    }
    // Only AttributeError means that the list is missing; another exception from the lookup goes
    // to the caller. The error must be cleared before more interpreter calls are made.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PendingError::fetch();
    PyErr_Clear();
    PyRef fresh = PyRef::steal(PyList_New(0));
    if (!fresh) return PendingError::fetch();
    if (PyObject_SetAttrString(module, "__all__", fresh.get()) < 0) return PendingError::fetch();
    return fresh;
}

// Gives a fresh module its one function and the __all__ that names it.
Result<PyRef> populate(PyObject* module) {
    PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
    if (!module_name) return fetched();
    // The module is passed as the function's self and its name as the function's __module__. The
    // class argument is null because the flags lack METH_METHOD.
    PyRef function = PyRef::steal(
        PyCMethod_New(&reconstruct_mask_definition, module, module_name.get(), nullptr));
    // The function holds its own reference to the name, so this one can go.
    module_name = PyRef{};
    if (!function) return fetched();
    PyRef name = PyRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
    if (!name) return fetched();
    Result<PyRef> all = all_list(module);
    if (!all) return std::move(all).error();
    // The object is known to be a list, so a failed append is treated as an internal failure
    // instead of an import error.
    if (PyList_Append(all.value().get(), name.get()) < 0) {
        fail_expectation("could not append __name__ to __all__", PendingError::fetch());
    }
    if (PyObject_SetAttr(module, name.get(), function.get()) < 0) return fetched();
    // The parameter is borrowed, so the result needs a reference of its own; the caller's stays
    // untouched.
    return PyRef::take(module);
}

// Claims the module for this interpreter, then returns the stored module or builds one. The claim
// comes first so that a second interpreter is turned away before it can be handed the first one's
// object.
Result<PyRef> initialise() {
    PyInterpreterState* interpreter = PyInterpreterState_Get();
    const std::int64_t id = PyInterpreterState_GetID(interpreter);
    if (id == -1) return fetched();
    // With ID 0 importing first, the exchange turns -1 into 0. A repeat from 0 fails the exchange
    // but leaves expected at 0, which equals id and passes; ID 1 finds expected at 0 and gets
    // ImportError.
    std::int64_t expected = -1;
    if (!owner_interpreter.compare_exchange_strong(expected, id) && expected != id) {
        return PendingError::deferred(
            PyExc_ImportError,
            "tovik_mask does not support subinterpreters: it can be imported only in the "
            "interpreter that imported it first");
    }
    if (PyObject* const* stored = module_cell.get()) return PyRef::take(*stored);
    // A setting of TOVIK_MASK_VECTOR_ISA that cannot be followed fails the import rather than
    // being silently replaced.
    if (const auto* error = std::get_if<VectorIsaSettingError>(&vector_isa_choice()))
        return PendingError::deferred(PyExc_RuntimeError, error->message);

    PyRef module = PyRef::steal(PyModule_Create2(&module_definition, PYTHON_API_VERSION));
    if (!module) return fetched();
    Result<PyRef> populated = populate(module.get());
    if (!populated) return std::move(populated).error();

    // The cell decides which module counts. If it already holds another one, this one is released
    // by its handle and the importer gets a new reference to the stored module.
    PyObject* candidate = module.get();
    PyObject* stored = module_cell.store(candidate);
    if (stored == candidate) module.release();  // the cell keeps this reference for good
    return PyRef::take(stored);
}

}  // namespace
}  // namespace tovik_mask

PyMODINIT_FUNC PyInit_tovik_mask(void) {
    return tovik_mask::run_guarded([] { return tovik_mask::initialise(); });
}
