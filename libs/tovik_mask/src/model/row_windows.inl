// Reading rows in the usual form 64 bytes at a time, with AVX-512 (F, BW, VBMI and VBMI2). No
// include guard: mask/expand_rows.hpp includes this file inside the region it compiles for
// AVX-512, where the row writer uses it.
//
// A point's place depends on the length of the one before, so read one at a time the places
// form a chain of dependent loads. A window breaks it by guessing and checking. Every byte is
// classified at once as if an element (a change point, or a row's head) started there, which
// gives its length. The guess is that elements start at the bytes that can open one (0x90 to
// 0x9f, 0xdc) and that do not stand one or two bytes behind the lead of a number or of an
// array 16, whose payload they would be. The check is that each guessed element ends where
// the next one starts: the first element is known, so every guessed element up to the first
// pair that disagrees is where reading one at a time would find it. A payload that happens to
// look like a lead makes the check fail early, and the window then holds fewer elements. The
// elements' contents are then gathered into lanes of their own.
//
// Windows need not start at an element: `first` tells where the first one does, so that the
// next window, 64 bytes on, can be read before the elements of this one are known.

inline __m512i byte(unsigned v) noexcept { return _mm512_set1_epi8(static_cast<char>(v)); }

// Lane k holds k.
alignas(64) inline constexpr std::array<std::uint8_t, 64> window_lanes = [] {
    std::array<std::uint8_t, 64> order{};
    for (unsigned k = 0; k < 64; ++k) order[k] = static_cast<std::uint8_t>(k);
    return order;
}();

// Lanes 2k and 2k + 1 take lane `from + k` of two vectors, in this order.
inline constexpr std::array<std::uint8_t, 64> interleaving(unsigned from) {
    std::array<std::uint8_t, 64> order{};
    for (unsigned k = 0; k < 32; ++k) {
        order[2 * k] = static_cast<std::uint8_t>(from + k);
        order[2 * k + 1] = static_cast<std::uint8_t>(64 + from + k);
    }
    return order;
}
alignas(64) inline constexpr std::array<std::uint8_t, 64> lower_half_pairs = interleaving(0);
alignas(64) inline constexpr std::array<std::uint8_t, 64> upper_half_pairs = interleaving(32);

// The elements of a window that rows in the usual form are made of: change points in the
// usual encoding and heads of rows (a fixarray or an array 16).
struct RowWindow {
    alignas(64) std::uint16_t number[64];  // element k: a point's column, or a head's count
    alignas(64) std::uint8_t value[64];    // a point's value
    alignas(64) std::uint8_t end[64];      // the byte after element k, from the window's start
    std::uint64_t heads;                   // bit k: element k is a row head
    unsigned count;                        // the elements read; the lanes after them are not
    // The same lanes as vectors, for rows read whole.
    __m512i column_low;   // lane k: the low byte of number[k]
    __m512i column_high;  // lane k: its high byte
    __m512i values;       // lane k: value[k]

    ChangePoint point(unsigned k) const noexcept { return ChangePoint{number[k], value[k]}; }
};

