// Reading short rows in the usual form 64 bytes at a time, with AVX-512 (F, BW and VBMI). No
// include guard: mask/expand_rows.hpp includes this file inside the region it compiles for
// AVX-512, where the row writer uses it.
//
// Every byte of a window is classified at once as if an element (a change point, or a row's
// head) started there, which gives the step from each place to the next element's. Composing
// that step with itself (1, 2, 4, 8, 16 elements at a time) gives the places of all the
// elements in the window within a few shuffles, instead of one dependent load per element;
// their contents are then gathered together. A window holds several short rows, whose heads
// and points would otherwise be read one after the other.

// Lane k holds k.
alignas(64) inline constexpr std::array<std::uint8_t, 64> window_lanes = [] {
    std::array<std::uint8_t, 64> order{};
    for (unsigned k = 0; k < 64; ++k) order[k] = static_cast<std::uint8_t>(k);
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

// What a window holds from its first byte on, as far as rows go on in the usual form: up to
// 32 elements, each a change point in the usual encoding or the head of a row (a fixarray or
// an array 16).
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
