#include "encode/levels.hpp"

#include <array>

namespace tovik_mask_tools {
namespace {

template <class T>
std::array<T, 256> make_quotients() noexcept {
    std::array<T, 256> q{};
    for (int v = 0; v < 256; ++v) q[v] = static_cast<T>(v) / T(255);
    return q;
}

const std::array<float, 256> single_quotients = make_quotients<float>();
const std::array<double, 256> double_quotients = make_quotients<double>();

template <class T>
std::uint8_t nearest(T x, const std::array<T, 256>& q) noexcept {
    // A first guess within one level of the answer, then the exact bracket q[v] <= x < q[v+1].
    int v = static_cast<int>(x * T(255));
    if (v > 255) v = 255;
    while (v < 255 && q[v + 1] <= x) ++v;
    while (v > 0 && q[v] > x) --v;
    if (v == 255) return 255;
    // Both distances are exact: for v >= 1 the operands lie within a factor of two of each
    // other (Sterbenz), for v = 0 the first is x itself, and when x < q[1] / 2 the second is
    // certainly the larger one. So a tie here is a true tie.
    const T below = x - q[v];
    const T above = q[v + 1] - x;
    if (above < below || (above == below && (v & 1) != 0)) ++v;
    return static_cast<std::uint8_t>(v);
}

}  // namespace

std::uint8_t nearest_level(float x) noexcept { return nearest(x, single_quotients); }
std::uint8_t nearest_level(double x) noexcept { return nearest(x, double_quotients); }

}  // namespace tovik_mask_tools
