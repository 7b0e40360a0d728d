// Reading a row's change points in the usual form 64 bytes at a time, with AVX2. No include
// guard: the includer compiles this file inside a namespace of its own and a region compiled
// for AVX2, with <immintrin.h>, <array> and <bit> included before. The row writer does not use
// it: on the AVX2 processor it was measured on (an AMD EPYC) it was slower than reading one at
// a time, whose chain of loads overlaps the writes. The fuzzer compares it with reading one
// at a time.
//
// Read one at a time, each point's place waits for the length of the one before: a chain of
// dependent loads. Blocks break it by guessing and checking. Every byte of a block is read as
// if a point in the usual encoding (see UsualPoints) started there, which tells whether one
// can and how long it would be. The guess is that points start at the bytes that can start
// one and that are not the one or two bytes after a number's lead (0xcc, 0xcd), whose payload
// they would be. The check is that each guessed point ends where the next guessed one starts:
// where the block's first point starts is known, so every guessed point from there up to the
// first place where ends and starts disagree is one that reading one at a time finds, with
// the same column and value.
//
// Blocks lie 64 bytes apart whatever they hold, so that each is read and classified without
// waiting for the one before; only where its first point starts (the end of the last point
// the block before proved, which may reach into it) waits, a short chain of bit operations.
// A payload that happens to look like a lead, or a point in another encoding, stops the run
// of blocks; the point there is then read one at a time, and blocks go on after it. Whatever
// no block proves is left to the one-at-a-time reader, and what that one does not take, to
// the decoder's careful reader.

// For each byte of bits, the lanes of 8 whose bits are set, in order (then lane 0).
alignas(64) inline constexpr auto set_lanes = [] {
    std::array<std::array<std::uint8_t, 8>, 256> lanes{};
    for (unsigned bits = 0; bits < 256; ++bits) {
        unsigned k = 0;
        for (unsigned i = 0; i < 8; ++i) {
            if ((bits >> i) & 1) lanes[bits][k++] = static_cast<std::uint8_t>(i);
        }
    }
    return lanes;
}();

// What a point starting at each of 32 bytes would be: the bits of the bytes where one is
// guessed to start, and of those where one would be longer than 3, 4 and 5 bytes; and each as
// a ChangePoint (column, then value, 16 bits each): lane i of points[k] for byte 8k + i.
struct PointLanes32 {
    std::uint32_t guess;
    std::uint32_t longer[3];
    __m256i points[4];
};

// The quarters of 64 bits of v in the order 0, 2, 1, 3.
[[gnu::always_inline]] inline __m256i halves_apart(__m256i v) noexcept {
    return _mm256_permute4x64_epi64(v, 0xd8);
}

