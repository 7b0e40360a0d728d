#include "tovik_mask_tools/core/encode/levels.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace tovik_mask_tools {
namespace {

template <class T>
using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;

template <class T>
std::array<T, 256> make_quotients() noexcept {
    std::array<T, 256> q{};
    for (int v = 0; v < 256; ++v) q[v] = static_cast<T>(v) / T(255);
    return q;
}

// The definition, for x in [q[c], q[c + 1]]: the nearer of the two levels. Both distances
// are exact: for c >= 1 the operands lie within a factor of two of each other (Sterbenz),
// for c = 0 the first is x itself, and when x < q[1] / 2 the second is certainly the larger
// one. So a tie found here is a true tie; it goes to the even level.
template <class T>
int nearer_of_two(T x, int c, const std::array<T, 256>& q) noexcept {
    const T below = x - q[c];
    const T above = q[c + 1] - x;
    return above < below || (above == below && (c & 1) != 0) ? c + 1 : c;
}

// For the fast path: thresholds[c] is the least float that the definition maps to c + 1
// (found by bisection over the bit patterns, which order non-negative floats), and
// infinity for c = 255.
template <class T>
struct LevelTable {
    std::array<T, 256> thresholds{};

    LevelTable() noexcept {
        const std::array<T, 256> q = make_quotients<T>();
        for (int c = 0; c < 255; ++c) {
            Bits<T> low = std::bit_cast<Bits<T>>(q[c]);       // maps to c
            Bits<T> high = std::bit_cast<Bits<T>>(q[c + 1]);  // maps to c + 1
            while (high - low > 1) {
                const Bits<T> middle = low + (high - low) / 2;
                if (nearer_of_two(std::bit_cast<T>(middle), c, q) > c) {
                    high = middle;
                } else {
                    low = middle;
                }
            }
            thresholds[c] = std::bit_cast<T>(high);
        }
        thresholds[255] = std::numeric_limits<T>::infinity();
    }
};

const LevelTable<float> single_levels;
const LevelTable<double> double_levels;

// x * 255, truncated, is the level or the one below it: the level's quotient lies within
// half a step (1 / 510) of x, and the product's rounding error is far smaller than that.
// One comparison with the threshold above the guess settles which.
template <class T>
std::uint8_t nearest(T x, const LevelTable<T>& table) noexcept {
    const auto guess = static_cast<unsigned>(x * T(255));
    return static_cast<std::uint8_t>(guess + (x >= table.thresholds[guess] ? 1u : 0u));
}

}  // namespace

std::uint8_t nearest_level(float x) noexcept { return nearest(x, single_levels); }
std::uint8_t nearest_level(double x) noexcept { return nearest(x, double_levels); }

}  // namespace tovik_mask_tools
