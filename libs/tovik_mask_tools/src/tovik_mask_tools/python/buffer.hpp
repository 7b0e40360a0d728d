#pragma once
// A Py_buffer taken from an exporter and released exactly once, when the guard goes.

#include "tovik_mask/python/py_ref.hpp"

namespace tovik_mask_tools {

class BufferGuard {
public:
    BufferGuard() noexcept = default;
    ~BufferGuard() {
        if (held_) PyBuffer_Release(&view_);
    }
    BufferGuard(const BufferGuard&) = delete;
    BufferGuard& operator=(const BufferGuard&) = delete;

    // False, with the interpreter's error set, when the exporter refuses.
    bool acquire(PyObject* exporter, int flags) noexcept {
        held_ = PyObject_GetBuffer(exporter, &view_, flags) == 0;
        return held_;
    }
    const Py_buffer& view() const noexcept { return view_; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

}  // namespace tovik_mask_tools