// Classifies the 32 bytes at `at`; 37 bytes must be readable.
[[gnu::always_inline]] inline void classify_points(const std::uint8_t* at, PointLanes32& out) noexcept {
    const auto load = [at](unsigned k) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + k));
    };
    const auto bits = [](__m256i v) { return static_cast<std::uint32_t>(_mm256_movemask_epi8(v)); };
    const __m256i u8_lead = _mm256_set1_epi8(static_cast<char>(0xcc));
    const __m256i u16_lead = _mm256_set1_epi8(static_cast<char>(0xcd));
    const __m256i fixint_above = _mm256_set1_epi8(-1);  // a positive fixint is above it, signed
    const __m256i b0 = load(0), b1 = load(1), b2 = load(2), b3 = load(3), b4 = load(4), b5 = load(5);

    // The column: a positive fixint, a uint 8 or a uint 16 after the array's head.
    const __m256i column_fixint = _mm256_cmpgt_epi8(b1, fixint_above);
    const __m256i column_u8 = _mm256_cmpeq_epi8(b1, u8_lead);
    const __m256i column_u16 = _mm256_cmpeq_epi8(b1, u16_lead);
    // The value's lead and the byte after it, which follow the column.
    const __m256i value_lead =
        _mm256_blendv_epi8(_mm256_blendv_epi8(b4, b3, column_u8), b2, column_fixint);
    const __m256i value_next =
        _mm256_blendv_epi8(_mm256_blendv_epi8(b5, b4, column_u8), b3, column_fixint);
    const __m256i value_fixint = _mm256_cmpgt_epi8(value_lead, fixint_above);
    const __m256i value_u8 = _mm256_cmpeq_epi8(value_lead, u8_lead);

    // Widened in lane order: the quarters of 64 bits are put in the order 0, 2, 1, 3 before
    // each widening, which interleaves within halves of 128 bits.
    const __m256i zero = _mm256_setzero_si256();
    const __m256i low = halves_apart(
        _mm256_blendv_epi8(_mm256_blendv_epi8(b3, b2, column_u8), b1, column_fixint));
    const __m256i high = halves_apart(_mm256_and_si256(b2, column_u16));
    const __m256i value = halves_apart(_mm256_blendv_epi8(value_next, value_lead, value_fixint));
    const __m256i columns[2] = {halves_apart(_mm256_unpacklo_epi8(low, high)),
                                halves_apart(_mm256_unpackhi_epi8(low, high))};
    const __m256i values[2] = {halves_apart(_mm256_unpacklo_epi8(value, zero)),
                               halves_apart(_mm256_unpackhi_epi8(value, zero))};
    out.points[0] = _mm256_unpacklo_epi16(columns[0], values[0]);
    out.points[1] = _mm256_unpackhi_epi16(columns[0], values[0]);
    out.points[2] = _mm256_unpacklo_epi16(columns[1], values[1]);
    out.points[3] = _mm256_unpackhi_epi16(columns[1], values[1]);

    const std::uint32_t pair = bits(_mm256_cmpeq_epi8(b0, _mm256_set1_epi8(static_cast<char>(0x92))));
    const std::uint32_t c1 = bits(column_fixint), c2 = bits(column_u8), c3 = bits(column_u16);
    const std::uint32_t v1 = bits(value_fixint), v2 = bits(value_u8);
    // Lengths 3 to 6: 1 + the column's 1 to 3 bytes + the value's 1 or 2.
    out.longer[0] = ~(c1 & v1);
    out.longer[1] = (c2 & v2) | c3;
    out.longer[2] = c3 & v2;
    // Bytes that could start a point and are not the payload of a number whose lead lies here.
    const std::uint32_t u8_at = bits(_mm256_cmpeq_epi8(b0, u8_lead));
    const std::uint32_t u16_at = bits(_mm256_cmpeq_epi8(b0, u16_lead));
    out.guess = pair & (c1 | c2 | c3) & (v1 | v2) & ~((u8_at | u16_at) << 1) & ~(u16_at << 2);
}

// A block: 64 bytes, as two halves of 32 classified each on its own. A payload whose lead
// lies in the first half and which spills into the second is guessed a start there, and a
// guess the check disproves only ends the block early.
struct PointBlock {
    std::uint64_t guess;
    std::uint64_t longer[3];
    __m256i points[8];  // lane i of points[k]: the point starting at byte 8k + i

    [[gnu::always_inline]] explicit PointBlock(const std::uint8_t* at) noexcept {
        PointLanes32 halves[2];
        classify_points(at, halves[0]);
        classify_points(at + 32, halves[1]);
        guess = std::uint64_t{halves[1].guess} << 32 | halves[0].guess;
        for (unsigned k = 0; k < 3; ++k)
            longer[k] = std::uint64_t{halves[1].longer[k]} << 32 | halves[0].longer[k];
        for (unsigned k = 0; k < 4; ++k) {
            points[k] = halves[0].points[k];
            points[4 + k] = halves[1].points[k];
        }
    }

    // The length of the point that starts at byte i.
    unsigned length(unsigned i) const noexcept {
        return static_cast<unsigned>(3 + ((longer[0] >> i) & 1) + ((longer[1] >> i) & 1) +
                                     ((longer[2] >> i) & 1));
    }

