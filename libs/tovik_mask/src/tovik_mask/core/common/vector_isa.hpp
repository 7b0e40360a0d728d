#pragma once
// Which vector instructions the row fills use: the widest this processor has, chosen once at
// run time, so that one build serves every machine of its architecture. The fills involve
// no arithmetic, only stores of cells already computed, so every choice writes the same cells.

#include <cstdint>
#include <string_view>

namespace tovik_mask {

enum class VectorIsa : std::uint8_t {
    baseline,  // what every machine of the architecture has (SSE2 on x86-64)
    avx2,
    avx512,    // AVX-512 F, BW, VBMI and VBMI2, with BMI2
};

// Whether the fills for `isa` can run on this processor.
bool vector_isa_supported(VectorIsa isa) noexcept;

// The set in use: the widest supported one, or the one TOVIK_MASK_VECTOR_ISA names
// ("baseline", "avx2" or "avx512") when this processor supports it. Read once per process.
VectorIsa active_vector_isa() noexcept;

// The environment variable that narrows the choice, for comparing the fills with each other.
inline constexpr const char* vector_isa_variable = "TOVIK_MASK_VECTOR_ISA";

std::string_view vector_isa_name(VectorIsa isa) noexcept;

}  // namespace tovik_mask
