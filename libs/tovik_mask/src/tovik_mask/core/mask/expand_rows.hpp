#pragma once
// Expansion of change-point rows into a zero-filled row-major buffer of cells, shared by the
// byte grid and the float output so that both follow one rule, failures included; also
// straight from the decoder, with no model between. Runs are filled with the widest vector
// stores the processor has, and with AVX-512 short rows in the usual form are read 64 bytes
// at a time into batches of elements, and short rows of floats with several points written
// whole (common/vector_isa.hpp): the writer is compiled once per set of instructions and chosen at
// run time.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "tovik_mask/core/common/vector_isa.hpp"
#include "tovik_mask/core/mask/grid.hpp"
#include "tovik_mask/core/model/decoder.hpp"
#include "tovik_mask/core/model/mask_model.hpp"

namespace tovik_mask {

enum class DecodeInto { filled, undecodable, out_of_bounds };

namespace isa_baseline {
#define TOVIK_VECTOR_ISA 0
#include "tovik_mask/core/mask/row_writer.inl"
#undef TOVIK_VECTOR_ISA
}  // namespace isa_baseline

#if defined(__x86_64__)

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace isa_avx2 {
#define TOVIK_VECTOR_ISA 1
#include "tovik_mask/core/mask/row_writer.inl"
#undef TOVIK_VECTOR_ISA
}  // namespace isa_avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#if defined(__clang__)
#pragma clang attribute push( \
    __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi,bmi2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi,bmi2")
#endif
namespace isa_avx512 {
#define TOVIK_VECTOR_ISA 2
#include "tovik_mask/core/model/row_windows.inl"
#include "tovik_mask/core/mask/rows_at_once.inl"
#include "tovik_mask/core/mask/row_writer.inl"
#undef TOVIK_VECTOR_ISA
}  // namespace isa_avx512
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif  // __x86_64__

// Calls use(writer) with the row writer for `isa`, whose functions take it first.
template <class Use>
decltype(auto) with_row_writer(VectorIsa isa, Use use) {
    switch (isa) {
#if defined(__x86_64__)
        case VectorIsa::avx512: return use(isa_avx512::Writer{});
        case VectorIsa::avx2: return use(isa_avx2::Writer{});
#endif
        default: return use(isa_baseline::Writer{});
    }
}

// Expands every row of the model into `cells` (height x width cells holding what `prefill`
// says, room for run_block more); a row or column outside the grid is the index failure.
template <class Cell, class CellOf>
void expand_rows(const MaskModel& model, std::uint64_t width, std::uint64_t height, Cell* cells,
                 CellOf cell_of, Prefill prefill = Prefill::zeros,
                 VectorIsa isa = active_vector_isa()) {
    with_row_writer(isa, [&](auto writer) {
        expand_rows(writer, model, width, height, cells, cell_of, prefill);
    });
}

// Decodes `input` into `cells` (height x width cells holding what `prefill` says, room for
// run_block more). The outcome is that of decoding first and expanding afterwards: bytes that
// do not decode are refused even when a row read before the refusal lay outside the grid.
template <class Cell, class CellOf>
DecodeInto decode_into(std::span<const std::byte> input, Cell* cells, std::uint64_t width,
                       std::uint64_t height, CellOf cell_of, Prefill prefill = Prefill::zeros,
                       VectorIsa isa = active_vector_isa()) {
    return with_row_writer(isa, [&](auto writer) {
        return decode_into(writer, input, cells, width, height, cell_of, prefill);
    });
}

// Decodes `input` row by row into `line` (width cells, room for run_block more), handing each
// row that `rows.wanted(i)` asks for to `rows.take(i)` as soon as it is complete; the outcome
// is decode_into's on a height x width grid.
template <class Cell, class CellOf, class Rows>
DecodeInto decode_rows_into_line(std::span<const std::byte> input, Cell* line, std::uint64_t width,
                                 std::uint64_t height, CellOf cell_of, Rows& rows,
                                 VectorIsa isa = active_vector_isa()) {
    return with_row_writer(isa, [&](auto writer) {
        return decode_rows_into_line(writer, input, line, width, height, cell_of, rows);
    });
}

// The same, with each row expanded straight into its resized form: source cell c becomes
// the cells [to[c], to[c + 1]) of `line` (to[width] cells, room for run_block more).
template <class Cell, class CellOf, class Rows>
DecodeInto decode_rows_resized(std::span<const std::byte> input, Cell* line, std::uint64_t width,
                               std::uint64_t height, const std::uint32_t* to, CellOf cell_of,
                               Rows& rows, VectorIsa isa = active_vector_isa()) {
    return with_row_writer(isa, [&](auto writer) {
        return decode_rows_resized(writer, input, line, width, height, to, cell_of, rows);
    });
}

}  // namespace tovik_mask
