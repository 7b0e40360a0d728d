// Reading the usual change points 64 bytes at a time, with AVX-512 (F, BW and VBMI). No
// include guard: mask/expand_rows.hpp includes this file inside the region it compiles for
// AVX-512, where the row writer uses it.
//
// Every byte of a window is classified at once as if a point started there, which gives the
// step from each place to the next point's. Composing that step with itself (1, 2, 4, 8, 16
// points at a time) gives the places of all the points in the window within a few shuffles,
// instead of one dependent load per point; their columns and values are then gathered
// together. The outcome is the one CommonPoints::next gives, point for point.

// Lane orders: the identity; the one that interleaves two vectors of bytes into words; and
// the two that interleave two vectors of words into pairs, for lanes 0-15 and 16-31.
alignas(64) inline constexpr std::array<std::uint8_t, 64> window_lanes = [] {
    std::array<std::uint8_t, 64> order{};
    for (unsigned k = 0; k < 64; ++k) order[k] = static_cast<std::uint8_t>(k);
    return order;
}();
alignas(64) inline constexpr std::array<std::uint8_t, 64> bytes_to_words = [] {
    std::array<std::uint8_t, 64> order{};
    for (unsigned k = 0; k < 64; ++k) order[k] = static_cast<std::uint8_t>(k / 2 + (k % 2) * 64);
    return order;
}();
template <unsigned first>
inline constexpr std::array<std::uint16_t, 32> words_to_pairs = [] {
    std::array<std::uint16_t, 32> order{};
    for (unsigned k = 0; k < 32; ++k) order[k] = static_cast<std::uint16_t>(first + k / 2 + (k % 2) * 32);
    return order;
}();

inline __m512i byte(unsigned v) noexcept { return _mm512_set1_epi8(static_cast<char>(v)); }

inline constexpr std::uint64_t lanes_with_bit(unsigned bit) noexcept {
    std::uint64_t mask = 0;
    for (unsigned k = 0; k < 64; ++k) {
        if ((k >> bit) & 1u) mask |= std::uint64_t{1} << k;
    }
    return mask;
}

// The byte after point k of a window.
[[gnu::noinline]] inline std::size_t end_of_point(__m512i place, __m512i following,
                                                  std::size_t k) noexcept {
    alignas(64) std::uint8_t ends[64];
    _mm512_store_si512(ends, _mm512_permutexvar_epi8(place, following));
    return ends[k];
}

