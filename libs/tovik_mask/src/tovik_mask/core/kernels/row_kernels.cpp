#include "tovik_mask/core/kernels/row_kernels.hpp"

namespace tovik_mask {

const RowKernels* row_kernels_for(VectorIsa isa) noexcept {
    if (!vector_isa_supported(isa)) return nullptr;
    switch (isa) {
        case VectorIsa::baseline: return &kernels::baseline_table;
#if defined(__x86_64__)
        case VectorIsa::avx2: return &kernels::avx2_table;
        case VectorIsa::avx512: return &kernels::avx512_table;
#else
        case VectorIsa::avx2:
        case VectorIsa::avx512: return nullptr;
#endif
    }
    return nullptr;
}

const RowKernels& row_kernels() noexcept {
    static const RowKernels& chosen = *row_kernels_for(active_vector_isa());
    return chosen;
}

}  // namespace tovik_mask
