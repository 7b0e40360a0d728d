// The row kernels for AVX-512 (F, BW, VBMI and VBMI2, with BMI2): 64-byte stores, short rows
// read a batch of 64-byte windows at a time (model/row_windows_avx512.inl), and short rows
// of floats written whole (kernels/avx512/whole_rows.inl).

#include "tovik_mask/core/kernels/unit_prelude.hpp"

#if defined(__x86_64__)

#include "tovik_mask/core/kernels/avx512/begin.hpp"
namespace tovik_mask::kernels::avx512 {

constexpr VectorIsa this_isa = VectorIsa::avx512;

using CellVector = __m512i;
inline CellVector broadcast(float v) noexcept { return _mm512_castps_si512(_mm512_set1_ps(v)); }
inline CellVector broadcast(std::uint8_t v) noexcept {
    return _mm512_set1_epi8(static_cast<char>(v));
}
inline void store_vector(void* p, CellVector g) noexcept { _mm512_storeu_si512(p, g); }

// The byte v in every lane.
inline __m512i byte(unsigned v) noexcept { return _mm512_set1_epi8(static_cast<char>(v)); }

#include "tovik_mask/core/kernels/avx512/whole_rows.inl"
#include "tovik_mask/core/model/record_reader.inl"
#include "tovik_mask/core/mask/row_writer.inl"
#include "tovik_mask/core/model/row_windows_avx512.inl"

using ReadAhead = WindowsAhead;

#include "tovik_mask/core/kernels/entries.inl"

}  // namespace tovik_mask::kernels::avx512
#include "tovik_mask/core/kernels/avx512/end.hpp"

namespace tovik_mask::kernels {
const RowKernels avx512_table = avx512::table;
}  // namespace tovik_mask::kernels

#endif  // __x86_64__
