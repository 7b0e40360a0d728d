#pragma once
// Owned buffers. A buffer that cannot be had throws std::bad_alloc, which the entry guard
// turns into MemoryError: running out of memory is neither an expected failure of the input
// nor a fault of the code.
//
// Buffers come from the C library's heap up to the size it may keep and hand out again
// (32 MiB for glibc), so that a call after one whose array was freed can reuse its pages
// without faulting them in anew. Larger ones the heap maps afresh for every request anyway:
// they are pages mapped for the buffer alone, starting on a huge page. Large buffers ask for
// huge pages before the first write: faulting them in then costs about half as much, and a
// buffer that starts part way into a huge page (as the heap's mapped blocks do) faults the
// pages up to the first boundary and after the last one small. Fresh pages read zero.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

namespace tovik_mask {

// Whether a buffer of `bytes` bytes is mapped on its own rather than taken from the heap.
constexpr bool maps_own_pages(std::size_t bytes) noexcept {
    return bytes >= (std::size_t{32} << 20);
}

// Asks for huge pages for the whole ones inside a heap buffer of 4 MiB or more.
void advise_huge_pages(void* start, std::size_t bytes) noexcept;

// Pages for `bytes` bytes (maps_own_pages(bytes)), zero-filled; throws std::bad_alloc.
void* map_own_pages(std::size_t bytes);

// Returns what map_own_pages(bytes) gave.
void unmap_own_pages(void* start, std::size_t bytes) noexcept;

// Frees a buffer as it was obtained: its own pages (mapped_bytes, the size asked for) or, when
// mapped_bytes is 0, the heap.
struct BufferRelease {
    std::size_t mapped_bytes = 0;

    void operator()(void* p) const noexcept {
        if (mapped_bytes != 0) {
            unmap_own_pages(p, mapped_bytes);
        } else {
            std::free(p);
        }
    }
};

template <class T>
using OwnedBuffer = std::unique_ptr<T[], BufferRelease>;

namespace allocation_detail {

template <class T>
std::size_t bytes_for(std::size_t count) {
    if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc{};
    return count * sizeof(T);
}

template <class T>
OwnedBuffer<T> own_pages(std::size_t bytes) {
    return OwnedBuffer<T>{static_cast<T*>(map_own_pages(bytes)), BufferRelease{bytes}};
}

}  // namespace allocation_detail

// Zero-filled buffer of `count` elements; no allocation (a null buffer) when count is 0.
template <class T>
OwnedBuffer<T> allocate_zeroed(std::size_t count) {
    if (count == 0) return OwnedBuffer<T>{};
    const std::size_t bytes = allocation_detail::bytes_for<T>(count);
    if (maps_own_pages(bytes)) return allocation_detail::own_pages<T>(bytes);
    void* p = std::calloc(count, sizeof(T));
    if (p == nullptr) throw std::bad_alloc{};
    advise_huge_pages(p, bytes);
    return OwnedBuffer<T>{static_cast<T*>(p)};
}

// Uninitialised buffer of `count` elements; no allocation when count is 0.
template <class T>
OwnedBuffer<T> allocate_uninitialised(std::size_t count) {
    if (count == 0) return OwnedBuffer<T>{};
    const std::size_t bytes = allocation_detail::bytes_for<T>(count);
    if (maps_own_pages(bytes)) return allocation_detail::own_pages<T>(bytes);
    void* p = std::malloc(bytes);
    if (p == nullptr) throw std::bad_alloc{};
    advise_huge_pages(p, bytes);
    return OwnedBuffer<T>{static_cast<T*>(p)};
}

}  // namespace tovik_mask
