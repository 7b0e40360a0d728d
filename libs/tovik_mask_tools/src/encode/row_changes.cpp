#include "encode/row_changes.hpp"

#include <bit>
#include <cstddef>
#include <cstring>

namespace tovik_mask_tools {
namespace {

// Index of the first byte at which two words loaded from memory differ (diff != 0).
std::size_t first_different_byte(std::uint64_t diff) noexcept {
    if constexpr (std::endian::native == std::endian::little) {
        return static_cast<std::size_t>(std::countr_zero(diff)) / 8;
    } else {
        return static_cast<std::size_t>(std::countl_zero(diff)) / 8;
    }
}

// The first j >= i (i >= 1) with p[j] != p[j - 1], or n. Runs are compared eight bytes at a
// time against themselves shifted by one.
std::size_t next_change(const std::uint8_t* p, std::size_t i, std::size_t n) noexcept {
    while (n - i >= 8) {
        std::uint64_t here = 0;
        std::uint64_t before = 0;
        std::memcpy(&here, p + i, 8);
        std::memcpy(&before, p + i - 1, 8);
        if (const std::uint64_t diff = here ^ before; diff != 0) {
            return i + first_different_byte(diff);
        }
        i += 8;
    }
    while (i < n && p[i] == p[i - 1]) ++i;
    return i;
}

tovik_mask::ChangePoint point_at(const std::uint8_t* p, std::size_t j) noexcept {
    return {static_cast<std::uint16_t>(j), p[j]};
}

}  // namespace

void find_row_changes(std::span<const std::uint8_t> row, std::vector<tovik_mask::ChangePoint>& out) {
    out.clear();
    const std::size_t n = row.size();
    if (n == 0) return;
    const std::uint8_t* p = row.data();
    if (p[0] != 0) out.push_back(point_at(p, 0));
    for (std::size_t j = next_change(p, 1, n); j < n; j = next_change(p, j + 1, n)) {
        out.push_back(point_at(p, j));
    }
}

}  // namespace tovik_mask_tools
