/*
 * Joins the constants of the separately compiled units into one table per instruction set, after
 * asking whether the processor supports that set. The table in use is picked on the first call and
 * kept for the life of the process.
 */
#include "tovik_mask/core/kernels/row_kernels.hpp"

namespace tovik_mask {

const RowKernels* row_kernels_for(VectorIsa isa) noexcept {
    if (!vector_isa_supported(isa)) return nullptr;
    switch (isa) {
        case VectorIsa::baseline: {
            static const RowKernels table{VectorIsa::baseline, kernels::baseline_quotients,
                                          kernels::baseline_levels, kernels::baseline_booleans,
                                          kernels::baseline_check};
            return &table;
        }
        case VectorIsa::avx2: {
#if defined(__x86_64__)
            static const RowKernels table{VectorIsa::avx2, kernels::avx2_quotients,
                                          kernels::avx2_levels, kernels::avx2_booleans,
                                          kernels::avx2_check};
            return &table;
#else
            return nullptr;
#endif
        }
    }
    return nullptr;
}

const RowKernels& row_kernels() noexcept {
    // The result is dereferenced unchecked, so active_vector_isa must name a set that has a table
    // above.
    static const RowKernels& chosen = *row_kernels_for(active_vector_isa());
    return chosen;
}

}  // namespace tovik_mask
