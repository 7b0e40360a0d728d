#pragma once

#include "tovik_mask/python/py_ref.hpp"

namespace tovik_mask {

// reconstruct_mask's fast-call entry (METH_FASTCALL | METH_KEYWORDS).
PyObject* reconstruct_mask_entry(PyObject* module, PyObject* const* args, Py_ssize_t positional,
                                 PyObject* keyword_names) noexcept;

}  // namespace tovik_mask
