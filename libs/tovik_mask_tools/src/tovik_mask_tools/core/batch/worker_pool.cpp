#include "tovik_mask_tools/core/batch/worker_pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

// The wheels are built for glibc 2.28 and GCC 8's libstdc++: this file uses none of the newer
// symbols that std::condition_variable, pthread_sigmask, pthread_setname_np,
// std::mutex::try_lock or a std::deque's allocation would bind here
// (tests/test_symbol_versions.py checks).

namespace tovik_mask_tools {
namespace {

// A condition variable over the lock of a std::mutex, on the interface glibc 2.28 has.
class Condition {
public:
    Condition() noexcept { pthread_cond_init(&condition_, nullptr); }
    ~Condition() { pthread_cond_destroy(&condition_); }
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    template <class Ready>
    void wait(std::unique_lock<std::mutex>& lock, Ready ready) noexcept {
        while (!ready()) pthread_cond_wait(&condition_, lock.mutex()->native_handle());
    }
    void notify_one() noexcept { pthread_cond_signal(&condition_); }
    void notify_all() noexcept { pthread_cond_broadcast(&condition_); }

private:
    pthread_cond_t condition_;
};

// One call's parts. Whoever works on it claims the next part until none is left; the caller
// waits for the workers still on a part before its job goes.
struct Job {
    Job(std::size_t parts, void (*run)(void*, std::size_t), void* data) noexcept
        : count{parts}, part{run}, context{data} {}

    std::size_t count;
    void (*part)(void*, std::size_t);
    void* context;
    std::atomic<std::size_t> next{0};
    unsigned seats = 0;     // workers that may still join it (under the pool's lock)
    // Workers on it now: changed under the pool's lock, read without it by a caller that
    // waits awake.
    std::atomic<unsigned> working{0};
    Job* later = nullptr;   // the next job in the queue (under the pool's lock)
    Condition left;

    void work() noexcept {
        for (;;) {
            const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
            if (k >= count) return;
            part(context, k);
        }
    }
};

// The jobs with seats left, oldest first, linked through the jobs themselves: queuing one
// takes no memory.
class JobQueue {
public:
    bool empty() const noexcept { return first_ == nullptr; }
    Job* front() const noexcept { return first_; }
    void push(Job* job) noexcept {
        job->later = nullptr;
        (first_ == nullptr ? first_ : last_->later) = job;
        last_ = job;
    }
    // Takes `job` out, wherever it is; nothing happens when it is not queued.
    void remove(Job* job) noexcept {
        Job* before = nullptr;
        for (Job* j = first_; j != nullptr; before = j, j = j->later) {
            if (j != job) continue;
            (before == nullptr ? first_ : before->later) = j->later;
            if (last_ == j) last_ = before;
            return;
        }
    }

private:
    Job* first_ = nullptr;
    Job* last_ = nullptr;
};

class WorkerPool {
public:
    void run(Job& job, unsigned helpers) {
        {
            std::unique_lock lock{mutex_};
            grow_to(helpers);
            job.seats = std::min(helpers, workers_);
            if (job.seats != 0) {
                queue_.push(&job);
                queued_.fetch_add(1, std::memory_order_relaxed);
            }
            // Only workers asleep need a wake-up.
            for (unsigned k = 0; k < std::min(job.seats, sleeping_); ++k) wake_.notify_one();
        }
        job.work();
        // The last parts are still being worked on for a moment, as a rule: waiting awake
        // for them is far quicker than being woken.
        await_briefly([&] { return job.working.load(std::memory_order_acquire) == 0; },
                      std::chrono::microseconds{500});
        std::unique_lock lock{mutex_};
        // Seats nobody took are given up: every part has been claimed.
        if (job.seats != 0) take_out(job);
        // Also when `working` was seen at 0: a worker leaves under the lock, so once the
        // lock is ours no worker touches the job again.
        job.left.wait(lock, [&] { return job.working.load(std::memory_order_relaxed) == 0; });
    }

private:
    // Under the lock: the job has no seats left, or gives them up.
    void take_out(Job& job) noexcept {
        queue_.remove(&job);
        job.seats = 0;
        queued_.fetch_sub(1, std::memory_order_relaxed);
    }

    // Under the lock. A thread that cannot be started leaves the pool smaller: the callers
    // work on their parts themselves.
    void grow_to(unsigned helpers) noexcept {
        if (workers_ >= helpers) return;
        // Workers take no signals: the interpreter handles them on its own threads. (Here
        // sigprocmask sets the calling thread's mask, as pthread_sigmask does.)
        sigset_t all;
        sigset_t before;
        sigfillset(&all);
        sigprocmask(SIG_SETMASK, &all, &before);
        try {
            for (; workers_ < helpers; ++workers_) std::thread{[this] { serve(); }}.detach();
        } catch (const std::system_error&) {
        }
        sigprocmask(SIG_SETMASK, &before, nullptr);
    }

    void serve() noexcept {
        prctl(PR_SET_NAME, "tovik-mask-pool", 0, 0, 0);
        std::unique_lock lock{mutex_};
        for (;;) {
            if (queue_.empty()) {
                lock.unlock();
                const bool seen = await_briefly(
                    [&] { return queued_.load(std::memory_order_relaxed) != 0; }, idle_spin);
                lock.lock();
                // Others took the seats first: back to waiting awake.
                if (seen && queue_.empty()) continue;
                if (queue_.empty()) {
                    ++sleeping_;
                    wake_.wait(lock, [&] { return !queue_.empty(); });
                    --sleeping_;
                }
            }
            Job* const job = queue_.front();
            if (--job->seats == 0) take_out(*job);
            job->working.fetch_add(1, std::memory_order_relaxed);
            lock.unlock();
            job->work();
            lock.lock();
            if (job->working.fetch_sub(1, std::memory_order_release) == 1) job->left.notify_all();
        }
    }

    // Waits awake until done() (and says so) or for `longest`. Past the first stretch it
    // gives its processor up between looks, so that a machine with more runnable threads than
    // processors loses little to it.
    template <class Done>
    static bool await_briefly(Done done, std::chrono::microseconds longest) noexcept {
        const auto start = std::chrono::steady_clock::now();
        for (unsigned k = 1;; ++k) {
            if (done()) return true;
            if (k % 64 != 0) {
                pause();
                continue;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now - start >= longest) return false;
            if (now - start < polite_after) continue;
            sched_yield();
            // Another thread had the processor meanwhile, for about a time slice: the machine
            // has more work than processors, and this one's waiting awake would only take
            // time from it. (Shorter delays are the hypervisor's, on a virtual machine.)
            if (std::chrono::steady_clock::now() - now >= crowded) return false;
        }
    }

    static void pause() noexcept {
#if defined(__x86_64__)
        __builtin_ia32_pause();
#endif
    }

    // Calls come in bursts (a data loader's batches, one after another, with some Python
    // between them): a worker that has just finished one waits awake for a while, so that the
    // next finds it at once. Waking a worker that sleeps can take longer than decoding a
    // whole batch of small masks (half a millisecond and more on a virtual machine).
    static constexpr std::chrono::microseconds idle_spin{20000};
    static constexpr std::chrono::microseconds polite_after{100};
    static constexpr std::chrono::microseconds crowded{500};

    std::mutex mutex_;
    Condition wake_;
    JobQueue queue_;
    std::atomic<unsigned> queued_{0};  // jobs in the queue, read without the lock
    unsigned workers_ = 0;
    unsigned sleeping_ = 0;  // workers waiting on `wake_` (under the lock)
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
