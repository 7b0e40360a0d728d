// The baseline's row kernels of float32 quotients v / 255.

#include "tovik_mask/core/kernels/unit_prelude.hpp"

namespace tovik_mask::kernels::baseline {

#include "tovik_mask/core/kernels/baseline/vectors.inl"
#include "tovik_mask/core/model/record_reader.inl"
#include "tovik_mask/core/mask/row_writer.inl"
#include "tovik_mask/core/kernels/entries.inl"

}  // namespace tovik_mask::kernels::baseline

namespace tovik_mask::kernels {
const CellKernels<float, QuotientOf> baseline_quotients = baseline::cell_kernels<float, QuotientOf>();
}  // namespace tovik_mask::kernels
