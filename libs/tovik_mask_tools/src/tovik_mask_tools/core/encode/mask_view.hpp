#pragma once
// A borrowed two-dimensional mask in whatever layout its owner keeps it: element type, byte
// order, shape and byte strides (possibly negative or zero), read one element at a time.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tovik_mask_tools {

// Booleans are bytes (0 is false, anything else true); integers are signed or unsigned of 8 to
// 64 bits; floats are IEEE single or double precision.
enum class ElementKind : std::uint8_t { u8, b8, i8, u16, i16, u32, i32, u64, i64, f32, f64 };

// Change-point columns are 16-bit, so column 65535 is the last one a record can address.
inline constexpr std::size_t max_width = 65'536;

struct MaskView {
    const std::byte* origin = nullptr;  // element (0, 0)
    ElementKind kind = ElementKind::u8;
    bool swapped = false;  // stored in the other byte order than the machine's
    std::size_t height = 0;
    std::size_t width = 0;
    std::ptrdiff_t row_stride = 0;     // in bytes
    std::ptrdiff_t column_stride = 0;  // in bytes

    const std::byte* row(std::size_t i) const noexcept {
        return origin + static_cast<std::ptrdiff_t>(i) * row_stride;
    }
};

// One element of a strided row; memcpy because the owner promises no alignment.
template <class T>
T element_at(const std::byte* row, std::ptrdiff_t column_stride, std::size_t j) noexcept {
    T value;
    std::memcpy(&value, row + static_cast<std::ptrdiff_t>(j) * column_stride, sizeof value);
    return value;
}

}  // namespace tovik_mask_tools
