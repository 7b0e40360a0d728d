#pragma once
// The float cells of a mask: level v as the single-precision quotient v / 255.

#include <array>
#include <cstddef>
#include <cstdint>

namespace tovik_mask {

namespace detail {
constexpr std::array<float, 256> make_quotients() {
    std::array<float, 256> table{};
    for (int v = 0; v < 256; ++v) table[static_cast<std::size_t>(v)] = static_cast<float>(v) / 255.0f;
    return table;
}
}  // namespace detail

// Computed at compile time by IEEE single-precision division, so every entry is exactly
// v / 255 (a reciprocal product would differ for 126 of the 256 values).
inline constexpr std::array<float, 256> quotients = detail::make_quotients();
static_assert(quotients[51] == 0.2f);

// The cell mapping of float outputs. A function object rather than a function, so that every
// expansion inlines the lookup.
struct QuotientOf {
    // Lets the writers compute the quotients where that is faster than looking them up.
    static constexpr bool divides_by_255 = true;
    float operator()(std::uint8_t v) const noexcept { return quotients[v]; }
};
inline constexpr QuotientOf quotient_of{};

}  // namespace tovik_mask
