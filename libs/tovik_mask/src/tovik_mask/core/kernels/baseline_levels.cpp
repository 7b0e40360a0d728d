// The baseline's row kernels of 8-bit levels.

#include "tovik_mask/core/kernels/unit_prelude.hpp"

namespace tovik_mask::kernels::baseline {

#include "tovik_mask/core/kernels/baseline/vectors.inl"
#include "tovik_mask/core/model/record_reader.inl"
#include "tovik_mask/core/mask/row_writer.inl"
#include "tovik_mask/core/kernels/entries.inl"

}  // namespace tovik_mask::kernels::baseline

namespace tovik_mask::kernels {
const CellKernels<std::uint8_t, SameByte> baseline_levels = baseline::cell_kernels<std::uint8_t, SameByte>();
// The check writes no cells, so it does not depend on a cell type and one unit per instruction set
// defines it. The pointer itself is const, matching its extern declaration in row_kernels.hpp.
DecodeOutcome (*const baseline_check)(std::span<const std::byte>, std::uint64_t, std::uint64_t) =
    baseline::check<>;
}  // namespace tovik_mask::kernels
