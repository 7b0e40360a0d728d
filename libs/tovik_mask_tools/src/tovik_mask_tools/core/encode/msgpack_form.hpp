#pragma once
// The few MessagePack forms a record is written in, each in its shortest encoding: positive
// fixint, uint 8 and uint 16 for change points (uint 32 and uint 64 only for a mask's size);
// fixarray, array 16 and array 32 for headers; fixmap and fixstr for the map form's keys.
// Sizes and writers sit side by side so that a buffer can be sized exactly before it is written.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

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

constexpr std::size_t wide_uint_size(std::uint64_t n) noexcept {
    return n <= 0x7F ? 1 : n <= 0xFF ? 2 : n <= 0xFFFF ? 3 : n <= 0xFFFF'FFFF ? 5 : 9;
}

inline std::uint8_t* write_wide_uint(std::uint8_t* out, std::uint64_t n) noexcept {
    if (n <= 0xFFFF) return write_uint(out, static_cast<std::uint16_t>(n));
    const int bytes = n <= 0xFFFF'FFFF ? 4 : 8;
    *out++ = bytes == 4 ? 0xCE : 0xCF;
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
        *out++ = static_cast<std::uint8_t>(n >> shift);
    }
    return out;
}

// `text` is at most 31 bytes.
constexpr std::size_t fixstr_size(std::string_view text) noexcept { return 1 + text.size(); }

inline std::uint8_t* write_fixstr(std::uint8_t* out, std::string_view text) noexcept {
    *out++ = static_cast<std::uint8_t>(0xA0 | text.size());
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

}  // namespace tovik_mask_tools
