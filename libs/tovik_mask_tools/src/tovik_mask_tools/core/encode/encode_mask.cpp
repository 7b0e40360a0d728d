#include "tovik_mask_tools/core/encode/encode_mask.hpp"

#include <span>
#include <vector>

#include "tovik_mask_tools/core/encode/levels.hpp"

namespace tovik_mask_tools {
namespace {

using Kind = EncodeFault::Kind;

// The first refused value of row i, which holds one.
template <class T>
EncodeFault fault_in_row(const MaskView& view, std::size_t i) noexcept {
    const std::byte* row = view.row(i);
    std::size_t j = 0;
    T x{};
    LevelCheck check = LevelCheck::ok;
    for (; j < view.width && check == LevelCheck::ok; ++j) {
        x = element_at<T>(row, view.column_stride, j);
        check = check_level(x);
    }
    const Kind kind = check == LevelCheck::not_a_number ? Kind::not_a_number : Kind::out_of_range;
    return {kind, i, j - 1, static_cast<double>(x)};
}

// The whole row is mapped without an exit in the loop; a refused value (mapped as 0 so that
// nothing undefined happens) is looked for again only once the row has failed.
template <class T>
std::optional<EncodeFault> levels_of_row(const MaskView& view, std::size_t i,
                                         std::span<std::uint8_t> out) noexcept {
    const std::byte* row = view.row(i);
    bool all_ok = true;
    for (std::size_t j = 0; j < out.size(); ++j) {
        const T x = element_at<T>(row, view.column_stride, j);
        const bool ok = check_level(x) == LevelCheck::ok;
        all_ok &= ok;
        out[j] = nearest_level(ok ? x : T(0));
    }
    if (all_ok) return std::nullopt;
    return fault_in_row<T>(view, i);
}

void gather_row(const MaskView& view, std::size_t i, std::span<std::uint8_t> out) noexcept {
    const std::byte* row = view.row(i);
    for (std::size_t j = 0; j < out.size(); ++j) {
        out[j] = element_at<std::uint8_t>(row, view.column_stride, j);
    }
}

}  // namespace

std::optional<EncodeFault> encode_mask_view(const MaskView& view, MaskEncoder& encoder) {
    const bool direct = view.kind == ElementKind::u8 && view.column_stride == 1;
    std::vector<std::uint8_t> scratch(direct ? 0 : view.width);
    for (std::size_t i = 0; i < view.height; ++i) {
        std::span<const std::uint8_t> levels;
        if (direct) {
            levels = {reinterpret_cast<const std::uint8_t*>(view.row(i)), view.width};
        } else {
            std::optional<EncodeFault> fault;
            switch (view.kind) {
            case ElementKind::u8: gather_row(view, i, scratch); break;
            case ElementKind::f32: fault = levels_of_row<float>(view, i, scratch); break;
            case ElementKind::f64: fault = levels_of_row<double>(view, i, scratch); break;
            }
            if (fault) return fault;
            levels = scratch;
        }
        if (!encoder.add_row(levels)) return EncodeFault{Kind::too_many_rows, i, 0, 0.0};
    }
    return std::nullopt;
}

}  // namespace tovik_mask_tools
