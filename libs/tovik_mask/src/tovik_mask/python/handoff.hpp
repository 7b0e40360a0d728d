#pragma once
// The hand-off of a float grid to NumPy: a float32 array over the grid's own buffer, kept
// alive by a small buffer-owner object set as the array's base.

#include "tovik_mask/python/py_ref.hpp"
#include "tovik_mask/core/engine/float_grid.hpp"

namespace tovik_mask {

// Consumes the grid; its buffer is freed when the array is. Requires the interpreter lock.
PyRef make_numpy_array(FloatGrid grid);

}  // namespace tovik_mask
