#pragma once
// Every entry from the interpreter runs its body here, so that no C++ exception ever crosses
// into the interpreter: memory that cannot be had is MemoryError, anything else that escapes
// the body (which correct code never lets happen) is SystemError with its text.

#include <exception>
#include <new>

#include "tovik_mask/python/py_ref.hpp"

namespace tovik_mask_tools {

// `body` returns a tovik_mask::PyRef: the result, or empty with the error set.
template <class Body>
PyObject* run_guarded(Body&& body) noexcept {
    try {
        return body().release();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& stray) {
        PyErr_Format(PyExc_SystemError, "tovik_mask_tools: unexpected native failure: %s",
                     stray.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "tovik_mask_tools: unexpected native failure");
    }
    return nullptr;
}

}  // namespace tovik_mask_tools
