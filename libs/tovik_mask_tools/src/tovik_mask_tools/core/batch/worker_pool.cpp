#include "tovik_mask_tools/core/batch/worker_pool.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace tovik_mask_tools {
namespace {

// One call's parts. Whoever works on it claims the next part until none is left; the caller
// waits for the workers still on a part before its job goes.
struct Job {
    Job(std::size_t parts, void (*run)(void*, std::size_t), void* data) noexcept
        : count{parts}, part{run}, context{data} {}

    std::size_t count;
    void (*part)(void*, std::size_t);
    void* context;
    std::atomic<std::size_t> next{0};
    unsigned seats = 0;    // workers that may still join it (under the pool's lock)
    unsigned working = 0;  // workers on it now (under the pool's lock)
    std::condition_variable left;

    void work() noexcept {
        for (;;) {
            const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
            if (k >= count) return;
            part(context, k);
        }
    }
};

class WorkerPool {
public:
    void run(Job& job, unsigned helpers) {
        {
            std::lock_guard lock{mutex_};
            grow_to(helpers);
            job.seats = std::min(helpers, workers_);
            if (job.seats != 0) queue_.push_back(&job);
            queued_.store(queue_.size(), std::memory_order_relaxed);
        }
        for (unsigned k = 0; k < job.seats; ++k) wake_.notify_one();
        job.work();
        std::unique_lock lock{mutex_};
        // Seats nobody took are given up: every part has been claimed.
        if (const auto queued = std::find(queue_.begin(), queue_.end(), &job); queued != queue_.end())
            queue_.erase(queued);
        queued_.store(queue_.size(), std::memory_order_relaxed);
        job.left.wait(lock, [&] { return job.working == 0; });
    }

private:
    // Under the lock. A thread that cannot be started leaves the pool smaller: the callers
    // work on their parts themselves.
    void grow_to(unsigned helpers) noexcept {
        if (workers_ >= helpers) return;
        // Workers take no signals: the interpreter handles them on its own threads.
        sigset_t all;
        sigset_t before;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &before);
        try {
            for (; workers_ < helpers; ++workers_) std::thread{[this] { serve(); }}.detach();
        } catch (const std::system_error&) {
        }
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }

    void serve() noexcept {
        pthread_setname_np(pthread_self(), "tovik-mask-pool");
        std::unique_lock lock{mutex_};
        for (;;) {
            if (queue_.empty()) {
                lock.unlock();
                await_briefly();
                lock.lock();
                wake_.wait(lock, [&] { return !queue_.empty(); });
            }
            Job* const job = queue_.front();
            if (--job->seats == 0) queue_.pop_front();
            queued_.store(queue_.size(), std::memory_order_relaxed);
            ++job->working;
            lock.unlock();
            job->work();
            lock.lock();
            if (--job->working == 0) job->left.notify_all();
        }
    }

    // Calls come in bursts (a data loader's batches, one after another): a worker that has
    // just finished one waits awake for a little while, so that the next finds it at once
    // rather than after a wake-up, which can take longer than decoding a small batch.
    void await_briefly() const noexcept {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds{100};
        while (queued_.load(std::memory_order_relaxed) == 0 && std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__)
            __builtin_ia32_pause();
#endif
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job*> queue_;  // jobs with seats left, oldest first
    std::atomic<std::size_t> queued_{0};  // queue_.size(), read without the lock
    unsigned workers_ = 0;
};

std::atomic<WorkerPool*> current_pool{nullptr};

// In a child of fork only the forking thread exists: the parent's pool, whose lock another
// thread may have held, is left as it is, and the child starts its own on first use.
void forget_pool_in_child() noexcept { current_pool.store(nullptr, std::memory_order_relaxed); }

WorkerPool& pool() {
    WorkerPool* existing = current_pool.load(std::memory_order_acquire);
    if (existing != nullptr) return *existing;
    static const bool forgets_after_fork = pthread_atfork(nullptr, nullptr, &forget_pool_in_child) == 0;
    (void)forgets_after_fork;
    auto fresh = std::make_unique<WorkerPool>();
    if (!current_pool.compare_exchange_strong(existing, fresh.get(), std::memory_order_acq_rel))
        return *existing;
    // Never freed: its workers wait on it for the rest of the process.
    return *fresh.release();
}

}  // namespace

void run_parts(std::size_t count, unsigned threads, void (*part)(void*, std::size_t),
               void* context) noexcept {
    Job job{count, part, context};
    const std::size_t helpers = std::min<std::size_t>(threads, count) - (threads == 0 ? 0 : 1);
    if (helpers == 0 || count <= 1) {
        job.work();
        return;
    }
    WorkerPool* workers = nullptr;
    try {
        workers = &pool();
    } catch (const std::bad_alloc&) {  // no pool: the caller does it all
        job.work();
        return;
    }
    workers->run(job, static_cast<unsigned>(helpers));
}

}  // namespace tovik_mask_tools
