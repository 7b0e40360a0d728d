#pragma once
// The internal-failure exception class, native_runtime.InternalFailure, and the conversion
// of a caught internal failure into it.

#include "tovik_mask/core/common/internal_failure.hpp"
#include "tovik_mask/python/py_ref.hpp"

namespace tovik_mask {

// The class, created on first need and kept for the life of the process (borrowed).
PyObject* internal_failure_class();

// Sets the internal-failure exception carrying the failure's message as the pending error.
void raise_internal_failure(const InternalFailure& failure);

}  // namespace tovik_mask
