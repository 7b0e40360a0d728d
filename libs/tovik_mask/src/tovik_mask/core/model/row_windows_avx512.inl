// Reading rows in the usual form 64 bytes at a time, with AVX-512 (F, BW, VBMI and VBMI2):
// the batched reader, which hands rows to a sink as the row-by-row reader does, and the
// point checker. No include guard: kernels/avx512.cpp includes this file inside its namespace
// and target region, after the row writer, and hands its readers to the decoder.
//
// PERF NOTES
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
// next window, 64 bytes on, can be read before the elements of this one are known. Nor do the
// guess and its check wait for it: only which of the agreeing elements are this window's, and
// where the next window's first one starts, wait for the window before.
//
// The windows' elements go to a batch, a lane each, and rows are taken from there: a row's
// points then lie side by side whichever windows they came in.

// A window reads 64 bytes, and an element that starts in its last byte reaches window_reach
// bytes from its start: a point in the usual encoding is at most 6 bytes long.
inline constexpr unsigned window_bytes = 64;
inline constexpr unsigned window_reach = window_bytes + 5;

// The bytes the window reader compares with and adds, each in every lane. They are made once
// for many windows and hidden from the compiler, which would otherwise make each anew in
// every window: a shuffle apiece, on the port that the window's compares and compresses
// keep busy.
struct WindowBytes {
    __m512i u8_lead = opaque(0xcc);
    __m512i u16_lead = opaque(0xcd);
    __m512i pair = opaque(0x92);
    __m512i high_nibble = opaque(0xf0);
    __m512i fixarray = opaque(0x90);
    __m512i array16 = opaque(0xdc);
    __m512i low_nibble = opaque(0x0f);
    __m512i one = opaque(1);
    __m512i two = opaque(2);
    __m512i three = opaque(3);

    WindowBytes() noexcept {}  // defined here, where the vector instructions are enabled

    static __m512i opaque(unsigned v) noexcept {
        __m512i splat = byte(v);
        asm("" : "+v"(splat));
        return splat;
    }
};

// Lane k holds k.
alignas(64) inline constexpr std::array<std::uint8_t, 64> window_lanes = [] {
    std::array<std::uint8_t, 64> order{};
    for (unsigned k = 0; k < 64; ++k) order[k] = static_cast<std::uint8_t>(k);
    return order;
}();

// The 64 bytes at `at` and the five after them: bytes[j] lane i is the byte at i + j.
struct WindowLoads {
    __m512i bytes[6];

    explicit WindowLoads(const std::uint8_t* at) noexcept {
        for (unsigned j = 0; j < 6; ++j) bytes[j] = _mm512_loadu_si512(at + j);
    }
};

// Each byte of a window read as the start of a change point in the usual encoding: whether
// one starts there, its length, its column's low and high byte, and its value. Where
// `narrow`, columns come only as positive fixints and uint 8s.
struct PointLanes {
    __mmask64 point;
    __m512i length;
    __m512i column_low;
    __m512i column_high;
    __m512i value;
};

