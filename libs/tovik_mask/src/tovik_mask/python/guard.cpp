#include "tovik_mask/python/guard.hpp"

namespace tovik_mask {
namespace {
thread_local int lock_nesting = 0;
}

LockNesting::LockNesting() noexcept { ++lock_nesting; }
LockNesting::~LockNesting() { --lock_nesting; }
bool LockNesting::held() noexcept { return lock_nesting > 0; }

NestedLockScope::NestedLockScope() noexcept : acquired_{!LockNesting::held()} {
    if (acquired_) state_ = PyGILState_Ensure();
}

NestedLockScope::~NestedLockScope() {
    if (acquired_) PyGILState_Release(state_);
}

namespace guard_detail {

// A C++ exception other than ours escaped the body: a fault of the code like any other
// internal failure, reported and raised as one.
void raise_stray_exception(const char* what) {
    try {
        fail(what);
    } catch (const InternalFailure& failure) {
        raise_internal_failure(failure);
    }
}

}  // namespace guard_detail
}  // namespace tovik_mask

