#include "tovik_mask/core/common/allocation.hpp"

#include <sys/mman.h>

namespace tovik_mask {
namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;

constexpr std::uintptr_t round_up(std::uintptr_t n, std::size_t to) noexcept {
    return (n + to - 1) & ~std::uintptr_t{to - 1};
}

// The length mapped for a buffer of `bytes` bytes: whole huge pages, so that the mapping can
// start on one. Pages past `bytes` are never touched and cost no memory.
std::size_t mapped_length(std::size_t bytes) noexcept { return round_up(bytes, huge_page); }

void* map_anonymous(std::size_t length) noexcept {
    void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// `length` bytes starting on a huge page. Kernels that place mappings of whole huge pages on
// a huge page boundary give that at the first try; otherwise a huge page more is mapped and
// the ends that do not fit are given back.
void* map_on_huge_page(std::size_t length) noexcept {
    void* first = map_anonymous(length);
    if (first == nullptr) return nullptr;
    const auto at = reinterpret_cast<std::uintptr_t>(first);
    if (at % huge_page == 0) return first;
    munmap(first, length);

    void* wider = map_anonymous(length + huge_page);
    if (wider == nullptr) return nullptr;
    const auto base = reinterpret_cast<std::uintptr_t>(wider);
    const std::uintptr_t start = round_up(base, huge_page);
    const std::uintptr_t end = start + length;
    const std::uintptr_t wider_end = base + length + huge_page;
    if (start != base) munmap(wider, start - base);
    if (end != wider_end) munmap(reinterpret_cast<void*>(end), wider_end - end);
    return reinterpret_cast<void*>(start);
}

}  // namespace

void* map_own_pages(std::size_t bytes) {
    if (bytes > SIZE_MAX - 2 * huge_page) throw std::bad_alloc{};
    const std::size_t length = mapped_length(bytes);
    void* start = map_on_huge_page(length);
    if (start == nullptr) throw std::bad_alloc{};
    // Only the huge pages the buffer fills: one it ends part way into would be faulted in
    // whole for its first few bytes. Without huge pages the advice fails, and the pages
    // come small.
    const std::size_t whole = bytes & ~(huge_page - 1);
    if (whole != 0) madvise(start, whole, MADV_HUGEPAGE);
    return start;
}

void advise_huge_pages(void* start, std::size_t bytes) noexcept {
    if (bytes < 2 * huge_page) return;
    const auto at = reinterpret_cast<std::uintptr_t>(start);
    const std::uintptr_t first = round_up(at, huge_page);
    const std::uintptr_t last = (at + bytes) & ~std::uintptr_t{huge_page - 1};
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void unmap_own_pages(void* start, std::size_t bytes) noexcept {
    munmap(start, mapped_length(bytes));
}

}  // namespace tovik_mask
