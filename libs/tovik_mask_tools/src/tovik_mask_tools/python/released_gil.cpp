/*
 * Pairs enter() with leave() around the lock's release, taking the lock back before the call is
 * uncounted.
 */
#include "tovik_mask_tools/python/released_gil.hpp"

namespace tovik_mask_tools {

ReleasedGil::ReleasedGil(ReleasedCalls& calls) noexcept : calls_{calls} {
    if (calls_.enter()) state_ = PyEval_SaveThread();
}

ReleasedGil::~ReleasedGil() {
    if (state_ == nullptr) return;
    PyEval_RestoreThread(state_);
    calls_.leave();
}

}  // namespace tovik_mask_tools
