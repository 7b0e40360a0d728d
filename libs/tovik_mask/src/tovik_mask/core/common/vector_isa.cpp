/*
 * Settles which instruction set the kernels use, from the environment variable and what the
 * processor reports. The outcome, a set or an error text, goes into a process-wide cell on first
 * request, and later requests read it there. One accessor hands out that outcome as it is; the
 * other turns an error into the widest supported set.
 */
#include "tovik_mask/core/common/vector_isa.hpp"

#include <cstdlib>
#include <new>

#include "tovik_mask/core/common/once_cell.hpp"

namespace tovik_mask {
namespace {

#if defined(__x86_64__)
constexpr VectorIsa built[] = {VectorIsa::baseline, VectorIsa::avx2};
#else
constexpr VectorIsa built[] = {VectorIsa::baseline};
#endif

VectorIsa widest_supported() noexcept {
    VectorIsa widest = VectorIsa::baseline;
    for (const VectorIsa isa : built) {
        // Relies on the table running from narrowest to widest: the last supported entry wins.
        if (vector_isa_supported(isa)) widest = isa;
    }
    return widest;
}

std::string names_of(bool runnable_only) {
    std::string names;
    for (const VectorIsa isa : built) {
        // On an x86-64 processor without AVX2 this gives "baseline" when set, and "baseline, avx2"
        // when not.
        if (runnable_only && !vector_isa_supported(isa)) continue;
        if (!names.empty()) names += ", ";
        names += vector_isa_name(isa);
    }
    return names;
}

std::variant<VectorIsa, VectorIsaSettingError> choose() {
    const char* wanted = std::getenv(vector_isa_variable);
    if (wanted == nullptr || *wanted == '\0') return widest_supported();
    const std::string setting = std::string{vector_isa_variable} + "='" + wanted + "'";
    for (const VectorIsa isa : built) {
        // Compares characters exactly, so "AVX2" matches nothing and ends in the error after the
        // loop.
        if (vector_isa_name(isa) != wanted) continue;
        if (vector_isa_supported(isa)) return isa;
        return VectorIsaSettingError{setting + ": this processor does not run " + wanted +
                                     " (it runs: " + names_of(true) + ")"};
    }
    return VectorIsaSettingError{setting + ": not a set of vector instructions this build has "
                                 "kernels for (it has: " + names_of(false) + ")"};
}

// An error is kept just like a set, so changing the variable after the first request has no
// effect.
OnceCell<std::variant<VectorIsa, VectorIsaSettingError>> choice_cell;

}  // namespace

std::span<const VectorIsa> built_vector_isas() noexcept { return built; }

bool vector_isa_supported(VectorIsa isa) noexcept {
    switch (isa) {
        case VectorIsa::baseline: return true;
        case VectorIsa::avx2:
#if defined(__x86_64__)
            return __builtin_cpu_supports("avx2");
#else
            return false;
#endif
    }
    return false;
}

std::string_view vector_isa_name(VectorIsa isa) noexcept {
    switch (isa) {
        case VectorIsa::baseline: return "baseline";
        case VectorIsa::avx2: return "avx2";
    }
    return "baseline";
}

const std::variant<VectorIsa, VectorIsaSettingError>& vector_isa_choice() {
    if (const auto* stored = choice_cell.get()) return *stored;
    // Threads racing here may each run choose(), but all of them return the value stored first.
    return choice_cell.store(choose());
}

VectorIsa active_vector_isa() noexcept {
    // Building an error text can run out of memory. Nothing is stored then, so a later call tries
    // again, and this one still answers without throwing.
    try {
        if (const VectorIsa* isa = std::get_if<VectorIsa>(&vector_isa_choice())) return *isa;
    } catch (const std::bad_alloc&) {
    }
    return widest_supported();
}

}  // namespace tovik_mask
