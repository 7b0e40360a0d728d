#pragma once
// Owned heap buffers from the process heap. A buffer that cannot be had throws std::bad_alloc,
// which the entry guard turns into MemoryError: running out of memory is neither an expected
// failure of the input nor a fault of the code.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace tovik_mask {

struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

template <class T>
using HeapBuffer = std::unique_ptr<T[], FreeDeleter>;

// Large zero-filled buffers come fresh from the kernel, untouched; asking for huge pages
// before the first write roughly halves the cost of faulting them in, as NumPy does for
// its own large arrays. The advice covers only whole pages inside the buffer.
inline void advise_huge_pages(void* start, std::size_t bytes) noexcept {
    constexpr std::size_t huge_page = std::size_t{2} << 20;
    if (bytes < 2 * huge_page) return;
    const auto first = (reinterpret_cast<std::uintptr_t>(start) + huge_page - 1) & ~(huge_page - 1);
    const auto last = (reinterpret_cast<std::uintptr_t>(start) + bytes) & ~(huge_page - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// Zero-filled buffer of `count` elements; no allocation (a null buffer) when count is 0.
template <class T>
HeapBuffer<T> allocate_zeroed(std::size_t count) {
    if (count == 0) return HeapBuffer<T>{};
    void* p = std::calloc(count, sizeof(T));
    if (p == nullptr) throw std::bad_alloc{};
    advise_huge_pages(p, count * sizeof(T));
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
