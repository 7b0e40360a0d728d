#pragma once
// A process-wide slot filled at most once: the value is computed outside, without holding
// anything, and stored only if the slot is still empty. Every reader gets the first value
// stored; a value that lost the race is destroyed when store() returns. A stored value
// is never destroyed, so it stays valid until the process ends.

#include <atomic>
#include <new>
#include <thread>
#include <utility>

namespace tovik_mask {

template <class T>
class OnceCell {
public:
    constexpr OnceCell() noexcept = default;
    OnceCell(const OnceCell&) = delete;
    OnceCell& operator=(const OnceCell&) = delete;
    ~OnceCell() = default;  // the value is deliberately never released

    // The stored value, or null while the slot is empty.
    const T* get() const noexcept {
        return state_.load(std::memory_order_acquire) == complete ? value() : nullptr;
    }

    // Stores `candidate` if the slot is empty; returns the stored value.
    const T& store(T candidate) {
        int expected = incomplete;
        if (state_.compare_exchange_strong(expected, running, std::memory_order_acq_rel)) {
            ::new (static_cast<void*>(storage_)) T(std::move(candidate));
            state_.store(complete, std::memory_order_release);
            return *value();
        }
        // Another store holds the flag only for the write of one value.
        while (state_.load(std::memory_order_acquire) != complete) std::this_thread::yield();
        return *value();
    }

private:
    static constexpr int incomplete = 0;
    static constexpr int running = 1;
    static constexpr int complete = 2;

    const T* value() const noexcept { return std::launder(reinterpret_cast<const T*>(storage_)); }

    std::atomic<int> state_{incomplete};
    alignas(T) unsigned char storage_[sizeof(T)] = {};
};

}  // namespace tovik_mask
