#pragma once
// Reads a mask out of a buffer-protocol view: two dimensions, at most 65536 columns, any
// strides; booleans, integers of 8 to 64 bits in either byte order, and float32 or float64
// in the machine's byte order. Objects that only offer one of NumPy's array protocols (a
// PIL image, for one) are viewed through numpy.asarray first; NumPy is imported only then.

#include "tovik_mask_tools/core/encode/mask_view.hpp"
#include "tovik_mask_tools/python/buffer.hpp"
#include "tovik_mask_tools/python/refusal.hpp"

namespace tovik_mask_tools {

// The object whose buffer holds the mask: `mask` itself when it exports a buffer, else
// numpy.asarray(mask) when `mask` offers __array_interface__, __array_struct__ or __array__.
// Empty, with the interpreter's error set, when it offers none of these or NumPy fails.
tovik_mask::PyRef mask_exporter(PyObject* mask);

// The buffer of `exporter` as a mask; empty, with the error set, when it refuses to give one.
// A NumPy array whose dtype has no buffer form (datetime64, say) is named by its dtype.
bool acquire_mask_buffer(BufferGuard& buffer, PyObject* exporter);

// `exporter` is the object the view came from; it only names the element type in messages.
Checked<MaskView> mask_view_of(const Py_buffer& view, PyObject* exporter);

}  // namespace tovik_mask_tools
