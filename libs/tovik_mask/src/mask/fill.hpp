#pragma once

#include <cstdint>

#include "mask/grid.hpp"
#include "model/mask_model.hpp"

namespace tovik_mask {

// A zero-filled grid of `height` rows and `width` columns with the model's rows expanded
// into it. An oversized shape or an index outside the grid is an internal failure.
MaskGrid fill_mask_grid(const MaskModel& model, std::uint64_t width, std::uint64_t height);

}  // namespace tovik_mask
