#pragma once
// Lets other Python threads run while native work that touches no Python object goes on;
// the interpreter lock is taken back when the scope ends, also by an exception.
//
// A thread that asks for the lock back once the interpreter is finalizing is ended on the
// spot by the interpreter, which unwinds its native frames (and their destructors, which
// touch Python objects) without the lock. So once the interpreter starts shutting down
// (settle_released_calls, run by atexit before finalization begins) the lock is no longer
// released, and the shutdown waits for the calls that had released it to take it back.

#include <cstddef>

#include "tovik_mask/python/py_ref.hpp"

namespace tovik_mask_tools {

class ReleasedGil {
public:
    ReleasedGil() noexcept;
    ~ReleasedGil();
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

private:
    PyThreadState* state_ = nullptr;  // null where the lock was kept
};

// From now on the lock is kept; returns once every scope that released it has taken it back.
// Requires the lock, which it lets go while it waits.
void settle_released_calls() noexcept;

}  // namespace tovik_mask_tools
