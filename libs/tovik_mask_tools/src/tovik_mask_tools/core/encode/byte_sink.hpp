#pragma once
// A growing byte buffer that is written through a pointer after room has been made, so
// that the hot loop neither zero-fills nor checks capacity byte by byte.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <span>

#include "tovik_mask/core/common/allocation.hpp"

namespace tovik_mask_tools {

class ByteSink {
public:
    // Room for at least `extra` more bytes; returns where they go. Call commit() after.
    std::uint8_t* make_room(std::size_t extra) {
        if (capacity_ - size_ < extra) grow(extra);
        return data_.get() + size_;
    }
    // Marks the bytes up to `end` (inside the room just made) as written.
    void commit(const std::uint8_t* end) noexcept {
        size_ = static_cast<std::size_t>(end - data_.get());
    }

    std::size_t size() const noexcept { return size_; }
    std::span<const std::uint8_t> bytes() const noexcept { return {data_.get(), size_}; }

private:
    void grow(std::size_t extra) {
        if (extra > SIZE_MAX / 2 - size_) throw std::bad_alloc{};
        std::size_t wanted = size_ + extra;
        if (wanted < 2 * capacity_) wanted = 2 * capacity_;
        if (wanted < 4096) wanted = 4096;
        void* moved = std::realloc(data_.get(), wanted);
        if (moved == nullptr) throw std::bad_alloc{};
        static_cast<void>(data_.release());  // realloc took it over
        data_.reset(static_cast<std::uint8_t*>(moved));
        capacity_ = wanted;
    }

    tovik_mask::OwnedBuffer<std::uint8_t> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace tovik_mask_tools