// Reads into `out` (room for 32) the points in the usual encoding that start within the next
// 64 bytes, stopping where CommonPoints::next would; returns how many. Returns 0, reading
// nothing, when fewer than 69 bytes are left (a point starting at byte 63 may reach byte 68):
// CommonPoints::next takes those.
inline std::size_t read_point_window(detail::CommonPoints& points, ChangePoint* out) noexcept {
    static_assert(sizeof(ChangePoint) == 4 && offsetof(ChangePoint, value) == 2,
                  "a change point is stored as two little-endian 16-bit words");
    constexpr std::size_t reach = 64 + 5;
    if (points.available() < reach || points.left() == 0) return 0;

    const std::uint8_t* const at = points.at();
    const __m512i b0 = _mm512_loadu_si512(at);
    const __m512i b1 = _mm512_loadu_si512(at + 1);
    const __m512i b2 = _mm512_loadu_si512(at + 2);
    const __m512i b3 = _mm512_loadu_si512(at + 3);
    const __m512i b4 = _mm512_loadu_si512(at + 4);
    const __m512i b5 = _mm512_loadu_si512(at + 5);

    // Lane j as the start of a point: 0x92, a column, then a value whose place the column's
    // length decides.
    const __mmask64 array_of_two = _mm512_cmpeq_epi8_mask(b0, byte(0x92));
    const __mmask64 column_wide = _mm512_movepi8_mask(b1);  // not a fixint
    const __mmask64 column_u8 = _mm512_cmpeq_epi8_mask(b1, byte(0xcc));
    const __mmask64 column_u16 = _mm512_cmpeq_epi8_mask(b1, byte(0xcd));
    __m512i value_lead = _mm512_mask_blend_epi8(column_u8, b2, b3);
    value_lead = _mm512_mask_blend_epi8(column_u16, value_lead, b4);
    const __mmask64 value_wide = _mm512_movepi8_mask(value_lead);
    const __mmask64 value_u8 = _mm512_cmpeq_epi8_mask(value_lead, byte(0xcc));
    const __mmask64 usual = array_of_two & (~column_wide | column_u8 | column_u16) &
                            (~value_wide | value_u8);

    // Where the next point would start: 3 to 6 bytes on. Places at 64 or beyond all read 64.
    const __m512i one = byte(1);
    __m512i length = byte(3);
    length = _mm512_mask_add_epi8(length, column_u8, length, one);
    length = _mm512_mask_add_epi8(length, column_u16, length, byte(2));
    length = _mm512_mask_add_epi8(length, value_wide, length, one);
    const __m512i lane = _mm512_loadu_si512(window_lanes.data());
    const __m512i following = _mm512_add_epi8(lane, length);
    const __m512i beyond = byte(64);
    const __m512i step1 = _mm512_min_epu8(following, beyond);

    // Where the points from the window's start leave it (64 to 69): the step composed with
    // itself 32 times, places beyond the window mapping to themselves.
    const __m512i beyond_itself = _mm512_add_epi8(lane, beyond);
    __m512i leave = following;
    for (int doubling = 0; doubling < 5; ++doubling) {
        leave = _mm512_permutex2var_epi8(leave, leave, beyond_itself);
    }
    const auto exit = static_cast<std::size_t>(
        static_cast<std::uint8_t>(_mm_cvtsi128_si32(_mm512_castsi512_si128(leave))));

    // step_n[j]: the place n points after j. A place of 64 indexes `beyond`, so it stays 64.
    const __m512i step2 = _mm512_permutex2var_epi8(step1, step1, beyond);
    const __m512i step4 = _mm512_permutex2var_epi8(step2, step2, beyond);
    const __m512i step8 = _mm512_permutex2var_epi8(step4, step4, beyond);
    const __m512i step16 = _mm512_permutex2var_epi8(step8, step8, beyond);
    // Lane k: the place of point k, by the steps of k's binary digits.
    __m512i place = _mm512_setzero_si512();
    place = _mm512_mask2_permutex2var_epi8(step1, place, lanes_with_bit(0), beyond);
    place = _mm512_mask2_permutex2var_epi8(step2, place, lanes_with_bit(1), beyond);
    place = _mm512_mask2_permutex2var_epi8(step4, place, lanes_with_bit(2), beyond);
    place = _mm512_mask2_permutex2var_epi8(step8, place, lanes_with_bit(3), beyond);
    place = _mm512_mask2_permutex2var_epi8(step16, place, lanes_with_bit(4), beyond);

    // The points taken: the leading ones in the window that are in the usual encoding, no
    // more than the row has left. A window holds at most 22 places, so 32 lanes suffice.
    const __mmask64 in_window = _mm512_cmplt_epu8_mask(place, beyond);
    const __mmask64 usual_at =
        _mm512_movepi8_mask(_mm512_permutexvar_epi8(place, _mm512_movm_epi8(usual)));
    const std::uint64_t good = in_window & usual_at & 0xffff'ffffu;
    std::size_t taken = static_cast<std::size_t>(std::countr_one(good));
    if (points.left() < taken) taken = static_cast<std::size_t>(points.left());
    if (taken == 0) return 0;

    // The bytes after each point's start, gathered into lane k for point k.
    const __m512i c1 = _mm512_permutexvar_epi8(place, b1);
    const __m512i c2 = _mm512_permutexvar_epi8(place, b2);
    const __m512i c3 = _mm512_permutexvar_epi8(place, b3);
    const __m512i c4 = _mm512_permutexvar_epi8(place, b4);
    const __m512i c5 = _mm512_permutexvar_epi8(place, b5);
    const __mmask64 u8 = _mm512_cmpeq_epi8_mask(c1, byte(0xcc));
    const __mmask64 u16 = _mm512_cmpeq_epi8_mask(c1, byte(0xcd));
    __m512i column_low = _mm512_mask_blend_epi8(u8, c1, c2);
    column_low = _mm512_mask_blend_epi8(u16, column_low, c3);
    const __m512i column_high = _mm512_maskz_mov_epi8(u16, c2);
    __m512i lead = _mm512_mask_blend_epi8(u8, c2, c3);
    lead = _mm512_mask_blend_epi8(u16, lead, c4);
    __m512i after_lead = _mm512_mask_blend_epi8(u8, c3, c4);
    after_lead = _mm512_mask_blend_epi8(u16, after_lead, c5);
    // A fixint is its lead byte, a uint 8 the byte after it.
    const __m512i value = _mm512_mask_blend_epi8(_mm512_movepi8_mask(lead), lead, after_lead);

    // Interleave into (column, value) pairs of little-endian words: bytes to words first.
    const __m512i to_words = _mm512_loadu_si512(bytes_to_words.data());
    const __m512i columns = _mm512_permutex2var_epi8(column_low, to_words, column_high);
    const __m512i values = _mm512_permutex2var_epi8(value, to_words, _mm512_setzero_si512());
    _mm512_storeu_si512(out, _mm512_permutex2var_epi16(
                                 columns, _mm512_loadu_si512(words_to_pairs<0>.data()), values));
    if (taken > 16) {
        _mm512_storeu_si512(out + 16, _mm512_permutex2var_epi16(
                                          columns, _mm512_loadu_si512(words_to_pairs<16>.data()), values));
    }

    // On to the byte after the last point taken. Mostly that is where the window's last
    // point ends, which `exit` has ready long before the points are checked, so the next
    // window's loads need not wait for that check.
    if (taken == static_cast<std::size_t>(std::popcount(in_window & 0xffff'ffffu))) [[likely]] {
        points.skip(exit, taken);
    } else {
        points.skip(end_of_point(place, following, taken - 1), taken);
    }
    return taken;
}

// What a window holds from its first byte on, as far as rows go on in the usual form: up to
// 32 elements, each a change point in the usual encoding or the head of a row (a fixarray or
// an array 16), placed by the same composed steps as the points of read_point_window.
struct RowWindow {
    // Element k as bytes: a point's column (low and high) and value, or a head's count.
    alignas(64) std::uint8_t low[64];
    alignas(64) std::uint8_t high[64];
    alignas(64) std::uint8_t value[64];
    alignas(64) std::uint8_t end[64];  // the byte after element k
    std::uint32_t heads;               // bit k: element k is a row head
    unsigned usual;                    // the leading elements in the usual form
    unsigned in_window;                // the elements that start in the window

    std::uint16_t count(unsigned k) const noexcept {
        return static_cast<std::uint16_t>(low[k] | high[k] << 8);
    }
    ChangePoint point(unsigned k) const noexcept { return ChangePoint{count(k), value[k]}; }
    // The bytes taken by the first k elements.
    unsigned taken(unsigned k) const noexcept { return k == 0 ? 0 : end[k - 1]; }
};

// Fills `w` from the 64 bytes at `at`, which must be followed by 5 more. A byte 0x92 is read
// as a point when a point in the usual encoding follows from it, else as the head of a row
// of two; the caller checks each element against what the rows call for.
inline void read_row_window(const std::uint8_t* at, RowWindow& w) noexcept {
    const __m512i b0 = _mm512_loadu_si512(at);
    const __m512i b1 = _mm512_loadu_si512(at + 1);
    const __m512i b2 = _mm512_loadu_si512(at + 2);
    const __m512i b3 = _mm512_loadu_si512(at + 3);
    const __m512i b4 = _mm512_loadu_si512(at + 4);
    const __m512i b5 = _mm512_loadu_si512(at + 5);

    const __mmask64 array_of_two = _mm512_cmpeq_epi8_mask(b0, byte(0x92));
    const __mmask64 column_wide = _mm512_movepi8_mask(b1);
    const __mmask64 column_u8 = _mm512_cmpeq_epi8_mask(b1, byte(0xcc));
    const __mmask64 column_u16 = _mm512_cmpeq_epi8_mask(b1, byte(0xcd));
    __m512i value_lead = _mm512_mask_blend_epi8(column_u8, b2, b3);
    value_lead = _mm512_mask_blend_epi8(column_u16, value_lead, b4);
    const __mmask64 value_wide = _mm512_movepi8_mask(value_lead);
    const __mmask64 value_u8 = _mm512_cmpeq_epi8_mask(value_lead, byte(0xcc));
    const __mmask64 point = array_of_two & (~column_wide | column_u8 | column_u16) &
                            (~value_wide | value_u8);
    const __mmask64 fixarray =
        _mm512_cmpeq_epi8_mask(_mm512_and_si512(b0, byte(0xf0)), byte(0x90)) & ~point;
    const __mmask64 array16 = _mm512_cmpeq_epi8_mask(b0, byte(0xdc));
    const __mmask64 usual = point | fixarray | array16;

    const __m512i one = byte(1);
    __m512i length = byte(3);
    length = _mm512_mask_add_epi8(length, column_u8, length, one);
    length = _mm512_mask_add_epi8(length, column_u16, length, byte(2));
    length = _mm512_mask_add_epi8(length, value_wide, length, one);
    length = _mm512_mask_blend_epi8(fixarray, length, one);
    length = _mm512_mask_blend_epi8(array16, length, byte(3));
    const __m512i lane = _mm512_loadu_si512(window_lanes.data());
    const __m512i following = _mm512_add_epi8(lane, length);
    const __m512i beyond = byte(64);

    const __m512i step1 = _mm512_min_epu8(following, beyond);
    const __m512i step2 = _mm512_permutex2var_epi8(step1, step1, beyond);
    const __m512i step4 = _mm512_permutex2var_epi8(step2, step2, beyond);
    const __m512i step8 = _mm512_permutex2var_epi8(step4, step4, beyond);
    const __m512i step16 = _mm512_permutex2var_epi8(step8, step8, beyond);
    __m512i place = _mm512_setzero_si512();
    place = _mm512_mask2_permutex2var_epi8(step1, place, lanes_with_bit(0), beyond);
    place = _mm512_mask2_permutex2var_epi8(step2, place, lanes_with_bit(1), beyond);
    place = _mm512_mask2_permutex2var_epi8(step4, place, lanes_with_bit(2), beyond);
    place = _mm512_mask2_permutex2var_epi8(step8, place, lanes_with_bit(3), beyond);
    place = _mm512_mask2_permutex2var_epi8(step16, place, lanes_with_bit(4), beyond);
    _mm512_store_si512(w.end, _mm512_permutexvar_epi8(place, following));

    const std::uint64_t in_window = _mm512_cmplt_epu8_mask(place, beyond) & 0xffff'ffffu;
    const auto at_places = [&](__mmask64 mask) {
        return _mm512_movepi8_mask(_mm512_permutexvar_epi8(place, _mm512_movm_epi8(mask)));
    };
    const __mmask64 point_at = at_places(point);
    w.in_window = static_cast<unsigned>(std::popcount(in_window));
    w.usual = static_cast<unsigned>(std::countr_one(in_window & at_places(usual)));

    const __m512i c0 = _mm512_permutexvar_epi8(place, b0);
    const __m512i c1 = _mm512_permutexvar_epi8(place, b1);
    const __m512i c2 = _mm512_permutexvar_epi8(place, b2);
    const __m512i c3 = _mm512_permutexvar_epi8(place, b3);
    const __m512i c4 = _mm512_permutexvar_epi8(place, b4);
    const __m512i c5 = _mm512_permutexvar_epi8(place, b5);
    const __mmask64 u8 = _mm512_cmpeq_epi8_mask(c1, byte(0xcc));
    const __mmask64 u16 = _mm512_cmpeq_epi8_mask(c1, byte(0xcd));
    __m512i column_low = _mm512_mask_blend_epi8(u8, c1, c2);
    column_low = _mm512_mask_blend_epi8(u16, column_low, c3);
    __m512i column_high = _mm512_maskz_mov_epi8(u16, c2);
    __m512i lead = _mm512_mask_blend_epi8(u8, c2, c3);
    lead = _mm512_mask_blend_epi8(u16, lead, c4);
    __m512i after_lead = _mm512_mask_blend_epi8(u8, c3, c4);
    after_lead = _mm512_mask_blend_epi8(u16, after_lead, c5);
    const __m512i value = _mm512_mask_blend_epi8(_mm512_movepi8_mask(lead), lead, after_lead);
    // Heads: a fixarray's count is its low four bits, an array 16's the two bytes after it.
    const __mmask64 array16_at = _mm512_cmpeq_epi8_mask(c0, byte(0xdc)) & ~point_at;
    const __mmask64 fixarray_at = ~point_at & ~array16_at;
    column_low = _mm512_mask_blend_epi8(fixarray_at, column_low, _mm512_and_si512(c0, byte(0x0f)));
    column_low = _mm512_mask_blend_epi8(array16_at, column_low, c2);
    column_high = _mm512_mask_blend_epi8(fixarray_at, column_high, _mm512_setzero_si512());
    column_high = _mm512_mask_blend_epi8(array16_at, column_high, c1);
    w.heads = static_cast<std::uint32_t>(~point_at);

    _mm512_store_si512(w.low, column_low);
    _mm512_store_si512(w.high, column_high);
    _mm512_store_si512(w.value, value);
}