template <bool narrow>
[[gnu::always_inline]] inline PointLanes point_lanes(const WindowLoads& in,
                                                     const WindowBytes& k) noexcept {
    const __m512i* const b = in.bytes;
    const __mmask64 column_u8 = _mm512_cmpeq_epi8_mask(b[1], k.u8_lead);
    const __mmask64 column_u16 = narrow ? 0 : _mm512_cmpeq_epi8_mask(b[1], k.u16_lead);
    const __mmask64 column_fixint = ~_mm512_movepi8_mask(b[1]);
    __m512i value_lead = _mm512_mask_blend_epi8(column_u8, b[2], b[3]);
    value_lead = _mm512_mask_blend_epi8(column_u16, value_lead, b[4]);
    __m512i after_lead = _mm512_mask_blend_epi8(column_u8, b[3], b[4]);
    after_lead = _mm512_mask_blend_epi8(column_u16, after_lead, b[5]);
    const __mmask64 value_fixint = ~_mm512_movepi8_mask(value_lead);
    const __mmask64 value_u8 = _mm512_cmpeq_epi8_mask(value_lead, k.u8_lead);

    PointLanes p;
    p.point = _mm512_cmpeq_epi8_mask(b[0], k.pair) & (column_fixint | column_u8 | column_u16) &
              (value_fixint | value_u8);
    p.length = k.three;
    p.length = _mm512_mask_add_epi8(p.length, column_u8, p.length, k.one);
    p.length = _mm512_mask_add_epi8(p.length, column_u16, p.length, k.two);
    p.length = _mm512_mask_add_epi8(p.length, ~value_fixint, p.length, k.one);
    p.column_low = _mm512_mask_blend_epi8(column_u8, b[1], b[2]);
    p.column_low = _mm512_mask_blend_epi8(column_u16, p.column_low, b[3]);
    p.column_high = _mm512_maskz_mov_epi8(column_u16, b[2]);
    p.value = _mm512_mask_blend_epi8(value_fixint, after_lead, value_lead);
    return p;
}

// Element k of a guess (`starts`, a bit per byte) is where reading one at a time would find
// it if element k - 1 is and ends where element k starts (`end_at`, lane i: where an element
// starting at byte i ends). The elements from a known one on agree up to the first that
// disagrees, which is the last read: reading one at a time finds it too. In lanes: lanes past
// the last guessed element compare 0 with 0, and the last itself always disagrees, with the 0
// after the last start. The bits of the starts that disagree.
[[gnu::always_inline]] inline std::uint64_t disagreeing(std::uint64_t starts,
                                                        __m512i end_at) noexcept {
    const __m512i lane = _mm512_load_si512(window_lanes.data());
    const __m512i ends = _mm512_maskz_compress_epi8(starts, end_at);
    const __m512i next_starts = _mm512_maskz_compress_epi8(starts & (starts - 1), lane);
    return _pdep_u64(_mm512_cmpneq_epi8_mask(ends, next_starts), starts);
}

// The elements of a window that rows in the usual form are made of: change points in the
// usual encoding and heads of rows (a fixarray or an array 16).
struct RowWindow {
    alignas(64) std::uint8_t end_at[64];  // byte i: where an element starting there would end
    std::uint64_t starts;  // bit i: element k starts at byte i, where i is the k-th bit set
    std::uint64_t heads;   // bit k: element k is a row head
    unsigned count;        // the elements read
    unsigned next;         // the byte after the last, from the window's start
    // Lane k: the low byte of element k's number (a point's column, or a head's count), its
    // high byte, and a point's value.
    __m512i low;
    __m512i high;
    __m512i values;
};

