#pragma once
// A process-wide pool of worker threads that lives across calls. A call hands its work over
// as parts, numbered 0 to count - 1, and works on them itself too: so it finishes even when
// every worker is busy with other calls, and many threads may call at once. The pool only
// ever grows, to the most helpers any call asked for. After fork, the child starts a pool of
// its own on first use, since the parent's threads do not exist there. The pool is never torn
// down: at exit its idle workers just end with the process. No Python.

#include <cstddef>

namespace tovik_mask_tools {

// Runs part(context, k) for every k in [0, count), on the calling thread and up to
// `threads` - 1 workers, and returns when all have returned. `part` must not throw.
void run_parts(std::size_t count, unsigned threads, void (*part)(void* context, std::size_t k),
               void* context) noexcept;

// The same, for any callable taking the part's number.
template <class Part>
void run_parts(std::size_t count, unsigned threads, Part& part) noexcept {
    run_parts(count, threads,
              [](void* context, std::size_t k) { (*static_cast<Part*>(context))(k); }, &part);
}

}  // namespace tovik_mask_tools
