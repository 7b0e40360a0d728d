#pragma once
// How one element of each kind becomes a level: uint8 as it is, a boolean as 0 or 255, an
// integer as itself when it lies in 0 to 255, a float as the nearest level (levels.hpp) when
// it lies in [0, 1]. Each reader is a small struct so that the row loop is compiled once per
// kind and byte order, with no per-element dispatch.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <variant>

#include "tovik_mask_tools/core/encode/levels.hpp"

namespace tovik_mask_tools {

// A refused element exactly as it was stored: a float (widened without loss), or an integer.
using ElementValue = std::variant<double, std::int64_t, std::uint64_t>;

template <class T>
T byte_swapped(T x) noexcept {
    using Bits = std::make_unsigned_t<T>;
    auto bits = static_cast<Bits>(x);
    if constexpr (sizeof(T) == 2) bits = __builtin_bswap16(bits);
    if constexpr (sizeof(T) == 4) bits = __builtin_bswap32(bits);
    if constexpr (sizeof(T) == 8) bits = __builtin_bswap64(bits);
    return static_cast<T>(bits);
}

template <class T, bool Swapped = false>
T load_element(const std::byte* at) noexcept {
    T x;
    std::memcpy(&x, at, sizeof x);
    if constexpr (Swapped && sizeof(T) > 1) x = byte_swapped(x);
    return x;
}

// Each reader: `Element` (the stored type, for its size), `level(at, out)` which writes the
// level (0 for a refused element, so that nothing undefined happens) and returns 0 for an
// accepted element, something else for a refused one, and `value(at)` for the message about
// a refused one. The result is of an unsigned type as wide as the element, so that a row's
// results can be or-ed together in vector registers.

struct ByteLevels {
    using Element = std::uint8_t;
    static std::uint8_t level(const std::byte* at, std::uint8_t& out) noexcept {
        out = load_element<std::uint8_t>(at);
        return 0;
    }
    static ElementValue value(const std::byte* at) noexcept {
        return std::uint64_t{load_element<std::uint8_t>(at)};
    }
};

struct BoolLevels {
    using Element = std::uint8_t;
    static std::uint8_t level(const std::byte* at, std::uint8_t& out) noexcept {
        out = load_element<std::uint8_t>(at) != 0 ? 255 : 0;
        return 0;
    }
    static ElementValue value(const std::byte* at) noexcept {
        return std::uint64_t{load_element<std::uint8_t>(at)};
    }
};

template <class T, bool Swapped>
struct IntegerLevels {
    using Element = T;
    using Bits = std::make_unsigned_t<T>;
    static Bits level(const std::byte* at, std::uint8_t& out) noexcept {
        const auto bits = static_cast<Bits>(load_element<T, Swapped>(at));
        out = static_cast<std::uint8_t>(bits);
        if constexpr (std::is_signed_v<T> && sizeof(T) == 1) {
            return static_cast<Bits>(bits >> 7);  // the sign: an int8 never exceeds 255
        } else {
            // Negative values have their high bits set too: one shift tests both ends.
            return static_cast<Bits>(bits >> 8);
        }
    }
    static ElementValue value(const std::byte* at) noexcept {
        const T x = load_element<T, Swapped>(at);
        if constexpr (std::is_signed_v<T>) {
            return std::int64_t{x};
        } else {
            return std::uint64_t{x};
        }
    }
};

template <class T>
struct FloatLevels {
    using Element = T;
    static std::uint8_t level(const std::byte* at, std::uint8_t& out) noexcept {
        const T x = load_element<T>(at);
        const bool ok = check_level(x) == LevelCheck::ok;
        out = nearest_level(ok ? x : T(0));
        return ok ? 0 : 1;
    }
    static ElementValue value(const std::byte* at) noexcept {
        return static_cast<double>(load_element<T>(at));
    }
};

}  // namespace tovik_mask_tools
