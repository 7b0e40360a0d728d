#pragma once
// A long batch is decoded a stretch of records at a time, so that its caller can look for
// signals (Ctrl-C) in between: the interpreter handles them only once native work returns.
// And a stretch is shared among no more threads than its work keeps busy. No Python.
//
// Work is counted in bytes: an input byte counts as four bytes of output, as reading a
// change point costs about what writing a few cells does; each mask is `mask_bytes` of
// output.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tovik_mask_tools {

// The end of the stretch of `records` that starts at `begin`: about `work_per_thread` bytes
// of work for each of `threads` threads, and never fewer than four records a thread, so that
// the threads stay busy.
std::size_t stretch_end(std::span<const std::span<const std::byte>> records, std::size_t begin,
                        std::uint64_t mask_bytes, unsigned threads,
                        std::uint64_t work_per_thread = std::uint64_t{64} << 20) noexcept;

// How many of `threads` (at least 1) the work of `records` keeps busy: one for every
// `least_work` bytes of it. A thread more must be woken first, and a share of less work than
// that takes less time than the wake-up: so a batch of tiny masks is decoded by its caller
// alone.
unsigned useful_threads(std::span<const std::span<const std::byte>> records,
                        std::uint64_t mask_bytes, unsigned threads,
                        std::uint64_t least_work = std::uint64_t{256} << 10) noexcept;

}  // namespace tovik_mask_tools
