#pragma once
// A long batch is decoded a stretch of records at a time, so that its caller can look for
// signals (Ctrl-C) in between: the interpreter handles them only once native work returns.
// No Python.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tovik_mask_tools {

// The end of the stretch of `records` that starts at `begin`: about `work_per_thread` bytes
// of work for each of `threads` threads (an input byte counting as four bytes of output, as
// reading a change point costs about what writing a few cells does; each mask is
// `mask_bytes` of output), and never fewer than four records a thread, so that the threads
// stay busy.
std::size_t stretch_end(std::span<const std::span<const std::byte>> records, std::size_t begin,
                        std::uint64_t mask_bytes, unsigned threads,
                        std::uint64_t work_per_thread = std::uint64_t{64} << 20) noexcept;

}  // namespace tovik_mask_tools
