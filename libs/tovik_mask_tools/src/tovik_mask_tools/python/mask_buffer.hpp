#pragma once
// Reads a mask out of a buffer-protocol view: two dimensions, uint8, float32 or float64
// items in native byte order, any strides, at most 65536 columns.

#include "tovik_mask_tools/core/encode/mask_view.hpp"
#include "tovik_mask_tools/python/refusal.hpp"

namespace tovik_mask_tools {

// `exporter` is the object the view came from; it only names the element type in messages.
Checked<MaskView> mask_view_of(const Py_buffer& view, PyObject* exporter);

}  // namespace tovik_mask_tools
