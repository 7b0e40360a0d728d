#pragma once
// The float form of a finished mask: rows x columns single-precision values v / 255,
// row-major, in one buffer of its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tovik_mask/core/common/allocation.hpp"
#include "tovik_mask/core/mask/grid.hpp"
#include "tovik_mask/core/model/mask_model.hpp"

namespace tovik_mask {

struct FloatGrid {
    std::uint64_t rows = 0;
    std::uint64_t columns = 0;
    OwnedBuffer<float> values;  // null when the grid has no elements
    std::size_t capacity = 0;   // elements the allocation has room for

    std::size_t size() const noexcept { return rows * columns; }
};

// Converts an 8-bit grid, leaving it unchanged.
FloatGrid to_float_grid(const MaskGrid& grid);

// The float form of fill_mask_grid(model, width, height), written straight from the change
// points without a byte grid between, with the same outcomes, failures included.
FloatGrid fill_float_grid(const MaskModel& model, std::uint64_t width, std::uint64_t height);

// decode_mask_model followed by fill_float_grid, in one pass over the bytes with no model
// between, and with the same outcomes: nullopt when the bytes do not decode, and otherwise
// the floats or the failure of the shape, the memory or an index, as those two would give.
std::optional<FloatGrid> decode_float_grid(std::span<const std::byte> input, std::uint64_t width,
                                           std::uint64_t height);

// decode_mask_grid followed by rescale_float_grid, with each row resampled as soon as it is
// decoded and no byte grid between, when nothing but the bytes and the rows can fail on the
// way: its shape and memory, the resize's plan and the output's memory are all granted.
// nullopt when that is not so (the caller then takes the two steps); otherwise what the two
// steps give: nullopt inside when the bytes do not decode, or the index failure. Sizes that
// stay the same are decoded as decode_float_grid decodes them.
std::optional<std::optional<FloatGrid>> decode_resized_float_grid(std::span<const std::byte> input,
                                                                   std::uint64_t width,
                                                                   std::uint64_t height, float scale);

// The float form of rescale_mask_grid(grid, width, height, scale), gathered straight from
// the grid without a resized byte grid between, with the same outcomes.
FloatGrid rescale_float_grid(const MaskGrid& grid, std::uint64_t width, std::uint64_t height,
                             float scale);

}  // namespace tovik_mask
