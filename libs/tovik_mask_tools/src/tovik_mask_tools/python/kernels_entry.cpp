// row_kernels() -> (in use, runnable): the row kernels of the shared core, by the name of
// their set of vector instructions, so that tests and CI can tell which kernels ran here.

#include <string_view>

#include "tovik_mask/core/common/vector_isa.hpp"
#include "tovik_mask/core/kernels/row_kernels.hpp"
#include "tovik_mask_tools/python/entries.hpp"
#include "tovik_mask_tools/python/module_state.hpp"

namespace tovik_mask_tools {
namespace {

using tovik_mask::PyRef;
using tovik_mask::VectorIsa;

PyRef name_of(VectorIsa isa) {
    const std::string_view name = tovik_mask::vector_isa_name(isa);
    return PyRef::steal(
        PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
}

PyRef row_kernels() {
    PyRef runnable = PyRef::steal(PyList_New(0));
    if (!runnable) return PyRef{};
    for (const VectorIsa isa : tovik_mask::built_vector_isas()) {
        if (tovik_mask::row_kernels_for(isa) == nullptr) continue;
        PyRef name = name_of(isa);
        if (!name || PyList_Append(runnable.get(), name.get()) != 0) return PyRef{};
    }
    PyRef in_use = name_of(tovik_mask::row_kernels().isa);
    PyRef names = PyRef::steal(PyList_AsTuple(runnable.get()));
    if (!in_use || !names) return PyRef{};
    return PyRef::steal(PyTuple_Pack(2, in_use.get(), names.get()));
}

}  // namespace

const char* const row_kernels_doc =
    "row_kernels()\n--\n\n"
    "The row kernels of the shared core: (the one in use, those this processor runs), each\n"
    "named by its set of vector instructions.";

PyObject* row_kernels_entry(PyObject* module, PyObject*) noexcept {
    return guarded(module, [](ModuleState&) { return row_kernels(); });
}

}  // namespace tovik_mask_tools