// Fills `w` from the 64 bytes at `at`, which must be followed by window_reach - window_bytes
// more, with the elements that start at byte `first` (below 64) and after it. Where `limited`,
// only the bytes before `limit` (at most window_reach) are the input's: the elements that end
// after it, and those after them, are not read. A byte 0x92 is read as a point when a point in
// the usual encoding follows from it, else as the head of a row of two; the caller checks each
// element against what the rows call for. Where `narrow`, for rows of at most narrow_row_cells
// cells, columns come only as positive fixints and uint 8s, and heads only as fixarrays: a
// uint 16 column could only lie outside the row, and a row of long_row_points or more is read
// one at a time anyway. The reader then has less to tell apart, and payloads that look like the leads
// it no longer knows no longer end windows early.
template <bool limited, bool narrow>
[[gnu::always_inline]] inline void read_row_window(const std::uint8_t* at, unsigned first,
                                                  unsigned limit, const WindowBytes& k,
                                                  RowWindow& w) noexcept {
    const WindowLoads in{at};
    const __m512i b0 = in.bytes[0];
    const __m512i b1 = in.bytes[1];
    const __m512i b2 = in.bytes[2];

    // As if an element started at each byte: a point, or a row's head.
    const PointLanes p = point_lanes<narrow>(in, k);
    const __mmask64 fixarray =
        _mm512_cmpeq_epi8_mask(_mm512_and_si512(b0, k.high_nibble), k.fixarray) & ~p.point;
    const __mmask64 array16 = narrow ? 0 : _mm512_cmpeq_epi8_mask(b0, k.array16);

    // The guess: bytes that open an element in the usual form, but not those one byte behind a
    // uint 8, uint 16 or array 16 lead, nor two behind one of the latter two.
    const __mmask64 lead_u8 = _mm512_cmpeq_epi8_mask(b0, k.u8_lead);
    const __mmask64 lead_wide =
        narrow ? 0 : _mm512_cmpeq_epi8_mask(b0, k.u16_lead) | array16;
    const std::uint64_t payload = (lead_u8 | lead_wide) << 1 | lead_wide << 2;
    const std::uint64_t usual = p.point | fixarray | array16;
    const std::uint64_t first_bit = std::uint64_t{1} << first;
    std::uint64_t starts = usual & ~payload;
    // Where a byte before the first element looks like a lead whose payload it would be, the
    // guess waits for `first` after all, and drops the bytes before it.
    if ((starts & first_bit) == 0 && (usual & first_bit) != 0)
        starts = (starts & (~std::uint64_t{0} << first)) | first_bit;

    __m512i length = _mm512_mask_blend_epi8(fixarray, p.length, k.one);
    length = _mm512_mask_blend_epi8(array16, length, k.three);

    // Which guessed elements agree with the one before; none of this waits for `first`.
    const __m512i end_at = _mm512_add_epi8(_mm512_load_si512(window_lanes.data()), length);
    _mm512_store_si512(w.end_at, end_at);
    const std::uint64_t disagree = disagreeing(starts, end_at);

    // Only this waits for `first`: a short chain from one window to the next.
    const auto below = [](unsigned byte_at) {  // the bytes before byte_at (up to 64)
        return _bzhi_u64(~std::uint64_t{0}, byte_at);
    };
    const std::uint64_t read = starts & (~std::uint64_t{0} << first);
    // The last element read, where one starts at `first`.
    unsigned last = std::min(static_cast<unsigned>(std::countr_zero(disagree & read)), 63u);
    std::uint64_t taken = read & below(last + 1);
    if constexpr (limited) {
        // Elements that end past the limit are not read, nor those after them.
        const std::uint64_t beyond = read & _mm512_cmpgt_epu8_mask(end_at, byte(limit));
        taken &= below(static_cast<unsigned>(std::countr_zero(beyond)));
        last = 63 - static_cast<unsigned>(std::countl_zero(taken | 1));
    }
    if ((taken & first_bit) == 0) taken = 0;  // no element in the usual form at `first`
    w.count = static_cast<unsigned>(std::popcount(taken));
    w.next = taken == 0 ? first : w.end_at[last];
    w.starts = taken;

    // The contents of the elements read, gathered into lanes from lane 0 on.
    __m512i column_low =
        _mm512_mask_blend_epi8(fixarray, p.column_low, _mm512_and_si512(b0, k.low_nibble));
    column_low = _mm512_mask_blend_epi8(array16, column_low, b2);
    __m512i column_high = _mm512_mask_blend_epi8(fixarray, p.column_high, _mm512_setzero_si512());
    column_high = _mm512_mask_blend_epi8(array16, column_high, b1);
    w.low = _mm512_maskz_compress_epi8(taken, column_low);
    w.high = narrow ? _mm512_setzero_si512() : _mm512_maskz_compress_epi8(taken, column_high);
    w.values = _mm512_maskz_compress_epi8(taken, p.value);
    w.heads = _pext_u64(fixarray | array16, taken);
}

// Bytes 2k and 2k + 1: lane k of a first and of a second vector (a permute of the two that
// makes 16-bit lanes of low and high bytes).
alignas(64) inline constexpr std::array<std::uint8_t, 64> byte_pairs = [] {
    std::array<std::uint8_t, 64> order{};
    for (unsigned k = 0; k < 32; ++k) {
        order[2 * k] = static_cast<std::uint8_t>(k);
        order[2 * k + 1] = static_cast<std::uint8_t>(64 + k);
    }
    return order;
}();

