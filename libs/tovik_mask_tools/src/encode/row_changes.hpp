#pragma once
// The change points of one row of levels: a point wherever the value differs from the one
// before it, taking 0 before the first column, so that leading zeros need none.

#include <cstdint>
#include <span>
#include <vector>

#include "model/mask_model.hpp"

namespace tovik_mask_tools {

// Replaces the contents of `out`. The row holds at most 65536 levels.
void find_row_changes(std::span<const std::uint8_t> row, std::vector<tovik_mask::ChangePoint>& out);

}  // namespace tovik_mask_tools