    // The points the block proves from `first` on (a byte known to start a point, if any
    // does in the usual form there): the bits of their starts, and in `end` where the last
    // one ends, from the block's start. No bits when no guessed point starts at `first`.
    [[gnu::always_inline]] std::uint64_t prove(unsigned first, unsigned& end) const noexcept {
        const std::uint64_t from_first = guess & (~std::uint64_t{0} << first);
        if ((from_first >> first & 1) == 0) return 0;
        // Where the guessed points end; ends past the block drop out, which only makes the
        // check stop at its end.
        const std::uint64_t ends = ((from_first & ~longer[0]) << 3) |
                                   ((from_first & longer[0] & ~longer[1]) << 4) |
                                   ((from_first & longer[1] & ~longer[2]) << 5) |
                                   ((from_first & longer[2]) << 6);
        // The first byte where ends and starts disagree: every guessed point before it is one.
        const std::uint64_t later_starts = from_first & (from_first - 1);
        const auto disagree = static_cast<unsigned>(std::countr_zero(ends ^ later_starts));
            const std::uint64_t proven =
            disagree >= 64 ? from_first : from_first & ((std::uint64_t{1} << disagree) - 1);
        const unsigned last = 63 - static_cast<unsigned>(std::countl_zero(proven));
        end = last + length(last);
        return proven;
    }
};

// The bytes a block reads from its start: 64 starts, and the longest point (6 bytes) after
// the last of them.
inline constexpr std::size_t point_block_reach = 64 + 5;
// The most points that start in a block: the shortest take 3 bytes.
inline constexpr unsigned most_block_points = 22;
// Points read ahead in blocks before they are handed on.
inline constexpr unsigned point_batch = 256;

// The lowest `keep` set bits of `bits`, which has more.
inline std::uint64_t lowest_bits(std::uint64_t bits, unsigned keep) noexcept {
    for (unsigned k = static_cast<unsigned>(std::popcount(bits)); k > keep; --k)
        bits &= ~(std::uint64_t{1} << (63 - std::countl_zero(bits)));
    return bits;
}

// Takes the leading points of `points` that blocks prove, handing each to `take(point)`,
// which answers false to stop. Blocks are read while `fewest` points or more are due and a
// block's reach is left; a point no block proves is read one at a time, and blocks go on
// after it. A point neither reads is left in `points`, as are the last of a row when fewer
// than `fewest` are due. False when `take` stopped; a few of the points after the one it
// stopped at may have been read then.
template <class Take>
[[gnu::always_inline]] inline bool take_point_blocks(detail::UsualPoints& points,
                                                     std::uint64_t fewest, Take take) noexcept {
    alignas(32) ChangePoint batch[point_batch + 2 * most_block_points + 8];
    while (points.left() >= fewest && points.bytes_left() >= point_block_reach) {
        const std::uint8_t* const start = points.at();
        const std::uint8_t* const last_block = start + (points.bytes_left() - point_block_reach);
        const std::uint64_t left = points.left();
        const std::uint8_t* at = start;
        unsigned first = 0;
        std::uint64_t n = 0;
        // Blocks until one stops short or ends the row, the batch is full, or the next block
        // would reach past the bytes.
        for (;;) {
            const PointBlock block{at};
            unsigned end = 0;
            std::uint64_t proven = block.prove(first, end);
            if (proven == 0) {
                at += first;
                break;
            }
            const std::uint64_t due = left - n;
            if (static_cast<unsigned>(std::popcount(proven)) >= due) {
                // The row's last points: up to its last.
                proven = lowest_bits(proven, static_cast<unsigned>(due));
                const unsigned last = 63 - static_cast<unsigned>(std::countl_zero(proven));
                end = last + block.length(last);
            }
            // Each eighth of the block's points moved to the front of its 8 lanes.
            for (unsigned k = 0; k < 8; ++k) {
                const unsigned bits = static_cast<unsigned>(proven >> (8 * k)) & 0xff;
                const __m256i lanes = _mm256_cvtepu8_epi32(
                    _mm_loadl_epi64(reinterpret_cast<const __m128i*>(set_lanes[bits].data())));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(batch + n),
                                    _mm256_permutevar8x32_epi32(block.points[k], lanes));
                n += static_cast<unsigned>(std::popcount(bits));
            }
            if (end < 64 || n == left || n > point_batch || at + end > last_block) {
                at += end;
                break;
            }
            at += 64;
            first = end - 64;
        }
        points.took(static_cast<std::size_t>(at - start), n);
        for (std::uint64_t k = 0; k < n; ++k) {
            if (!take(batch[k])) return false;
        }
        if (n == 0) {
            // No block proves the point here: read one at a time, if it can be.
            ChangePoint point{};
            if (!points.next(point)) return true;
            if (!take(point)) return false;
        }
    }
    return true;
}
