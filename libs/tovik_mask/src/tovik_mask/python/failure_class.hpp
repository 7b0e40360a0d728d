#pragma once
// The internal-failure exception class, native_runtime.InternalFailure, and the conversion
// of a caught internal failure into it. tovik_mask keeps one class for the process, created on
// first need; a module that may be imported by several interpreters (tovik_mask_tools) keeps
// one of its own for each, which its entry guard names for the length of the call.

#include "tovik_mask/core/common/internal_failure.hpp"
#include "tovik_mask/python/py_ref.hpp"

namespace tovik_mask {

// A new class (a new reference), for a module to keep for its interpreter.
PyRef new_internal_failure_class();

// The class of the module being entered: the one a FailureClassScope names, or else the
// process-wide one, created on first need and kept for the life of the process (borrowed).
PyObject* internal_failure_class();

// Whether `type` is the internal-failure class of the module being entered. A module with a
// class of its own also knows the others' (tovik_mask's, another interpreter's) by their
// dotted name, since an internal failure may come back to it from Python code.
bool is_internal_failure_class(PyTypeObject* type);

// Names the class of the module being entered, on this thread, for the scope's life.
class FailureClassScope {
public:
    explicit FailureClassScope(PyObject* cls) noexcept;
    ~FailureClassScope();
    FailureClassScope(const FailureClassScope&) = delete;
    FailureClassScope& operator=(const FailureClassScope&) = delete;

private:
    PyObject* outer_;
};

// Sets the internal-failure exception carrying the failure's message as the pending error.
void raise_internal_failure(const InternalFailure& failure);

}  // namespace tovik_mask
