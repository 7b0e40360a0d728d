// The row kernels for AVX2: 32-byte stores. Everything else is the baseline's code, compiled
// for AVX2.

#include "tovik_mask/core/kernels/unit_prelude.hpp"

#if defined(__x86_64__)

#include "tovik_mask/core/kernels/avx2/begin.hpp"
namespace tovik_mask::kernels::avx2 {

constexpr VectorIsa this_isa = VectorIsa::avx2;
#include "tovik_mask/core/model/wide_point_blocks.inl"

// Long rows of wide masks are checked in blocks; everything else is read one at a time.
struct ReadAhead : detail::OneAtATime {
    static bool check_long_row(detail::UsualPoints& points, std::uint64_t width) noexcept {
        return wide_blocks::check(points, width);
    }
};

using CellVector = __m256i;
inline CellVector broadcast(float v) noexcept { return _mm256_castps_si256(_mm256_set1_ps(v)); }
inline CellVector broadcast(std::uint8_t v) noexcept {
    return _mm256_set1_epi8(static_cast<char>(v));
}
inline void store_vector(void* p, CellVector g) noexcept {
    _mm256_storeu_si256(static_cast<__m256i*>(p), g);
}

#include "tovik_mask/core/model/record_reader.inl"
#include "tovik_mask/core/mask/row_writer.inl"
#include "tovik_mask/core/kernels/entries.inl"

}  // namespace tovik_mask::kernels::avx2
#include "tovik_mask/core/kernels/avx2/end.hpp"

namespace tovik_mask::kernels {
const RowKernels avx2_table = avx2::table;
}  // namespace tovik_mask::kernels

#endif  // __x86_64__