// The columns of the change points in the usual encoding that follow one another from the
// start of a window on, for rows whose points are only checked: within a row every element
// is a point, so this is the guess and the check of read_row_window without heads, without
// `first` and without values.
struct PointWindow {
    __m512i columns;       // lane k (of 32; a window holds 22 at most): point k's column
    std::uint64_t starts;  // bit i: a point read starts at byte i
    unsigned count;        // the points read: 0 when none starts at byte 0
    unsigned end;          // the byte after the last

    // The bytes that the first n points (n at most count) fill.
    unsigned length_of(unsigned n) const noexcept {
        if (n == count) return end;
        return static_cast<unsigned>(std::countr_zero(_pdep_u64(std::uint64_t{1} << n, starts)));
    }
};

// Fills `w` from the 64 bytes at `at`, which must be followed by window_reach - window_bytes more of
// the input's.
[[gnu::always_inline]] inline void read_point_window(const std::uint8_t* at, const WindowBytes& k,
                                                    PointWindow& w) noexcept {
    const WindowLoads in{at};
    const PointLanes p = point_lanes<false>(in, k);

    // The guess: bytes 0x92 that open a point in the usual encoding, but not those one byte
    // behind a uint 8 or uint 16 lead, nor two behind the latter. Byte 0 is known to start one.
    const std::uint64_t lead_u8 = _mm512_cmpeq_epi8_mask(in.bytes[0], k.u8_lead);
    const std::uint64_t lead_u16 = _mm512_cmpeq_epi8_mask(in.bytes[0], k.u16_lead);
    const std::uint64_t starts = p.point & ~((lead_u8 | lead_u16) << 1 | lead_u16 << 2);

    // The points up to the first whose end is not the next one's start.
    alignas(64) std::uint8_t end_at[64];
    const __m512i ends_here = _mm512_add_epi8(_mm512_load_si512(window_lanes.data()), p.length);
    _mm512_store_si512(end_at, ends_here);
    const std::uint64_t disagree = disagreeing(starts, ends_here);
    const unsigned last = std::min(static_cast<unsigned>(std::countr_zero(disagree)), 63u);
    const std::uint64_t taken =
        (starts & 1) == 0 ? 0 : starts & _bzhi_u64(~std::uint64_t{0}, last + 1);
    w.starts = taken;
    w.count = static_cast<unsigned>(std::popcount(taken));
    w.end = taken == 0 ? 0 : end_at[last];

    // The points' columns, gathered into 16-bit lanes from lane 0 on.
    w.columns = _mm512_permutex2var_epi8(_mm512_maskz_compress_epi8(taken, p.column_low),
                                         _mm512_load_si512(byte_pairs.data()),
                                         _mm512_maskz_compress_epi8(taken, p.column_high));
}

// Hands the points `points` yields to use(window, n), the n points at the start of each
// window (read_point_window), while window_reach bytes or more are left; stops where a window starts
// with no point in the usual encoding, and answers false as soon as use does. The points
// near the input's end are left to be read one at a time.
template <class Use>
[[gnu::always_inline]] inline bool use_point_windows(detail::UsualPoints& points,
                                                    Use&& use) noexcept {
    const WindowBytes bytes;
    PointWindow window;
    while (points.left() != 0 && points.bytes_left() >= window_reach) {
        read_point_window(points.at(), bytes, window);
        const auto n = static_cast<unsigned>(std::min<std::uint64_t>(window.count, points.left()));
        if (n == 0) break;
        points.took(window.length_of(n), n);
        if (!use(window, n)) return false;
    }
    return true;
}

// Elements read window after window from a row's head on, ahead of the rows made of them.
struct ElementBatch {
    static constexpr unsigned most_windows = 16;
    static constexpr unsigned capacity = 64 * most_windows;  // elements
    static constexpr unsigned margin = 64;  // lanes after the last element

