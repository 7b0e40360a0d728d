#pragma once
// The row kernels: decoding records and expanding their rows into cells, compiled once per
// set of vector instructions (baseline.cpp, avx2.cpp, avx512.cpp) and gathered into a table
// of functions. The table in use is chosen once per process, so that one build serves every
// machine of its architecture; every table writes the same cells and judges every record
// alike, since the kernels involve no arithmetic beyond exact quotients.

#include <cstddef>
#include <cstdint>
#include <span>

#include "tovik_mask/core/common/vector_isa.hpp"
#include "tovik_mask/core/mask/grid.hpp"
#include "tovik_mask/core/model/mask_model.hpp"

namespace tovik_mask {

class CopiedRows;
class GatheredRows;

// How decoding straight into cells ended. A record that does not decode is refused even when
// a row read before the refusal lay outside the grid.
enum class DecodeInto { filled, undecodable, out_of_bounds };

// Every function writes `height` x `width` cells (or one line of them) holding what `prefill`
// says beforehand, with room for run_block cells after the last. Bytes are the byte grid's
// cells (SameByte), floats the quotients v / 255 (QuotientOf).
struct RowKernels {
    VectorIsa isa;

    // Every row of the model; a row or column outside the grid is the index failure.
    void (*expand_bytes)(const MaskModel& model, std::uint64_t width, std::uint64_t height,
                         std::uint8_t* cells, Prefill prefill);
    void (*expand_floats)(const MaskModel& model, std::uint64_t width, std::uint64_t height,
                          float* cells, Prefill prefill);

    // The record's rows, expanded as they are read: the outcome of decoding first and
    // expanding afterwards.
    DecodeInto (*decode_bytes)(std::span<const std::byte> input, std::uint8_t* cells,
                               std::uint64_t width, std::uint64_t height, Prefill prefill);
    DecodeInto (*decode_floats)(std::span<const std::byte> input, float* cells,
                                std::uint64_t width, std::uint64_t height, Prefill prefill);

    // The record's rows one at a time into `line` (width cells), each row `rows.wanted(i)`
    // asks for handed to `rows.take(i)` once complete; the outcome is decode_bytes' on a
    // height x width grid.
    DecodeInto (*decode_gathered_rows)(std::span<const std::byte> input, std::uint8_t* line,
                                       std::uint64_t width, std::uint64_t height,
                                       GatheredRows& rows);
    // The same with each row expanded straight into its resized form: source cell c becomes
    // the cells [to[c], to[c + 1]) of its line (to[width] cells).
    DecodeInto (*decode_resized_rows)(std::span<const std::byte> input, float* line,
                                      std::uint64_t width, std::uint64_t height,
                                      const std::uint32_t* to, CopiedRows& rows);
};

// The kernels compiled for `isa`, or null where this processor cannot run them.
const RowKernels* row_kernels_for(VectorIsa isa) noexcept;

// The kernels in use (active_vector_isa's), chosen once.
const RowKernels& row_kernels() noexcept;

namespace kernels {
// Each unit's table; a unit for a set the architecture lacks defines none.
extern const RowKernels baseline_table;
extern const RowKernels avx2_table;
extern const RowKernels avx512_table;
}  // namespace kernels

}  // namespace tovik_mask