// Fills `w` from the 64 bytes at `at`, which must be followed by 5 more, from the element that
// starts at byte `first` (below 64) on. Where `limited`, only the bytes before `limit` (at
// most 69) are the input's: the elements that end after it, and those after them, are not
// read. A byte 0x92 is read as a point when a point in the usual encoding follows from it,
// else as the head of a row of two; the caller checks each element against what the rows
// call for.
template <bool limited>
[[gnu::always_inline]] inline void read_row_window(const std::uint8_t* at, unsigned first,
                                                  unsigned limit, RowWindow& w) noexcept {
    const __m512i b0 = _mm512_loadu_si512(at);
    const __m512i b1 = _mm512_loadu_si512(at + 1);
    const __m512i b2 = _mm512_loadu_si512(at + 2);
    const __m512i b3 = _mm512_loadu_si512(at + 3);
    const __m512i b4 = _mm512_loadu_si512(at + 4);
    const __m512i b5 = _mm512_loadu_si512(at + 5);

    // As if a point started at each byte: how its column and value are encoded.
    const __mmask64 column_u8 = _mm512_cmpeq_epi8_mask(b1, byte(0xcc));
    const __mmask64 column_u16 = _mm512_cmpeq_epi8_mask(b1, byte(0xcd));
    const __mmask64 column_fixint = ~_mm512_movepi8_mask(b1);
    __m512i value_lead = _mm512_mask_blend_epi8(column_u8, b2, b3);
    value_lead = _mm512_mask_blend_epi8(column_u16, value_lead, b4);
    __m512i after_lead = _mm512_mask_blend_epi8(column_u8, b3, b4);
    after_lead = _mm512_mask_blend_epi8(column_u16, after_lead, b5);
    const __mmask64 value_fixint = ~_mm512_movepi8_mask(value_lead);
    const __mmask64 value_u8 = _mm512_cmpeq_epi8_mask(value_lead, byte(0xcc));
    const __mmask64 point = _mm512_cmpeq_epi8_mask(b0, byte(0x92)) &
                            (column_fixint | column_u8 | column_u16) & (value_fixint | value_u8);
    const __mmask64 fixarray =
        _mm512_cmpeq_epi8_mask(_mm512_and_si512(b0, byte(0xf0)), byte(0x90)) & ~point;
    const __mmask64 array16 = _mm512_cmpeq_epi8_mask(b0, byte(0xdc));

    // The guess: bytes that open an element in the usual form, but not those one byte behind a
    // uint 8, uint 16 or array 16 lead, nor two behind one of the latter two; none before
    // the first element, which is known.
    const __mmask64 lead_u8 = _mm512_cmpeq_epi8_mask(b0, byte(0xcc));
    const __mmask64 lead_wide = _mm512_cmpeq_epi8_mask(b0, byte(0xcd)) | array16;
    const std::uint64_t payload = (lead_u8 | lead_wide) << 1 | lead_wide << 2;
    const std::uint64_t usual = point | fixarray | array16;
    const std::uint64_t first_bit = std::uint64_t{1} << first;
    const std::uint64_t starts = usual & ((~payload & (~std::uint64_t{0} << first)) | first_bit);

    // The contents, as if an element started at each byte, then gathered.
    __m512i column_low = _mm512_mask_blend_epi8(column_u8, b1, b2);
    column_low = _mm512_mask_blend_epi8(column_u16, column_low, b3);
    __m512i column_high = _mm512_maskz_mov_epi8(column_u16, b2);
    column_low = _mm512_mask_blend_epi8(fixarray, column_low, _mm512_and_si512(b0, byte(0x0f)));
    column_low = _mm512_mask_blend_epi8(array16, column_low, b2);
    column_high = _mm512_mask_blend_epi8(fixarray, column_high, _mm512_setzero_si512());
    column_high = _mm512_mask_blend_epi8(array16, column_high, b1);
    const __m512i value = _mm512_mask_blend_epi8(value_fixint, after_lead, value_lead);
    __m512i length = byte(3);
    length = _mm512_mask_add_epi8(length, column_u8, length, byte(1));
    length = _mm512_mask_add_epi8(length, column_u16, length, byte(2));
    length = _mm512_mask_add_epi8(length, ~value_fixint, length, byte(1));
    length = _mm512_mask_blend_epi8(fixarray, length, byte(1));
    length = _mm512_mask_blend_epi8(array16, length, byte(3));

    // Element k of the guess is where reading one at a time would find it if element k - 1 is
    // and ends where element k starts.
    const __m512i lane = _mm512_load_si512(window_lanes.data());
    const __m512i ends = _mm512_maskz_compress_epi8(starts, _mm512_add_epi8(lane, length));
    const __m512i next_starts = _mm512_maskz_compress_epi8(starts & ~first_bit, lane);
    const unsigned guessed = static_cast<unsigned>(std::popcount(starts));
    // Pairs 0 to guessed - 2: element k's end and element k + 1's start.
    const std::uint64_t pairs = guessed <= 1 ? 0 : ~std::uint64_t{0} >> (65 - guessed);
    const std::uint64_t disagree = _mm512_cmpneq_epi8_mask(ends, next_starts) & pairs;
    const unsigned agreeing =
        (starts & first_bit) == 0 ? 0
        : disagree == 0           ? guessed
                                  : static_cast<unsigned>(std::countr_zero(disagree)) + 1;
    if constexpr (limited) {
        const std::uint64_t beyond = _mm512_cmpgt_epu8_mask(ends, byte(limit));
        w.count = std::min(agreeing, static_cast<unsigned>(std::countr_zero(beyond)));
    } else {
        w.count = agreeing;
    }
    _mm512_store_si512(w.end, ends);

    const __m512i low = _mm512_maskz_compress_epi8(starts, column_low);
    const __m512i high = _mm512_maskz_compress_epi8(starts, column_high);
    const __m512i lower = _mm512_load_si512(lower_half_pairs.data());
    const __m512i upper = _mm512_load_si512(upper_half_pairs.data());
    _mm512_store_si512(w.number, _mm512_permutex2var_epi8(low, lower, high));
    _mm512_store_si512(w.number + 32, _mm512_permutex2var_epi8(low, upper, high));
    const __m512i values = _mm512_maskz_compress_epi8(starts, value);
    _mm512_store_si512(w.value, values);
    w.column_low = low;
    w.column_high = high;
    w.values = values;
    w.heads = _pext_u64(fixarray | array16, starts);
}
