#pragma once
// What tovik_mask_tools._native keeps for each interpreter that imports it (nothing of it is
// shared between interpreters): its internal-failure class, and the native calls that let the
// interpreter lock go. Every entry runs through guarded(), tovik_mask's own entry guard with
// this interpreter's class: one failure policy for both modules.

#include <sys/types.h>

#include <atomic>

#include "tovik_mask/python/guard.hpp"
#include "tovik_mask/python/pending_error.hpp"
#include "tovik_mask/python/py_ref.hpp"

namespace tovik_mask_tools {

// The calls of one interpreter that let its lock go while they work. A thread that asks for
// the lock back once its interpreter is finalizing is ended on the spot, which unwinds its
// native frames (and their destructors, which touch Python objects) without the lock. So
// once the interpreter starts shutting down (settle, run by atexit before finalization
// begins) its calls keep the lock, and the shutdown waits for those that had let it go.
// Everything here is called with the interpreter lock held.
class ReleasedCalls {
public:
    ReleasedCalls() noexcept;

    // A call is about to let the lock go: false when it must keep it.
    bool enter() noexcept;
    // A call that let the lock go has taken it back.
    void leave() noexcept;
    // From now on calls keep the lock; returns once every call that let it go has taken it
    // back (letting the lock go while it waits).
    void settle() noexcept;

private:
    // In a child of fork only the forking thread exists: calls counted in the parent never
    // come back there.
    void forget_if_forked() noexcept;

    std::atomic<bool> keeping_lock_{false};
    std::atomic<unsigned> released_{0};
    pid_t counted_in_;
};

struct ModuleState {
    PyObject* failure_class = nullptr;  // a strong reference
    ReleasedCalls released;
};

ModuleState& state_of(PyObject* module) noexcept;

// Runs `body(state)` inside the entry guard with this interpreter's failure class. The body
// returns the result, or an empty PyRef with the interpreter's error set.
template <class Body>
PyObject* guarded(PyObject* module, Body&& body) noexcept {
    ModuleState& state = state_of(module);
    return tovik_mask::run_guarded(
        [&]() -> tovik_mask::Result<tovik_mask::PyRef> {
            tovik_mask::PyRef result = body(state);
            if (!result) return tovik_mask::PendingError::fetch();
            return result;
        },
        state.failure_class);
}

}  // namespace tovik_mask_tools
