// tovik_mask_tools._native: stateless, so it initialises in several phases and may be
// imported by any interpreter of the process.

#include "tovik_mask_tools/python/entries.hpp"

namespace tovik_mask_tools {
namespace {

PyMethodDef methods[] = {
    {"encode_mask", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&encode_mask_entry)),
     METH_VARARGS | METH_KEYWORDS, encode_mask_doc},
    {"describe_record", &describe_record_entry, METH_O, describe_record_doc},
    {"mask_size", &mask_size_entry, METH_VARARGS, mask_size_doc},
    {"decode_masks", &decode_masks_entry, METH_VARARGS, decode_masks_doc},
    {"settle_released_calls", &settle_released_calls_entry, METH_NOARGS,
     settle_released_calls_doc},
    {"row_kernels", &row_kernels_entry, METH_NOARGS, row_kernels_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "tovik_mask_tools._native",
    "Native encoder and record reader of tovik_mask_tools.",
    0,
    methods,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tovik_mask_tools

PyMODINIT_FUNC PyInit__native() {
    return PyModuleDef_Init(&tovik_mask_tools::module_definition);
}
