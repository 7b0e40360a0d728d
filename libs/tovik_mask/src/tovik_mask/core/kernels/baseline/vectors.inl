// The baseline's vector stores: what every machine of the architecture has (SSE2 on x86-64).
// No include guard: each baseline unit includes this file inside its namespace, before the
// reader and the writer.

constexpr VectorIsa this_isa = VectorIsa::baseline;
using ReadAhead = detail::OneAtATime;

#if defined(__x86_64__)
using CellVector = __m128i;
inline CellVector broadcast(float v) noexcept { return _mm_castps_si128(_mm_set1_ps(v)); }
inline CellVector broadcast(std::uint8_t v) noexcept { return _mm_set1_epi8(static_cast<char>(v)); }
inline void store_vector(void* p, CellVector g) noexcept {
    _mm_storeu_si128(static_cast<__m128i*>(p), g);
}
#else  // any other architecture: sixteen bytes, which compilers turn into vector stores
struct CellVector {
    std::byte bytes[16];
};
template <class Cell>
inline CellVector broadcast(Cell v) noexcept {
    CellVector g;
    for (std::size_t k = 0; k < sizeof g; k += sizeof v) std::memcpy(g.bytes + k, &v, sizeof v);
    return g;
}
inline void store_vector(void* p, CellVector g) noexcept { std::memcpy(p, &g, sizeof g); }
#endif
