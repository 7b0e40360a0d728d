// tovik_mask_tools._native: initialised in several phases, with a state of its own for each
// interpreter that imports it (module_state.hpp), so that any interpreter of the process may
// import it.

#include <new>
#include <variant>

#include "tovik_mask/core/common/vector_isa.hpp"
#include "tovik_mask/python/failure_class.hpp"
#include "tovik_mask_tools/python/entries.hpp"
#include "tovik_mask_tools/python/module_state.hpp"

namespace tovik_mask_tools {
namespace {

using tovik_mask::PyRef;

// encode_mask_entry takes a third argument, so it is cast to PyCFunction by way of a generic
// function pointer; METH_KEYWORDS makes the interpreter call it with all three. The null entry
// ends the table.
PyMethodDef methods[] = {
    {"encode_mask", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&encode_mask_entry)),
     METH_VARARGS | METH_KEYWORDS, encode_mask_doc},
    {"describe_record", &describe_record_entry, METH_O, describe_record_doc},
    {"mask_size", &mask_size_entry, METH_VARARGS, mask_size_doc},
    {"scaled_size", &scaled_size_entry, METH_VARARGS, scaled_size_doc},
    {"decode_masks", &decode_masks_entry, METH_VARARGS, decode_masks_doc},
    {"settle_released_calls", &settle_released_calls_entry, METH_NOARGS,
     settle_released_calls_doc},
    {"row_kernels", &row_kernels_entry, METH_NOARGS, row_kernels_doc},
    {nullptr, nullptr, 0, nullptr},
};

// A setting of TOVIK_MASK_VECTOR_ISA that cannot be followed fails the import, as it does
// tovik_mask's, rather than being silently replaced.
int exec_module(PyObject* module) {
    // The interpreter supplies raw zeroed memory, so the state is constructed in place before
    // anything uses it. That gives the atomics their lifetime and records the current process id.
    auto* state = new (PyModule_GetState(module)) ModuleState{};
    PyObject* done = tovik_mask::run_guarded([&]() -> tovik_mask::Result<PyRef> {
        const auto& choice = tovik_mask::vector_isa_choice();
        if (const auto* error = std::get_if<tovik_mask::VectorIsaSettingError>(&choice))
            return tovik_mask::PendingError::deferred(PyExc_RuntimeError, error->message);
        // release() hands the reference to the state; clear_module() gives it up.
        state->failure_class = tovik_mask::new_internal_failure_class().release();
        return PyRef::take(Py_None);
    });
    // Turns the guard's result into the slot's convention: null becomes -1 with the error set, and
    // the None that marks success is dropped.
    if (done == nullptr) return -1;
    Py_DECREF(done);
    return 0;
}

// Shows the collector the one Python reference in the state; Py_VISIT skips it while it is null.
int traverse_module(PyObject* module, visitproc visit, void* arg) {
    Py_VISIT(state_of(module).failure_class);
    return 0;
}

// Py_CLEAR nulls the field before dropping the reference, so the later call from free_module()
// finds nothing left to drop.
int clear_module(PyObject* module) {
    Py_CLEAR(state_of(module).failure_class);
    return 0;
}

void free_module(void* module) { clear_module(static_cast<PyObject*>(module)); }

// The exec slot runs once for each module object created, which is how every interpreter gets its
// own state.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

// The positive size makes the interpreter allocate a ModuleState with each module object.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "tovik_mask_tools._native",
    "Native encoder, record reader and batch decoder of tovik_mask_tools.",
    static_cast<Py_ssize_t>(sizeof(ModuleState)),
    methods,
    slots,
    &traverse_module,
    &clear_module,
    &free_module,
};

}  // namespace
}  // namespace tovik_mask_tools

// Returns the definition rather than a module; the import machinery then creates the module and
// runs its slots.
PyMODINIT_FUNC PyInit__native() {
    return PyModuleDef_Init(&tovik_mask_tools::module_definition);
}
