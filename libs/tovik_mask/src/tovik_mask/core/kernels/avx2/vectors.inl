// AVX2's vector stores, and its reader's check of long rows in blocks. No include guard:
// each AVX2 unit includes this file inside its namespace and target region, before the
// reader and the writer.

constexpr VectorIsa this_isa = VectorIsa::avx2;
#include "tovik_mask/core/model/point_blocks_avx2.inl"

// Long rows of wide masks that are only checked are read in blocks; everything else one at
// a time.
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
