#pragma once
// The few MessagePack forms a record is written in, each in its shortest encoding: positive
// fixint, uint 8 and uint 16 for numbers; fixarray, array 16 and array 32 for headers.
// Sizes and writers sit side by side so that a buffer can be sized exactly before it is written.

#include <cstddef>
#include <cstdint>

namespace tovik_mask_tools {

inline constexpr std::uint64_t max_array_count = 0xFFFF'FFFF;

constexpr std::size_t uint_size(std::uint16_t n) noexcept {
    return n <= 0x7F ? 1 : n <= 0xFF ? 2 : 3;
}

constexpr std::size_t array_header_size(std::uint64_t count) noexcept {
    return count <= 0x0F ? 1 : count <= 0xFFFF ? 3 : 5;
}

// Each writer returns the position just after what it wrote.
inline std::uint8_t* write_uint(std::uint8_t* out, std::uint16_t n) noexcept {
    if (n <= 0x7F) {
        *out++ = static_cast<std::uint8_t>(n);
    } else if (n <= 0xFF) {
        *out++ = 0xCC;
        *out++ = static_cast<std::uint8_t>(n);
    } else {
        *out++ = 0xCD;
        *out++ = static_cast<std::uint8_t>(n >> 8);
        *out++ = static_cast<std::uint8_t>(n);
    }
    return out;
}

// `count` is at most max_array_count.
inline std::uint8_t* write_array_header(std::uint8_t* out, std::uint64_t count) noexcept {
    if (count <= 0x0F) {
        *out++ = static_cast<std::uint8_t>(0x90 | count);
    } else if (count <= 0xFFFF) {
        *out++ = 0xDC;
        *out++ = static_cast<std::uint8_t>(count >> 8);
        *out++ = static_cast<std::uint8_t>(count);
    } else {
        *out++ = 0xDD;
        for (int shift = 24; shift >= 0; shift -= 8) {
            *out++ = static_cast<std::uint8_t>(count >> shift);
        }
    }
    return out;
}

}  // namespace tovik_mask_tools