    static constexpr std::uint8_t head_mark = 1;
    static constexpr std::uint8_t outside_mark = 2;  // a point not below the width, if checked

    // Element e: the low and high byte of its number, a point's value, and its marks.
    alignas(64) std::uint8_t low[capacity + margin];
    alignas(64) std::uint8_t high[capacity + margin];
    alignas(64) std::uint8_t value[capacity + margin];
    alignas(64) std::uint8_t mark[capacity + margin];
    alignas(64) std::uint8_t tail[192];  // the input's last bytes, followed by zeros
    // Each window: its start, where its elements start (a bit per byte), and the first of them.
    const std::uint8_t* window_at[most_windows];
    std::uint64_t window_starts[most_windows];
    unsigned window_first[most_windows];
    unsigned windows;
    unsigned count;           // the elements read
    const std::uint8_t* end;  // the byte after the last
    // Whether the elements end here: at the input's end, before bytes that are not an element
    // in the usual form, or after the last of the rows. Else the batch was full.
    bool ended;

    bool is_head(unsigned e) const noexcept { return (mark[e] & head_mark) != 0; }
    std::uint16_t number(unsigned e) const noexcept {
        return static_cast<std::uint16_t>(low[e] | high[e] << 8);
    }
    ChangePoint point(unsigned e) const noexcept { return ChangePoint{number(e), value[e]}; }
    // The marks of the n elements (at most 16) from e on, which were read, one over the
    // other: byte k holds those of elements e + k and e + 8 + k.
    std::uint64_t marks_among(unsigned e, unsigned n) const noexcept {
        std::uint64_t low_marks = 0;
        std::uint64_t high_marks = 0;
        std::memcpy(&low_marks, mark + e, 8);
        std::memcpy(&high_marks, mark + e + 8, 8);
        return _bzhi_u64(low_marks, 8 * n) | (n > 8 ? _bzhi_u64(high_marks, 8 * (n - 8)) : 0);
    }
    // Where element e starts, up to count (the byte after the last).
    const std::uint8_t* start_of(unsigned e) const noexcept {
        if (e == count) return end;
        unsigned w = windows - 1;
        while (window_first[w] > e) --w;
        const unsigned lane = e - window_first[w];
        return window_at[w] +
               std::countr_zero(_pdep_u64(std::uint64_t{1} << lane, window_starts[w]));
    }
};

// Copies the last `n` bytes, fewer than window_reach, to the start of `tail` (192 bytes), and zeros
// after them: a window may then start anywhere up to them.
inline void copy_tail(const std::uint8_t* at, std::size_t n, std::uint8_t* tail) noexcept {
    const __mmask64 low = n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
    const __mmask64 high = n <= 64 ? 0 : (__mmask64{1} << (n - 64)) - 1;
    _mm512_store_si512(tail, _mm512_maskz_loadu_epi8(low, at));
    _mm512_store_si512(tail + 64, _mm512_maskz_loadu_epi8(high, at + 64));
    _mm512_store_si512(tail + 128, _mm512_setzero_si512());
}

