#pragma once
// A process-wide pool of worker threads that lives across calls. A call hands its work over
// as parts, numbered 0 to count - 1, and works on them itself too: so it finishes even when
// every worker is busy with other calls, or leaving, and many threads may call at once. The
// pool grows to the most helpers any call asked for, and shrinks only when it is ended
// (end_worker_pool), after which the next call that wants helpers starts new ones. After
// fork, the child starts a pool of its own on first use, since the parent's threads do not
// exist there. Unless ended, the pool lives until the process exits, its idle workers ending
// with it. No Python.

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

// Ends every worker: each finishes the parts it is on, takes no more and is joined; returns
// once all have ended (and left the process's list of threads). Calls running meanwhile
// finish on their own threads or on workers started after. Safe from any thread, at any
// time, repeatedly; it never starts a pool.
void end_worker_pool() noexcept;

}  // namespace tovik_mask_tools
