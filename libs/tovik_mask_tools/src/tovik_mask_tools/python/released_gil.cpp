#include "tovik_mask_tools/python/released_gil.hpp"

#include <pthread.h>

#include <atomic>

namespace tovik_mask_tools {
namespace {

// Both change only while the changing thread holds the interpreter lock; the count is
// atomic so that the shutdown can wait on it without a lock of its own, which a fork could
// leave held in the child.
std::atomic<bool> keeping_the_lock{false};
std::atomic<unsigned> released_scopes{0};

// In a child of fork only the forking thread exists, and it holds the lock.
void forget_released_scopes() noexcept { released_scopes.store(0); }

}  // namespace

ReleasedGil::ReleasedGil() noexcept {
    static const bool forgets_after_fork =
        pthread_atfork(nullptr, nullptr, &forget_released_scopes) == 0;
    (void)forgets_after_fork;
    if (keeping_the_lock.load()) return;
    released_scopes.fetch_add(1);
    state_ = PyEval_SaveThread();
}

ReleasedGil::~ReleasedGil() {
    if (state_ == nullptr) return;
    PyEval_RestoreThread(state_);
    if (released_scopes.fetch_sub(1) == 1) released_scopes.notify_all();
}

void settle_released_calls() noexcept {
    keeping_the_lock.store(true);
    if (released_scopes.load() == 0) return;
    PyThreadState* const state = PyEval_SaveThread();
    for (unsigned left = released_scopes.load(); left != 0; left = released_scopes.load())
        released_scopes.wait(left);
    PyEval_RestoreThread(state);
}

}  // namespace tovik_mask_tools
