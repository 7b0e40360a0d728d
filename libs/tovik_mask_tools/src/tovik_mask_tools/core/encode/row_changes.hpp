#pragma once
// The change points of one row of levels, by column: wherever the value differs from the
// one before it, taking 0 before the first column, so that leading zeros need none.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tovik_mask_tools {

// Room the scan may scribble on past the columns it finds.
inline constexpr std::size_t change_slack = 16;

// Writes the columns of the change points of `row` (at most 65536 levels) in rising order
// and returns how many there are. `columns` holds at least row.size() + change_slack entries.
std::size_t find_row_changes(std::span<const std::uint8_t> row,
                             std::span<std::uint16_t> columns) noexcept;

}  // namespace tovik_mask_tools
