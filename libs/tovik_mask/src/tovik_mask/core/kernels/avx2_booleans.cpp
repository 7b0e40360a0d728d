// AVX2's row kernels of booleans (level != 0).

#include "tovik_mask/core/kernels/unit_prelude.hpp"

#if defined(__x86_64__)

#include "tovik_mask/core/kernels/avx2/begin.hpp"
namespace tovik_mask::kernels::avx2 {

#include "tovik_mask/core/kernels/avx2/vectors.inl"
#include "tovik_mask/core/model/record_reader.inl"
#include "tovik_mask/core/mask/row_writer.inl"
#include "tovik_mask/core/kernels/entries.inl"

}  // namespace tovik_mask::kernels::avx2
#include "tovik_mask/core/kernels/avx2/end.hpp"

namespace tovik_mask::kernels {
// A namespace-scope const is local to its unit by default; the extern declaration that the prelude
// brings in through row_kernels.hpp gives this one external linkage, so row_kernels.cpp can copy
// it into the AVX2 table.
const CellKernels<std::uint8_t, LevelIsSet> avx2_booleans = avx2::cell_kernels<std::uint8_t, LevelIsSet>();
}  // namespace tovik_mask::kernels

#endif  // __x86_64__
