// The reader's check of the long rows of wide masks, 64 bytes at a time, with AVX2: the rows
// a downscale does not sample are only checked against the width. No include guard: the
// AVX2 units compile this file inside their namespace and target region, with
// <immintrin.h>, <bit> and model/usual_points.hpp included before.
//
// Read one at a time, each point's place waits for the length of the one before: in a wide
// mask's row (nearly every column a uint 16) that chain is a load, a shift and an add a point,
// even where the row is only checked against the width. Blocks
// break the chain by guessing and checking, for the one form such rows hold: 0x92, a uint 16
// column (0xcd and two bytes) and a positive fixint or uint 8 value. A point is guessed to
// start at each byte 0x92 followed by 0xcd whose value lead, three bytes on, is one of those;
// it would then be 5 bytes long, or 6 for a uint 8. The check: each guessed point must end
// where the next guessed one starts. Where the block's first point starts is known, so every
// guessed point from there up to the first place where ends and starts disagree is one that
// reading one at a time finds, with the same column and value; whatever a block does not
// prove (another form, a payload that looks like a head, the row's last points) is left to
// the one-at-a-time reader, and what that one does not take to the decoder's careful reader.

namespace wide_blocks {

// The bytes a block reads from its start: 64 starts, the longest point after the last.
inline constexpr std::size_t reach = 64 + 5;
// The most points that start in a block, 5 bytes each.
inline constexpr std::uint64_t most_points = 13;

// For the 64 bytes at `at` (reach bytes readable): the bits of the bytes where a point is
// guessed to start, and of those where its value would be a uint 8.
struct Block {
    std::uint64_t guess;
    std::uint64_t six;

    [[gnu::always_inline]] explicit Block(const std::uint8_t* at) noexcept {
        const auto half = [at](unsigned k, std::uint64_t& guess_bits, std::uint64_t& six_bits) {
            const auto load = [at, k](unsigned d) {
                return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + k + d));
            };
            const __m256i head = load(0), lead = load(1), value = load(4);
            const __m256i pair = _mm256_cmpeq_epi8(head, _mm256_set1_epi8(static_cast<char>(0x92)));
            const __m256i u16 = _mm256_cmpeq_epi8(lead, _mm256_set1_epi8(static_cast<char>(0xcd)));
            const __m256i u8 = _mm256_cmpeq_epi8(value, _mm256_set1_epi8(static_cast<char>(0xcc)));
            // A value lead with its top bit set is refused unless it is 0xcc.
            const __m256i refused = _mm256_andnot_si256(u8, value);
            const __m256i starts = _mm256_andnot_si256(refused, _mm256_and_si256(pair, u16));
            const auto bits = [](__m256i v) {
                return std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(v))};
            };
            guess_bits |= bits(starts) << k;
            six_bits |= bits(value) << k;
        };
        guess = 0;
        six = 0;
        half(0, guess, six);
        half(32, guess, six);
    }

    // The bits of the points the block proves, from its first byte on (none unless a guessed
    // point starts there), and in `end` where the last of them ends.
    [[gnu::always_inline]] std::uint64_t prove(unsigned& end) const noexcept {
        if ((guess & 1) == 0) return 0;
        // Where the guessed points end; ends past the block drop out, which only makes the
        // check stop at its end.
        const std::uint64_t ends = ((guess & ~six) << 5) | ((guess & six) << 6);
        const std::uint64_t disagree = ends ^ (guess & (guess - 1));
        // The guessed starts below the first disagreement (all of them when there is none).
        const std::uint64_t proven = guess & ((disagree & (0 - disagree)) - 1);
        const auto last = static_cast<unsigned>(63 - std::countl_zero(proven));
        end = last + 5 + static_cast<unsigned>((six >> last) & 1);
        return proven;
    }
};

// The bits of the bytes of a block whose column, were a point to start there, would lie
// below `width` (at most 65535).
[[gnu::always_inline]] inline std::uint64_t columns_below(const std::uint8_t* at,
                                                          std::uint64_t width) noexcept {
    const __m256i width_high = _mm256_set1_epi8(static_cast<char>(width >> 8));
    const __m256i width_low = _mm256_set1_epi8(static_cast<char>(width & 0xff));
    std::uint64_t bits = 0;
    for (unsigned k = 0; k < 64; k += 32) {
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + k + 2));
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + k + 3));
        // Below: a high byte below the width's, or the same with a low byte below the width's.
        const __m256i high_at_most =
            _mm256_cmpeq_epi8(_mm256_max_epu8(high, width_high), width_high);
        const __m256i high_same = _mm256_cmpeq_epi8(high, width_high);
        const __m256i low_at_least = _mm256_cmpeq_epi8(_mm256_max_epu8(low, width_low), low);
        const __m256i below =
            _mm256_andnot_si256(_mm256_and_si256(high_same, low_at_least), high_at_most);
        bits |= std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(below))} << k;
    }
    return bits;
}

// Checks the leading points of a long row against `width`, in blocks and, where no block
// proves a point, one at a time with the points after it whose columns are below 256 (the
// narrow start of a row). Stops at a point in another form, or where the row's last points
// (a block's worth) are due, and then leaves the rest to the one-at-a-time check. False at
// a column beyond the width; the points of the block it lies in are left then.
[[gnu::always_inline]] inline bool check(detail::UsualPoints& points,
                                         std::uint64_t width) noexcept {
    for (;;) {
        while (points.left() > most_points && points.bytes_left() >= reach) {
            const std::uint8_t* const at = points.at();
            const Block block{at};
            unsigned end = 0;
            const std::uint64_t proven = block.prove(end);
            if (proven == 0) break;
            if (width <= 0xffff && (proven & ~columns_below(at, width)) != 0) return false;
            points.took(end, static_cast<std::uint64_t>(std::popcount(proven)));
        }
        if (points.left() <= most_points || points.bytes_left() < reach) return true;
        ChangePoint point{};
        do {
            if (!points.next(point)) return true;
            if (point.column >= width) return false;
        } while (point.column < 256 && points.left() > most_points);
    }
}

}  // namespace wide_blocks
