#pragma once
// Owned heap buffers from the process heap. A buffer that cannot be had throws std::bad_alloc,
// which the entry guard turns into MemoryError: running out of memory is neither an expected
// failure of the input nor a fault of the code.

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

namespace tovik_mask {

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

template <class T>
using HeapBuffer = std::unique_ptr<T[], FreeDeleter>;

// Zero-filled buffer of `count` elements; no allocation (a null buffer) when count is 0.
template <class T>
HeapBuffer<T> allocate_zeroed(std::size_t count) {
    if (count == 0) return HeapBuffer<T>{};
    void* p = std::calloc(count, sizeof(T));
    if (p == nullptr) throw std::bad_alloc{};
    return HeapBuffer<T>{static_cast<T*>(p)};
}

// Uninitialised buffer of `count` elements; no allocation when count is 0.
template <class T>
HeapBuffer<T> allocate_uninitialised(std::size_t count) {
    if (count == 0) return HeapBuffer<T>{};
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc{};
    void* p = std::malloc(count * sizeof(T));
    if (p == nullptr) throw std::bad_alloc{};
    return HeapBuffer<T>{static_cast<T*>(p)};
}

}  // namespace tovik_mask
