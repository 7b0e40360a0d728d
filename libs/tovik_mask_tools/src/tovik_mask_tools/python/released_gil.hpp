#pragma once
// Lets other Python threads run while native work that touches no Python object goes on;
// the interpreter lock is taken back when the scope ends, also by an exception. Where the
// interpreter is shutting down (see ReleasedCalls) the lock is kept instead.

#include "tovik_mask_tools/python/module_state.hpp"

namespace tovik_mask_tools {

class ReleasedGil {
public:
    explicit ReleasedGil(ReleasedCalls& calls) noexcept;
    ~ReleasedGil();
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

private:
    ReleasedCalls& calls_;
    PyThreadState* state_ = nullptr;  // null where the lock was kept
};

}  // namespace tovik_mask_tools
