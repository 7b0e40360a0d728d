#pragma once
// Lets other Python threads run while native work that touches no Python object goes on;
// the interpreter lock is taken back when the scope ends, also by an exception.

#include "tovik_mask/python/py_ref.hpp"

namespace tovik_mask_tools {

class ReleasedGil {
public:
    ReleasedGil() noexcept : state_{PyEval_SaveThread()} {}
    ~ReleasedGil() { PyEval_RestoreThread(state_); }
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace tovik_mask_tools
