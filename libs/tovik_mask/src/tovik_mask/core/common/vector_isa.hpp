#pragma once
// Which vector instructions the row kernels use: the widest set this processor runs, chosen
// once per process at run time, so that one build serves every machine of its architecture.
// The kernels only store cells already computed, so every choice writes the same cells.
// TOVIK_MASK_VECTOR_ISA narrows the choice; a name this build has no kernels for, or a set
// the processor lacks, is an error the modules report at import, never silently replaced.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tovik_mask {

enum class VectorIsa : std::uint8_t {
    baseline,  // what every machine of the architecture has (SSE2 on x86-64)
    avx2,
};

// Every set this build has kernels for, narrowest first.
std::span<const VectorIsa> built_vector_isas() noexcept;

// Whether this processor runs the kernels for `isa`.
bool vector_isa_supported(VectorIsa isa) noexcept;

std::string_view vector_isa_name(VectorIsa isa) noexcept;

// The environment variable that narrows the choice, for comparing the kernels.
inline constexpr const char* vector_isa_variable = "TOVIK_MASK_VECTOR_ISA";

// Why the variable's value cannot be followed.
struct VectorIsaSettingError {
    std::string message;
};

// The set in use, decided once per process: the one the variable names, or the widest this
// processor runs when it is unset or empty; or why the variable cannot be followed.
const std::variant<VectorIsa, VectorIsaSettingError>& vector_isa_choice();

// The set in use: vector_isa_choice()'s, or the widest this processor runs where the variable
// cannot be followed (the modules refuse to import then, so only the core alone meets that).
VectorIsa active_vector_isa() noexcept;

}  // namespace tovik_mask