// read_elements (below), with rows read as `narrow` (read_row_window) or not.
template <bool narrow>
inline void read_elements(const std::uint8_t* at, const std::uint8_t* end, std::uint64_t rows,
                          unsigned width, ElementBatch& b) noexcept {
    const WindowBytes bytes;
    const __m512i outside_mark = WindowBytes::opaque(ElementBatch::outside_mark);
    const __m512i head_mark = WindowBytes::opaque(ElementBatch::head_mark);
    const __m512i width_bytes = WindowBytes::opaque(width);
    const std::uint8_t* tail_start = nullptr;
    unsigned first = 0;
    unsigned count = 0;
    std::uint64_t heads = 0;
    unsigned w = 0;
    b.ended = true;
    for (;; ++w) {
        if (w == ElementBatch::most_windows) {
            b.ended = false;
            break;
        }
        const std::size_t available = static_cast<std::size_t>(end - at);
        RowWindow window;
        if (available >= window_reach) {
            read_row_window<false, narrow>(at, first, window_reach, bytes, window);
        } else {
            if (tail_start == nullptr) {
                if (available == 0) break;
                copy_tail(at, available, b.tail);
                tail_start = at;
            }
            read_row_window<true, narrow>(b.tail + (at - tail_start), first,
                                  static_cast<unsigned>(available), bytes, window);
        }
        if (window.count == 0) break;

        // Lane k is element count + k. The lanes past the window's elements are written too,
        // and written over by the next window's.
        const std::size_t to = count;
        _mm512_storeu_si512(b.low + to, window.low);
        _mm512_storeu_si512(b.high + to, window.high);
        _mm512_storeu_si512(b.value + to, window.values);
        __m512i marks = _mm512_setzero_si512();
        if constexpr (narrow) {
            const __mmask64 outside = _mm512_cmpge_epu8_mask(window.low, width_bytes);
            marks = _mm512_maskz_mov_epi8(outside, outside_mark);
        }
        marks = _mm512_mask_mov_epi8(marks, window.heads, head_mark);
        _mm512_storeu_si512(b.mark + to, marks);
        b.window_at[w] = at;
        b.window_starts[w] = window.starts;
        b.window_first[w] = count;
        count += window.count;

        heads += static_cast<unsigned>(std::popcount(window.heads));
        const unsigned next = window.next;
        if (next >= 64) {
            at += 64;
            first = next - 64;
        } else {
            at += next;
            first = 0;
        }
        if (heads > rows) {  // the rows end among these elements
            ++w;
            break;
        }
    }
    b.windows = w;
    b.count = count;
    b.end = at + first;
}

// Reads the elements from the row head at `at` on into `b`, window after window, until the
// batch is full, the input ends at `end`, a window does not start with an element in the usual
// form, or more heads were read than the `rows` still due. Where `width` is not 0 (it is then
// at most narrow_row_cells), the elements are read as `narrow` rows and points whose column is
// not below it are marked.
inline void read_elements(const std::uint8_t* at, const std::uint8_t* end, std::uint64_t rows,
                          unsigned width, ElementBatch& b) noexcept {
    if (width != 0) {
        read_elements<true>(at, end, rows, width, b);
    } else {
        read_elements<false>(at, end, rows, width, b);
    }
}

// The n points (below 16) of the row whose head is element e of the batch, as
// write_row_at_once takes them.
[[gnu::always_inline]] inline RowLanes row_lanes(const ElementBatch& b, unsigned e,
                                                 unsigned n) noexcept {
    const __mmask64 taken = (__mmask64{1} << n) - 1;
    return RowLanes{_mm512_mask_loadu_epi8(byte(0xff), taken, b.low + e + 1),
                    _mm512_maskz_loadu_epi8(taken << 1, b.value + e)};
}

// Whether the n points (below 16) of the row whose head is element e, read with marks for
// a width, may be written whole: all of them points inside the width, with rising columns.
[[gnu::always_inline]] inline bool row_at_once(const ElementBatch& b, unsigned e, unsigned n,
                                               const RowLanes& row) noexcept {
    // Each column below the next; the last below 0xff, as every column inside the width is.
    const __mmask64 taken = (__mmask64{1} << n) - 1;
    const __m512i next = _mm512_mask_loadu_epi8(byte(0xff), taken >> 1, b.low + e + 2);
    return b.marks_among(e + 1, n) == 0 && _mm512_cmplt_epu8_mask(row.columns, next) == taken;
}

