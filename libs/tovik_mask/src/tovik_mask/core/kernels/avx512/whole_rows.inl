// Writing a short row of floats whole, from its points in lanes, with AVX-512. No include
// guard: kernels/avx512.cpp includes this file inside its namespace and target region.
//
// PERF NOTES
// Cell c of a row whose columns rise takes the value of the last point at or before c, or 0
// before the first point. So every cell's value is found at once: a binary search of the
// columns for c, in each byte lane, counts the points up to c, and the count picks the value
// from a table of the row's values. The row then takes one vector store per 16 cells, with no
// branch on where its points lie, where writing it run by run costs a store per point and a
// branch on each run's length.

// Rows of this many points or more are read one point at a time, straight from the bytes
// (the batches' gain is in holding many short rows), and never written whole.
inline constexpr unsigned long_row_points = 16;
// The widest row written whole: its columns fit a byte lane, with 0xff above them all.
inline constexpr std::uint64_t narrow_row_cells = 255;

// The fewest change points of a row of `width` cells that is written whole: 2, in rows of 1
// to narrow_row_cells cells (a row of one point costs less written run by run);
// long_row_points says that no row is.
constexpr unsigned fewest_points_at_once(std::uint64_t width) noexcept {
    return width != 0 && width <= narrow_row_cells ? 2 : long_row_points;
}

// The n points (below 16) of a row written whole, read into lanes by the batched reader
// (model/row_windows_avx512.inl).
struct RowLanes {
    __m512i columns;  // lanes 0 to n - 1: the columns; 0xff after them
    __m512i values;   // lanes 1 to n: the values; lane 0 (before the first point) 0

    // Writes the row of `width` cells at `line` whole (write_row_at_once).
    void write(float* line, std::uint64_t width) const noexcept;
};

// v / 255 for the values v in lanes 0 to 15, each exactly as a division gives it: one step
// that corrects the product with the rounded reciprocal by its residual rounds the quotient
// of every v from 0 to 255 correctly (the tests check all of them). Rounded to nearest
// whatever the thread's rounding mode, as the table of quotients was.
[[gnu::always_inline]] inline __m512 exact_quotients(__m128i values) noexcept {
    constexpr int nearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
    const __m512 v = _mm512_maskz_cvtepi32_ps(0xffff, _mm512_maskz_cvtepu8_epi32(0xffff, values));
    const __m512 reciprocal = _mm512_set1_ps(1.0f / 255.0f);
    const __m512 q = _mm512_maskz_mul_round_ps(0xffff, v, reciprocal, nearest);
    const __m512 residual = _mm512_fnmadd_round_ps(q, _mm512_set1_ps(255.0f), v, nearest);
    return _mm512_fmadd_round_ps(residual, reciprocal, q, nearest);
}

// Byte j of dword d holds 16 j + d: the cells of 64 in the order in which byte j of every
// dword, shifted down, indexes the 16 cells from 16 j on.
alignas(64) inline constexpr std::array<std::uint8_t, 64> cells_by_dword = [] {
    std::array<std::uint8_t, 64> order{};
    for (unsigned d = 0; d < 16; ++d) {
        for (unsigned j = 0; j < 4; ++j) order[4 * d + j] = static_cast<std::uint8_t>(16 * j + d);
    }
    return order;
}();

// Writes `cells` cells (at most 64, and up to 15 past them) of a row from cell `from` on.
[[gnu::always_inline]] inline void write_cells_at_once(float* line, unsigned from, unsigned cells,
                                                       const RowLanes& row, __m512 table) noexcept {
    // Each byte lane: the points at or before its cell, from + cells_by_dword. The column
    // after the last point is 0xff, above every cell, so that the search never counts past
    // the points.
    const __m512i cell = _mm512_add_epi8(_mm512_load_si512(cells_by_dword.data()), byte(from));
    __m512i before = _mm512_setzero_si512();
    for (unsigned step : {8u, 4u, 2u, 1u}) {
        const __m512i probe = _mm512_maskz_permutexvar_epi8(
            ~__mmask64{0}, _mm512_add_epi8(before, byte(step - 1)), row.columns);
        before = _mm512_mask_add_epi8(before, _mm512_cmpge_epu8_mask(cell, probe), before,
                                      byte(step));
    }
    // The table takes the low 4 bits of each dword as its index: byte j of each, shifted
    // down, gives the 16 cells from 16 j on.
    for (unsigned j = 0; 16 * j < cells; ++j) {
        const __m512i count =
            _mm512_maskz_srlv_epi32(0xffff, before, _mm512_set1_epi32(static_cast<int>(8 * j)));
        _mm512_storeu_ps(line + from + 16 * j, _mm512_maskz_permutexvar_ps(0xffff, count, table));
    }
}

// Writes the row of `width` cells (at most 255) at `line` whole, and up to 15 cells past it,
// from its points' columns, rising and below the width, and their values.
[[gnu::always_inline]] inline void write_row_at_once(float* line, std::uint64_t width,
                                                     const RowLanes& row) noexcept {
    const __m512 table = exact_quotients(_mm512_maskz_extracti32x4_epi32(0xf, row.values, 0));
    const auto cells = static_cast<unsigned>(width);
    if (cells <= 64) {
        write_cells_at_once(line, 0, cells, row, table);
        return;
    }
    for (unsigned from = 0; from < cells; from += 64)
        write_cells_at_once(line, from, std::min(cells - from, 64u), row, table);
}

inline void RowLanes::write(float* line, std::uint64_t width) const noexcept {
    write_row_at_once(line, width, *this);
}
