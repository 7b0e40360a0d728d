/*
 * Turns a mask of any listed element kind into rows of levels and feeds them to the encoder from
 * row 0 down. The switch at the end picks a `Levels` type once per mask, so the element loops are
 * compiled for one kind each. That type's `level()` writes a level and returns nonzero for a
 * refused element, and its `value()` supplies what the fault reports. Bytes already lying side by
 * side skip the mapping and are passed on in place. Rows added before a fault stay in the encoder,
 * so its record covers the whole mask only when no fault is returned.
 */
#include "tovik_mask_tools/core/encode/encode_mask.hpp"

#include <span>
#include <vector>

namespace tovik_mask_tools {
namespace {

using Kind = EncodeFault::Kind;

// The first refused element of row i, which holds one.
template <class Levels>
EncodeFault fault_in_row(const MaskView& view, std::size_t i) noexcept {
    const std::byte* row = view.row(i);
    for (std::size_t j = 0; j < view.width; ++j) {
        // The offset is signed: a negative stride walks backwards from the row's first element,
        // and a stride of 0 reads the same element for each column.
        const std::byte* at = row + static_cast<std::ptrdiff_t>(j) * view.column_stride;
        std::uint8_t unused = 0;
        if (Levels::level(at, unused) != 0) return {Kind::refused_value, i, j, Levels::value(at)};
    }
    return {Kind::refused_value, i, 0, {}};  // not reached: the row failed
}

// The whole row is mapped without an exit in the loop; a refused element is looked for again
// only once the row has failed. Rows whose elements lie side by side get a loop of their own
// with the stride known, which the compiler can vectorise.
template <class Levels, bool Packed>
bool map_row(const std::byte* row, std::ptrdiff_t column_stride,
             std::span<std::uint8_t> out) noexcept {
    constexpr std::ptrdiff_t packed_stride = sizeof(typename Levels::Element);
    const std::ptrdiff_t stride = Packed ? packed_stride : column_stride;
    // `out[0]` is only named inside `decltype` and not evaluated, so an empty row does not touch
    // it.
    decltype(Levels::level(row, out[0])) refused = 0;
    for (std::size_t j = 0; j < out.size(); ++j) {
        refused |= Levels::level(row + static_cast<std::ptrdiff_t>(j) * stride, out[j]);
    }
    return refused == 0;
}

template <class Levels>
std::optional<EncodeFault> levels_of_row(const MaskView& view, std::size_t i,
                                         std::span<std::uint8_t> out) noexcept {
    const std::byte* row = view.row(i);
    // For float32 a stride of 4 counts as packed; strides of 8 or -4 take the general loop.
    const bool packed =
        view.column_stride == static_cast<std::ptrdiff_t>(sizeof(typename Levels::Element));
    const bool all_ok = packed ? map_row<Levels, true>(row, view.column_stride, out)
                               : map_row<Levels, false>(row, view.column_stride, out);
    if (all_ok) return std::nullopt;
    return fault_in_row<Levels>(view, i);
}

template <class Levels>
std::optional<EncodeFault> encode_rows(const MaskView& view, MaskEncoder& encoder) {
    // One buffer serves all rows, because `add_row` keeps no reference to the row once it returns.
    std::vector<std::uint8_t> scratch(view.width);
    for (std::size_t i = 0; i < view.height; ++i) {
        if (std::optional<EncodeFault> fault = levels_of_row<Levels>(view, i, scratch)) {
            return fault;
        }
        // `add_row` fails only on a row that is not all zero and lies past the record's row limit;
        // all-zero rows there still succeed.
        if (!encoder.add_row(scratch)) return EncodeFault{Kind::too_many_rows, i, 0, {}};
    }
    return std::nullopt;
}

// uint8 rows that lie side by side are already rows of levels.
std::optional<EncodeFault> encode_packed_bytes(const MaskView& view, MaskEncoder& encoder) {
    for (std::size_t i = 0; i < view.height; ++i) {
        // Only the columns are known to be adjacent. `row_stride` may leave gaps or be negative,
        // so each row gets its own span.
        const std::span<const std::uint8_t> levels{
            reinterpret_cast<const std::uint8_t*>(view.row(i)), view.width};
        if (!encoder.add_row(levels)) return EncodeFault{Kind::too_many_rows, i, 0, {}};
    }
    return std::nullopt;
}

template <class T>
std::optional<EncodeFault> encode_integers(const MaskView& view, MaskEncoder& encoder) {
    return view.swapped ? encode_rows<IntegerLevels<T, true>>(view, encoder)
                        : encode_rows<IntegerLevels<T, false>>(view, encoder);
}

}  // namespace

std::optional<EncodeFault> encode_mask_view(const MaskView& view, MaskEncoder& encoder) {
    switch (view.kind) {
    case ElementKind::u8:
        if (view.column_stride == 1) return encode_packed_bytes(view, encoder);
        return encode_rows<ByteLevels>(view, encoder);
    // Booleans cannot share the byte shortcut even at stride 1: bytes 1 and 2 are both true, yet
    // would be recorded as different levels.
    case ElementKind::b8: return encode_rows<BoolLevels>(view, encoder);
    case ElementKind::i8: return encode_integers<std::int8_t>(view, encoder);
    case ElementKind::u16: return encode_integers<std::uint16_t>(view, encoder);
    case ElementKind::i16: return encode_integers<std::int16_t>(view, encoder);
    case ElementKind::u32: return encode_integers<std::uint32_t>(view, encoder);
    case ElementKind::i32: return encode_integers<std::int32_t>(view, encoder);
    case ElementKind::u64: return encode_integers<std::uint64_t>(view, encoder);
    case ElementKind::i64: return encode_integers<std::int64_t>(view, encoder);
    case ElementKind::f32: return encode_rows<FloatLevels<float>>(view, encoder);
    case ElementKind::f64: return encode_rows<FloatLevels<double>>(view, encoder);
    }
    return std::nullopt;
}

}  // namespace tovik_mask_tools
