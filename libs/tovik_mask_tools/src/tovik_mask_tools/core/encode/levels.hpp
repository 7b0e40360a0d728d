#pragma once
// Floats to the 256 levels a mask can hold. Level v stands for v / 255 as the decoder writes
// it: the single-precision quotient for float32 input, the double one for float64 input.
// A float becomes the level whose quotient is nearest to it; a float exactly halfway between
// two quotients becomes the even level of the two (as in round-half-to-even), so that every
// quotient itself maps back to its own level.

#include <cstdint>

namespace tovik_mask_tools {

enum class LevelCheck : std::uint8_t { ok, not_a_number, out_of_range };

template <class T>
constexpr LevelCheck check_level(T x) noexcept {
    if (x >= T(0) && x <= T(1)) return LevelCheck::ok;  // -0.0 is 0, NaN fails both
    return x != x ? LevelCheck::not_a_number : LevelCheck::out_of_range;
}

// `x` must pass check_level.
std::uint8_t nearest_level(float x) noexcept;
std::uint8_t nearest_level(double x) noexcept;

}  // namespace tovik_mask_tools
