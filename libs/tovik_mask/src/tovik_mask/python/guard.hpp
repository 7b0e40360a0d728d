#pragma once
// The entry guard around every entry from the interpreter into the module, and the nested
// lock scope. No C++ exception ever leaves a guarded entry.

#include <exception>
#include <new>
#include <utility>

#include "tovik_mask/core/common/internal_failure.hpp"
#include "tovik_mask/python/failure_class.hpp"
#include "tovik_mask/python/pending_error.hpp"

namespace tovik_mask {

// The calling thread's interpreter-lock nesting count, raised for the life of the object.
class LockNesting {
public:
    LockNesting() noexcept;
    ~LockNesting();
    LockNesting(const LockNesting&) = delete;
    LockNesting& operator=(const LockNesting&) = delete;
    static bool held() noexcept;  // whether this thread is inside a guard or nested scope
};

// Holds the interpreter lock for its lifetime: inside a guard it only raises the nesting
// count; elsewhere it acquires the lock.
class NestedLockScope {
public:
    NestedLockScope() noexcept;
    ~NestedLockScope();
    NestedLockScope(const NestedLockScope&) = delete;
    NestedLockScope& operator=(const NestedLockScope&) = delete;

private:
    bool acquired_;
    PyGILState_STATE state_{};
    LockNesting nesting_;
};

namespace guard_detail {
void raise_stray_exception(const char* what);
}

// Runs `body` (returning Result<PyRef>) and gives the interpreter a new reference, or null
// with the exception set: a PendingError is raised; an internal failure (already reported)
// becomes native_runtime.InternalFailure; memory that cannot be had becomes MemoryError; any
// other C++ exception is a fault of the code, reported and raised as an internal failure.
// Every entry of both modules runs here.
template <class Body>
PyObject* run_guarded(Body&& body) noexcept {
    LockNesting nesting;
    try {
        try {
            Result<PyRef> result = body();
            if (result) return std::move(result).value().release();
            std::move(result).error().raise();
        } catch (const InternalFailure& failure) {
            raise_internal_failure(failure);
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        } catch (const std::exception& stray) {
            guard_detail::raise_stray_exception(stray.what());
        }
    } catch (const InternalFailure& second) {
        stop_process(second.message());
    } catch (...) {
        stop_process("an exception of unknown type");
    }
    return nullptr;
}

// The same, for a module that keeps an internal-failure class for its interpreter.
template <class Body>
PyObject* run_guarded(Body&& body, PyObject* failure_class) noexcept {
    FailureClassScope scope{failure_class};
    return run_guarded(std::forward<Body>(body));
}

}  // namespace tovik_mask
