/*
 * Counts the calls working without the interpreter lock, so that shutdown can turn new ones away
 * and wait for the rest.
 */
#include "tovik_mask_tools/python/module_state.hpp"

#include <unistd.h>

namespace tovik_mask_tools {

ReleasedCalls::ReleasedCalls() noexcept : counted_in_{getpid()} {}

void ReleasedCalls::forget_if_forked() noexcept {
    const pid_t now = getpid();
    if (counted_in_ == now) return;
    released_.store(0);
    counted_in_ = now;
}

bool ReleasedCalls::enter() noexcept {
    forget_if_forked();
    if (keeping_lock_.load()) return false;
    released_.fetch_add(1);
    return true;
}

void ReleasedCalls::leave() noexcept {
    // fetch_sub returns the count before the subtraction, so 1 means the last call is back.
    if (released_.fetch_sub(1) == 1) released_.notify_all();
}

void ReleasedCalls::settle() noexcept {
    forget_if_forked();
    keeping_lock_.store(true);
    if (released_.load() == 0) return;
    // The awaited calls need the lock to reach leave(); holding it here would deadlock.
    PyThreadState* const thread = PyEval_SaveThread();
    for (unsigned left = released_.load(); left != 0; left = released_.load()) released_.wait(left);
    PyEval_RestoreThread(thread);
}

ModuleState& state_of(PyObject* module) noexcept {
    return *static_cast<ModuleState*>(PyModule_GetState(module));
}

}  // namespace tovik_mask_tools