// Hands rows to `sink` from elements read ahead a batch at a time (read_elements), with local
// copies of the state, for as long as the elements are what the rows call for: a head when a
// row is due, points while one is open. Rows of floats of fewest_points_at_once points or
// more are handed over whole where their points allow it. What remains is read one at a time.
template <class Sink>
void read_row_batches(detail::UsualRows& all_rows, Sink& all_sink) noexcept {
    // The decoder hands rows over from a row's head on, so none is open yet.
    if (all_rows.open() || !all_sink.writing()) return;
    // Local copies throughout: the loop's state stays in registers.
    Sink sink = all_sink;
    std::uint64_t rows_left = all_rows.rows_left();
    std::uint64_t left = 0;  // the points still due of a row left open
    const unsigned fewest_whole =
        Sink::writes_quotients ? fewest_points_at_once(sink.width()) : long_row_points;
    // Rows written whole are at most narrow_row_cells wide, and their points are checked
    // against the width as they are read.
    const unsigned marked_width =
        fewest_whole < long_row_points ? static_cast<unsigned>(sink.width()) : 0;
    const std::uint8_t* const input_end = all_rows.at() + all_rows.available_from(all_rows.at());
    ElementBatch batch;
    const std::uint8_t* start = all_rows.at();  // a row's head, where the batch starts
    for (;;) {
        read_elements(start, input_end, rows_left, marked_width, batch);
        const unsigned count = batch.count;
        unsigned e = 0;
        // Whether the next batch starts at element e, the head of a row this one does not
        // hold whole.
        bool again = false;
        for (;;) {
            if (e == count) {
                again = !batch.ended;
                break;
            }
            if (rows_left == 0 || !batch.is_head(e)) break;  // no row is due
            const unsigned points = batch.number(e);
            // Long rows are read faster one point at a time, straight from the bytes: the
            // batches' gain is in holding many short rows.
            if (points >= long_row_points) break;
            if (e + points >= count) {
                again = !batch.ended && e != 0;
                break;
            }
            if (points == 0) {
                // A run of empty rows at once: rows not reached, that much inside the grid.
                unsigned run = 1;
                while (e + run < count && run < rows_left && batch.is_head(e + run) &&
                       batch.number(e + run) == 0)
                    ++run;
                const std::uint64_t fit = sink.empty_rows(run);
                rows_left -= fit;
                e += static_cast<unsigned>(fit);
                if (fit == run) continue;
            }
            --rows_left;
            if (points >= fewest_whole) {
                const RowLanes lanes = row_lanes(batch, e, points);
                // A row outside the grid is refused by begin_row below.
                if (row_at_once(batch, e, points, lanes) && sink.write_whole_row(lanes)) {
                    e += points + 1;
                    continue;
                }
            }
            if (!sink.begin_row(points)) {
                left = points;
                ++e;  // the head that failed was taken
                break;
            }
            // One point at a time, up to one that is not what the row calls for.
            unsigned k = 1;
            bool inside = true;
            for (; k <= points; ++k) {
                if (batch.is_head(e + k)) break;
                if (!sink.add_point(batch.point(e + k))) {
                    inside = false;
                    break;
                }
            }
            if (k <= points) {
                if (!inside) ++k;  // the point that failed was taken
                left = points - (k - 1);
                e += k;
                break;
            }
            sink.end_row();
            e += points + 1;
        }
        start = batch.start_of(e);
        if (!again) break;
    }
    all_rows.skip_to(start);
    all_rows.went_on(rows_left, left);
    all_sink = sink;
}

// The readers that take many elements at once, for the decoder (see detail::OneAtATime).
struct WindowsAhead : detail::OneAtATime {
    static bool check_columns(detail::UsualPoints& points, std::uint64_t width) noexcept {
        if (width == 0) return true;  // the first point is outside: left to the one-at-a-time check
        const __m512i last =
            _mm512_set1_epi16(static_cast<short>(std::min<std::uint64_t>(width, 65536) - 1));
        return use_point_windows(points, [&](const PointWindow& window, unsigned n) {
            return (_mm512_cmpgt_epu16_mask(window.columns, last) & _bzhi_u32(~0u, n)) == 0;
        });
    }
    static void skip_points(detail::UsualPoints& points) noexcept {
        use_point_windows(points, [](const PointWindow&, unsigned) { return true; });
    }
    template <class Sink>
    static void read_rows(detail::UsualRows& rows, Sink& sink) noexcept {
        if constexpr (requires { sink.writing(); }) read_row_batches(rows, sink);
    }
};
