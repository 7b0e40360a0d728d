#include "tovik_mask/core/common/vector_isa.hpp"

#include <atomic>
#include <cstdlib>

namespace tovik_mask {
namespace {

constexpr VectorIsa every_isa[] = {VectorIsa::baseline, VectorIsa::avx2, VectorIsa::avx512};

VectorIsa widest_supported() noexcept {
    VectorIsa widest = VectorIsa::baseline;
    for (const VectorIsa isa : every_isa) {
        if (vector_isa_supported(isa)) widest = isa;
    }
    return widest;
}

VectorIsa choose() noexcept {
    if (const char* wanted = std::getenv(vector_isa_variable)) {
        for (const VectorIsa isa : every_isa) {
            if (vector_isa_name(isa) == wanted && vector_isa_supported(isa)) return isa;
        }
    }
    return widest_supported();
}

}  // namespace

bool vector_isa_supported(VectorIsa isa) noexcept {
    switch (isa) {
        case VectorIsa::baseline: return true;
#if defined(__x86_64__)
        case VectorIsa::avx2: return __builtin_cpu_supports("avx2");
        case VectorIsa::avx512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
                   __builtin_cpu_supports("bmi2");
#else
        case VectorIsa::avx2:
        case VectorIsa::avx512: return false;
#endif
    }
    return false;
}

VectorIsa active_vector_isa() noexcept {
    // Racing first calls compute the same answer; storing it twice is harmless.
    static std::atomic<int> chosen{-1};
    int isa = chosen.load(std::memory_order_relaxed);
    if (isa < 0) {
        isa = static_cast<int>(choose());
        chosen.store(isa, std::memory_order_relaxed);
    }
    return static_cast<VectorIsa>(isa);
}

std::string_view vector_isa_name(VectorIsa isa) noexcept {
    switch (isa) {
        case VectorIsa::baseline: return "baseline";
        case VectorIsa::avx2: return "avx2";
        case VectorIsa::avx512: return "avx512";
    }
    return "baseline";
}

}  // namespace tovik_mask
