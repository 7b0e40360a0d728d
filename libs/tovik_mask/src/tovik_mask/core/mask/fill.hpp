#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tovik_mask/core/mask/grid.hpp"
#include "tovik_mask/core/model/mask_model.hpp"

namespace tovik_mask {

// A zero-filled grid of `height` rows and `width` columns with the model's rows expanded
// into it. An oversized shape or an index outside the grid is an internal failure.
MaskGrid fill_mask_grid(const MaskModel& model, std::uint64_t width, std::uint64_t height);

// decode_mask_model followed by fill_mask_grid, in one pass over the bytes with no model
// between, and with the same outcomes: nullopt when the bytes do not decode, and otherwise
// the grid or the failure of the shape, the memory or an index, as those two would give.
std::optional<MaskGrid> decode_mask_grid(std::span<const std::byte> input, std::uint64_t width,
                                         std::uint64_t height);

}  // namespace tovik_mask
