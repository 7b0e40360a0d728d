#pragma once
// The float form's cells: the 256 quotients v / 255, each exactly as single-precision
// division gives it.

#include <array>
#include <cstddef>
#include <cstdint>

namespace tovik_mask {

inline constexpr std::array<float, 256> quotients = [] {
    std::array<float, 256> table{};
    for (int v = 0; v < 256; ++v)
        table[static_cast<std::size_t>(v)] = static_cast<float>(v) / 255.0f;
    return table;
}();
// Computed at compile time by IEEE single-precision division, so every entry is exactly
// v / 255 (a reciprocal product would differ for 126 of the 256 values).
static_assert(quotients[51] == 0.2f);

// The cell mapping of the float form. A function object rather than a function, so that
// every expansion inlines the lookup.
struct QuotientOf {
    float operator()(std::uint8_t v) const noexcept { return quotients[v]; }
};

}  // namespace tovik_mask
