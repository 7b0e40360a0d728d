#include "tovik_mask_tools/core/encode/row_changes.hpp"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Runs of any length are common, so whether a block holds a change, and how many, cannot be
// predicted. The scan therefore branches on neither: each block's changes are found as a bit
// mask, the first two columns are written whether they exist or not, and only the count
// moves the output on.

namespace tovik_mask_tools {
namespace {

// The number of set bits of a 16-bit mask. Written out because, without a popcount
// instruction in the baseline instruction set, std::popcount becomes a library call.
inline int bit_count16(std::uint32_t x) noexcept {
    x = x - ((x >> 1) & 0x5555u);
    x = (x & 0x3333u) + ((x >> 2) & 0x3333u);
    x = (x + (x >> 4)) & 0x0F0Fu;
    return static_cast<int>((x + (x >> 8)) & 0x1Fu);
}

// The columns base + k of the set bits k of `bits` (16 at most); returns their number.
// The column of the lowest set bit (base + 32 when there is none: written, never counted).
inline std::uint16_t lowest_column(std::uint32_t bits, std::size_t base) noexcept {
    return static_cast<std::uint16_t>(base + static_cast<std::size_t>(std::countr_zero(bits)));
}

// The columns base + k of the set bits k of `bits` (16 at most); returns their number.
inline std::size_t write_set_bits(std::uint32_t bits, std::size_t base,
                                  std::uint16_t* out) noexcept {
    const int total = bit_count16(bits);
    out[0] = lowest_column(bits, base);
    bits &= bits - 1;
    out[1] = lowest_column(bits, base);
    if (total > 2) {  // rare when runs are longer than a few cells
        bits &= bits - 1;
        for (std::size_t k = 2; bits != 0; ++k, bits &= bits - 1) {
            out[k] = lowest_column(bits, base);
        }
    }
    return static_cast<std::size_t>(total);
}

#if defined(__SSE2__)
// Bit k set where p[k] != p[k - 1], for k in 0..15.
inline std::uint32_t changes_in_block(const std::uint8_t* p) noexcept {
    __m128i here;
    __m128i before;
    std::memcpy(&here, p, sizeof here);
    std::memcpy(&before, p - 1, sizeof before);
    const int equal = _mm_movemask_epi8(_mm_cmpeq_epi8(here, before));
    return ~static_cast<std::uint32_t>(equal) & 0xFFFFu;
}
inline constexpr std::size_t block = 16;
#else
inline std::uint32_t changes_in_block(const std::uint8_t* p) noexcept {
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 8; ++k) bits |= static_cast<std::uint32_t>(p[k] != p[k - 1]) << k;
    return bits;
}
inline constexpr std::size_t block = 8;
#endif

}  // namespace

std::size_t find_row_changes(std::span<const std::uint8_t> row,
                             std::span<std::uint16_t> columns) noexcept {
    const std::size_t n = row.size();
    if (n == 0) return 0;
    const std::uint8_t* p = row.data();
    std::uint16_t* out = columns.data();
    out[0] = 0;
    std::size_t count = p[0] != 0 ? 1 : 0;
    std::size_t j = 1;
    for (; n - j >= block; j += block) {
        count += write_set_bits(changes_in_block(p + j), j, out + count);
    }
    for (; j < n; ++j) {
        out[count] = static_cast<std::uint16_t>(j);
        count += p[j] != p[j - 1] ? 1 : 0;
    }
    return count;
}

}  // namespace tovik_mask_tools
