#pragma once
// Decoding straight into a grid: the rows are expanded as the reader hands them over, so no
// model is stored between, with the outcomes of decoding first and expanding afterwards.

#include <cstdint>
#include <new>
#include <optional>
#include <span>

#include "tovik_mask/core/kernels/row_kernels.hpp"
#include "tovik_mask/core/mask/grid.hpp"

namespace tovik_mask {

// Decoding first and expanding afterwards (`decode_first`), done in one pass: `make` obtains
// the grid, holding what `prefill` says, `cells_of` gives its cells, and `decode` (one of the
// row kernels' decode_bytes or decode_floats) decodes into them. When the shape does
// not fit or the grid cannot be had, those failures may only follow the verdict on the bytes,
// so `decode_first` takes over. Bytes that do not decode give nullopt; a row or column
// outside the grid is the index failure.
template <class Grid, class Make, class DecodeFirst, class CellsOf, class Decode>
std::optional<Grid> decode_straight(std::span<const std::byte> input, std::uint64_t width,
                                    std::uint64_t height, Make make, DecodeFirst decode_first,
                                    CellsOf cells_of, Decode decode, Prefill prefill) {
    std::optional<Grid> grid;
    if (shape_fits(height, width)) {
        try {
            grid.emplace(make());
        } catch (const std::bad_alloc&) {
            grid.reset();
        }
    }
    if (!grid) return decode_first();
    switch (decode(input, cells_of(*grid), width, height, prefill)) {
        case DecodeInto::undecodable: return std::nullopt;
        case DecodeInto::out_of_bounds: fail_index_out_of_bounds();
        case DecodeInto::filled: break;
    }
    return grid;
}

}  // namespace tovik_mask
