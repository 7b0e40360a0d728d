#pragma once
// The row kernels: the record reader and the row writer compiled together, once per set of
// vector instructions and cell type (baseline_*.cpp, avx2_*.cpp), gathered into a table of
// functions. The table in use is chosen once per process, so that one build serves every
// machine of its architecture; every table writes the same cells and judges every record
// alike, since the kernels involve no arithmetic beyond exact quotients.

#include <cstddef>
#include <cstdint>
#include <span>

#include "tovik_mask/core/common/vector_isa.hpp"
#include "tovik_mask/core/mask/grid.hpp"
#include "tovik_mask/core/mask/quotients.hpp"
#include "tovik_mask/core/mask/resized_rows.hpp"

namespace tovik_mask {

// How decoding a record into cells ended. A record that does not decode is refused even
// where a row read before the refusal lay outside the mask (a misfit).
enum class DecodeOutcome : std::uint8_t { written, undecodable, misfit };

// The kernels of one cell type: Cell the cells' type, CellOf the mapping of a value's low
// 8 bits to a cell (QuotientOf: float32 v / 255; SameByte: the level; LevelIsSet: a bool).
template <class Cell, class CellOf>
struct CellKernels {
    // height x width cells, holding what `prefill` says beforehand, with room for run_block
    // cells after the last, which may hold anything afterwards.
    DecodeOutcome (*in_place)(std::span<const std::byte> record, Cell* cells, std::uint64_t width,
                              std::uint64_t height, Prefill prefill);
    // Row by row through `line` (width cells, room for run_block more), into `rows`.
    DecodeOutcome (*placed)(std::span<const std::byte> record, Cell* line, std::uint64_t width,
                            std::uint64_t height, PlacedRows<Cell>& rows);
    // Each wanted source row expanded straight into its resized form: source cell c becomes
    // the cells [to[c], to[c + 1]) of its line (to[width] cells), where rows.line_for says.
    DecodeOutcome (*mapped)(std::span<const std::byte> record, Cell* line, std::uint64_t width,
                            std::uint64_t height, const std::uint32_t* to, MappedRows<Cell>& rows);
    // Each wanted source row expanded as bytes into `line` (width bytes, room for run_block
    // more) and gathered by `rows`.
    DecodeOutcome (*gathered)(std::span<const std::byte> record, std::uint8_t* line,
                              std::uint64_t width, std::uint64_t height,
                              GatheredRows<Cell, CellOf>& rows);
};

struct RowKernels {
    VectorIsa isa;
    CellKernels<float, QuotientOf> quotients;
    CellKernels<std::uint8_t, SameByte> levels;
    CellKernels<std::uint8_t, LevelIsSet> booleans;
    // The record only judged, and its rows checked against height x width.
    DecodeOutcome (*check)(std::span<const std::byte> record, std::uint64_t width,
                           std::uint64_t height);
};

// The kernels compiled for `isa`, or null where this processor cannot run them.
const RowKernels* row_kernels_for(VectorIsa isa) noexcept;

// The kernels in use (active_vector_isa's), chosen once.
const RowKernels& row_kernels() noexcept;

namespace kernels {
// Each unit's part of its set's table; the units for a set the architecture lacks define none.
extern const CellKernels<float, QuotientOf> baseline_quotients;
extern const CellKernels<std::uint8_t, SameByte> baseline_levels;
extern const CellKernels<std::uint8_t, LevelIsSet> baseline_booleans;
extern DecodeOutcome (*const baseline_check)(std::span<const std::byte>, std::uint64_t, std::uint64_t);
extern const CellKernels<float, QuotientOf> avx2_quotients;
extern const CellKernels<std::uint8_t, SameByte> avx2_levels;
extern const CellKernels<std::uint8_t, LevelIsSet> avx2_booleans;
extern DecodeOutcome (*const avx2_check)(std::span<const std::byte>, std::uint64_t, std::uint64_t);
}  // namespace kernels

}  // namespace tovik_mask
