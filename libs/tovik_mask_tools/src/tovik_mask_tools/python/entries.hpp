/*
 * Declares the functions that the module's method table lists, each beside its docstring. Their
 * parameters must agree with the METH_ flags given there, and a failure comes back as null with
 * the error set.
 */
#pragma once
// The functions of tovik_mask_tools._native, as the interpreter calls them.

#include "tovik_mask/python/py_ref.hpp"

namespace tovik_mask_tools {

// The `extern` matters: a const pointer at namespace scope is otherwise private to its source
// file.
extern const char* const encode_mask_doc;
PyObject* encode_mask_entry(PyObject* module, PyObject* args, PyObject* kwargs) noexcept;

extern const char* const describe_record_doc;
PyObject* describe_record_entry(PyObject* module, PyObject* record) noexcept;

extern const char* const mask_size_doc;
PyObject* mask_size_entry(PyObject* module, PyObject* args) noexcept;

extern const char* const scaled_size_doc;
PyObject* scaled_size_entry(PyObject* module, PyObject* args) noexcept;

extern const char* const decode_masks_doc;
PyObject* decode_masks_entry(PyObject* module, PyObject* args) noexcept;

extern const char* const settle_released_calls_doc;
PyObject* settle_released_calls_entry(PyObject* module, PyObject* unused) noexcept;
extern const char* const row_kernels_doc;
PyObject* row_kernels_entry(PyObject* module, PyObject* unused) noexcept;

}  // namespace tovik_mask_tools
