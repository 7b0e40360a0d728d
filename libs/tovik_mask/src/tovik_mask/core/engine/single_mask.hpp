#pragma once
// reconstruct_mask's own rules, in one place, on top of the decode engine that every decode
// shares. What sets the single call apart from the batch (tovik_mask_tools'
// reconstruct_masks, which refuses such sizes up front and reports misfits as values):
//  - a row or column outside the mask (a misfit) is the internal failure "index out of
//    bounds", with its report on standard error;
//  - the verdict on the bytes comes before the mask's shape or memory: bytes that do not
//    decode are refused even where the shape is too large or its memory cannot be had;
//  - a resize sees the mask through a view of its low 32 bits of width and height, also where
//    either is 2^32 or more (the batch refuses such resizes);
//  - a resize keeps the limits of a separable resampler's working buffer (W x H' samples of
//    four floats), whose failures come after those of the mask itself.
// Where anything but the bytes and the rows could fail, the call takes the two steps those
// rules are written for (the byte grid, then its resize); otherwise it decodes in one pass,
// with the same outcome.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tovik_mask/core/engine/float_grid.hpp"
#include "tovik_mask/core/mask/grid.hpp"

namespace tovik_mask {

// The float mask of reconstruct_mask(bytes, width, height, scale); nullopt where the bytes do
// not decode. Internal failures (misfit, shape, sizes) are thrown; memory that cannot be had
// is std::bad_alloc.
std::optional<FloatGrid> reconstruct_floats(std::span<const std::byte> bytes, std::uint64_t width,
                                            std::uint64_t height, std::optional<float> scale);

// The two steps, each with its own failures. decode_mask_grid: a zero-filled byte grid with
// the record's rows expanded into it (nullopt where the bytes do not decode);
// rescale_float_grid: the float form of its resize by `scale`.
std::optional<MaskGrid> decode_mask_grid(std::span<const std::byte> bytes, std::uint64_t width,
                                         std::uint64_t height);
FloatGrid rescale_float_grid(const MaskGrid& grid, std::uint64_t width, std::uint64_t height,
                             float scale);

}  // namespace tovik_mask
