#include "tovik_mask_tools/core/batch/worker_pool.hpp"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

// The wheels are built for glibc 2.28 and GCC 8's libstdc++: this file uses none of the newer
// symbols that std::condition_variable, pthread_sigmask, pthread_setname_np, gettid, tgkill,
// pthread_mutexattr_settype, std::mutex::try_lock or a std::deque's allocation would bind
// here (tests/test_symbol_versions.py checks).

namespace tovik_mask_tools {
namespace {

using Clock = std::chrono::steady_clock;

// The pool's lock: a waiter spins a moment before it sleeps. Workers that see a job come
// all ask for the lock at once, each holding it only to take a seat; with a lock that puts
// waiters to sleep at once, each would wait for the one before it to be woken. (Made adaptive
// by its initialiser, which needs no symbol.)
class PoolLock {
public:
    PoolLock() noexcept = default;
    PoolLock(const PoolLock&) = delete;
    PoolLock& operator=(const PoolLock&) = delete;
    ~PoolLock() { pthread_mutex_destroy(&mutex_); }

    void lock() noexcept { pthread_mutex_lock(&mutex_); }
    void unlock() noexcept { pthread_mutex_unlock(&mutex_); }
    pthread_mutex_t* native_handle() noexcept { return &mutex_; }

private:
    pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
};

// A condition variable over a PoolLock, on the interface glibc 2.28 has.
class Condition {
public:
    Condition() noexcept { pthread_cond_init(&condition_, nullptr); }
    ~Condition() { pthread_cond_destroy(&condition_); }
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    template <class Ready>
    void wait(std::unique_lock<PoolLock>& lock, Ready ready) noexcept {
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

// The kernel's id of the calling thread, and whether a thread of this process still exists
// (it counts among the process's threads until the kernel has released it, a moment after
// a join has returned). Through syscall: glibc 2.28 has no wrapper for either.
pid_t own_thread_id() noexcept { return static_cast<pid_t>(syscall(SYS_gettid)); }
bool thread_exists(pid_t thread) noexcept {
    return syscall(SYS_tgkill, getpid(), thread, 0) == 0;
}

class WorkerPool {
public:
    void run(Job& job, unsigned helpers) {
        unsigned to_wake = 0;
        {
            std::unique_lock lock{mutex_};
            note_arrival();
            grow_to(helpers);
            job.seats = static_cast<unsigned>(std::min<std::size_t>(helpers, workers_.size()));
            if (job.seats != 0) {
                queue_.push(&job);
                queued_.fetch_add(1, std::memory_order_relaxed);
            }
            // Workers waiting awake take their seats by themselves: only the rest of the seats
            // wake workers that sleep.
            const unsigned unseen = job.seats > spinning_ ? job.seats - spinning_ : 0;
            to_wake = std::min(unseen, sleeping_);
        }
        // Woken after the lock is let go, so that they do not wake only to wait for it. (One
        // woken by another call meanwhile makes a signal wake another, or none: either way
        // the caller works on until every part is claimed.)
        for (unsigned k = 0; k < to_wake; ++k) wake_.notify_one();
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
        note_departure();
    }

    // One ending at a time, so that none returns while workers another has sent away still
    // run. Workers started meanwhile, for calls running meanwhile, belong to a new crew.
    void end_workers() noexcept {
        std::lock_guard one_at_a_time{ending_};
        std::vector<std::unique_ptr<Worker>> leaving;
        {
            std::lock_guard lock{mutex_};
            leaving.swap(workers_);
            crew_.fetch_add(1, std::memory_order_relaxed);
            wake_.notify_all();
        }
        for (const auto& worker : leaving) worker->thread.join();
        // A short wait at most: the kernel releases a thread soon after it has ended.
        for (const auto& worker : leaving) {
            for (int k = 0; k < 2000 && thread_exists(worker->id); ++k)
                std::this_thread::sleep_for(std::chrono::microseconds{50});
        }
    }

private:
    struct Worker {
        std::thread thread;
        pid_t id = 0;  // the kernel's, written by the thread itself before anything else
    };

    // Under the lock: the job has no seats left, or gives them up.
    void take_out(Job& job) noexcept {
        queue_.remove(&job);
        job.seats = 0;
        queued_.fetch_sub(1, std::memory_order_relaxed);
    }

    // Under the lock, as a call comes in: whether calls come close together lately, the time
    // from the last call's end to this one's start counting only when no other call ran.
    void note_arrival() noexcept {
        if (running_++ != 0) return;
        const bool close = idle_since_ && Clock::now() - *idle_since_ <= spin_limit;
        close_calls_ = close ? std::min(close_calls_ + 1, close_calls_kept) : close_calls_ / 2;
    }

    void note_departure() noexcept {
        if (--running_ != 0) return;
        idle_since_ = Clock::now();
        departures_.fetch_add(1, std::memory_order_relaxed);
    }

    // Under the lock. A thread that cannot be started leaves the pool smaller: the callers
    // work on their parts themselves.
    void grow_to(unsigned helpers) noexcept {
        if (workers_.size() >= helpers) return;
        // Workers take no signals: the interpreter handles them on its own threads. (Here
        // sigprocmask sets the calling thread's mask, as pthread_sigmask does.)
        sigset_t all;
        sigset_t before;
        sigfillset(&all);
        sigprocmask(SIG_SETMASK, &all, &before);
        const std::uint64_t crew = crew_.load(std::memory_order_relaxed);
        try {
            while (workers_.size() < helpers) {
                auto worker = std::make_unique<Worker>();
                workers_.reserve(workers_.size() + 1);
                worker->thread = std::thread{[this, crew, started = worker.get()] {
                    started->id = own_thread_id();
                    serve(crew);
                }};
                workers_.push_back(std::move(worker));
            }
        } catch (const std::system_error&) {
        } catch (const std::bad_alloc&) {
        }
        sigprocmask(SIG_SETMASK, &before, nullptr);
    }

    bool ended(std::uint64_t crew) const noexcept {
        return crew_.load(std::memory_order_relaxed) != crew;
    }

    void serve(std::uint64_t crew) noexcept {
        prctl(PR_SET_NAME, "tovik-mask-pool", 0, 0, 0);
        std::unique_lock lock{mutex_};
        while (await_job(lock, crew)) {
            Job* const job = queue_.front();
            if (--job->seats == 0) take_out(*job);
            job->working.fetch_add(1, std::memory_order_relaxed);
            lock.unlock();
            job->work();
            lock.lock();
            if (job->working.fetch_sub(1, std::memory_order_release) == 1) job->left.notify_all();
        }
    }

    // Under the lock, which it lets go while it waits: until a job is queued (true) or the
    // worker's crew has been ended (false). It waits awake only while calls have lately come
    // close together, and then for `spin_limit` at most, counted again from the end of the
    // call it has just worked on (a worker that ran out of parts early would sleep just before
    // the next call); else it sleeps at once.
    bool await_job(std::unique_lock<PoolLock>& lock, std::uint64_t crew) noexcept {
        const bool awake = close_calls_ != 0;
        Clock::time_point awake_until = Clock::now() + (awake ? spin_limit : Clock::duration::zero());
        const std::uint64_t departures = departures_.load(std::memory_order_relaxed);
        bool counted_again = !awake;
        const auto departed = [&] {
            return !counted_again && departures_.load(std::memory_order_relaxed) != departures;
        };
        for (;;) {
            if (ended(crew)) return false;
            if (!queue_.empty()) return true;
            if (departed()) {
                counted_again = true;
                if (close_calls_ != 0) awake_until = Clock::now() + spin_limit;
            }
            const Clock::time_point now = Clock::now();
            if (now < awake_until) {
                ++spinning_;
                lock.unlock();
                const bool seen = await_briefly(
                    [&] {
                        return queued_.load(std::memory_order_relaxed) != 0 || ended(crew) ||
                               departed();
                    },
                    awake_until - now);
                lock.lock();
                --spinning_;
                // Seen, but others may have taken the seats first: then waiting goes on.
                if (seen) continue;
            }
            ++sleeping_;
            wake_.wait(lock, [&] { return !queue_.empty() || ended(crew); });
            --sleeping_;
        }
    }

    // Waits awake until done() (and says so) or for `longest`. Past the first stretch it
    // gives its processor up between looks, so that a machine with more runnable threads than
    // processors loses little to it.
    template <class Done>
    static bool await_briefly(Done done, Clock::duration longest) noexcept {
        const Clock::time_point start = Clock::now();
        for (unsigned k = 1;; ++k) {
            if (done()) return true;
            if (k % 64 != 0) {
                pause();
                continue;
            }
            const Clock::time_point now = Clock::now();
            if (now - start >= longest) return false;
            if (now - start < polite_after) continue;
            sched_yield();
            // Another thread had the processor meanwhile, for about a time slice: the machine
            // has more work than processors, and this one's waiting awake would only take
            // time from it. (Shorter delays are the hypervisor's, on a virtual machine.)
            if (Clock::now() - now >= crowded) return false;
        }
    }

    static void pause() noexcept {
#if defined(__x86_64__)
        __builtin_ia32_pause();
#endif
    }

    // Calls come in bursts (a data loader's batches, one after another, with some Python
    // between them): while they come at most `spin_limit` apart, a worker that has finished
    // one waits awake that long, so that the next finds it at once rather than after a
    // wake-up, which is slow on a virtual machine and slower on a busy one. Calls farther
    // apart would only find it asleep after all that waiting: then it sleeps at once.
    // A few calls far apart in a row tell a burst's end.
    static constexpr std::chrono::microseconds spin_limit{1000};
    static constexpr unsigned close_calls_kept = 4;
    static constexpr std::chrono::microseconds polite_after{100};
    static constexpr std::chrono::microseconds crowded{500};

    PoolLock mutex_;
    Condition wake_;
    JobQueue queue_;
    std::atomic<unsigned> queued_{0};  // jobs in the queue, read without the lock
    std::vector<std::unique_ptr<Worker>> workers_;  // the current crew
    // Counts the crews, the number of the current one: a worker whose crew is no longer the
    // current one leaves. Changed under the lock, read without it by workers waiting awake.
    std::atomic<std::uint64_t> crew_{0};
    // Counts the times the pool fell idle: changed under the lock, read without it by workers
    // waiting awake.
    std::atomic<std::uint64_t> departures_{0};
    std::mutex ending_;
    // The rest is under the lock.
    unsigned sleeping_ = 0;  // workers waiting on `wake_`
    unsigned spinning_ = 0;  // workers waiting awake
    unsigned running_ = 0;   // calls in run()
    unsigned close_calls_ = 0;  // of the last few calls, about how many came close together
    std::optional<Clock::time_point> idle_since_;  // when the last call ended, no other running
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
    // Never freed: calls may be on it whenever its workers are ended, and a child of fork
    // leaves the parent's as it is.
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

void end_worker_pool() noexcept {
    WorkerPool* const existing = current_pool.load(std::memory_order_acquire);
    if (existing != nullptr) existing->end_workers();
}

}  // namespace tovik_mask_tools
