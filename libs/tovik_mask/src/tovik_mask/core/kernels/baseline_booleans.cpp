// The baseline's row kernels of booleans (level != 0).

#include "tovik_mask/core/kernels/unit_prelude.hpp"

namespace tovik_mask::kernels::baseline {

#include "tovik_mask/core/kernels/baseline/vectors.inl"
#include "tovik_mask/core/model/record_reader.inl"
#include "tovik_mask/core/mask/row_writer.inl"
#include "tovik_mask/core/kernels/entries.inl"

}  // namespace tovik_mask::kernels::baseline

namespace tovik_mask::kernels {
const CellKernels<std::uint8_t, LevelIsSet> baseline_booleans = baseline::cell_kernels<std::uint8_t, LevelIsSet>();
}  // namespace tovik_mask::kernels
