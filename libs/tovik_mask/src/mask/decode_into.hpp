#pragma once
// Decoding straight into a grid: the rows are expanded as the reader hands them over, so no
// model is stored between. The outcome is that of decoding first and expanding afterwards:
// bytes that do not decode are refused even when a row read before the refusal lay outside
// the grid.

#include <cstdint>
#include <new>
#include <optional>
#include <span>

#include "mask/expand_rows.hpp"
#include "model/decoder.hpp"

namespace tovik_mask {

enum class DecodeInto { filled, undecodable, out_of_bounds };

namespace detail {

// A decoder sink that expands rows into cells; after a row or column outside the grid it
// writes nothing more and only remembers the failure, since the bytes may still not decode.
template <class Cell, class CellOf>
class ExpandingSink {
public:
    ExpandingSink(Cell* cells, std::uint64_t width, std::uint64_t height, CellOf cell_of) noexcept
        : expander_{cells, width, height, cell_of} {}

    void reserve_more(std::size_t, std::size_t) noexcept {}
    void begin_row(std::uint64_t declared) noexcept {
        if (!out_of_bounds_ && !expander_.begin_row(row_, declared != 0)) out_of_bounds_ = true;
    }
    void add_point(ChangePoint point) noexcept {
        if (!out_of_bounds_ && !expander_.add_point(point)) out_of_bounds_ = true;
    }
    void end_row() noexcept {
        if (!out_of_bounds_) expander_.end_row();
        ++row_;
    }
    bool out_of_bounds() const noexcept { return out_of_bounds_; }

private:
    RowExpander<Cell, CellOf> expander_;
    std::uint64_t row_ = 0;
    bool out_of_bounds_ = false;
};

}  // namespace detail

// Decodes `input` into `cells`, height x width zero cells.
template <class Cell, class CellOf>
DecodeInto decode_into(std::span<const std::byte> input, Cell* cells, std::uint64_t width,
                       std::uint64_t height, CellOf cell_of) {
    detail::ExpandingSink<Cell, CellOf> sink{cells, width, height, cell_of};
    detail::Decoder<detail::ExpandingSink<Cell, CellOf>> decoder{input, sink};
    if (!decoder.record()) return DecodeInto::undecodable;
    return sink.out_of_bounds() ? DecodeInto::out_of_bounds : DecodeInto::filled;
}

// Decoding first and expanding afterwards (`decode_first`), done in one pass: `make` obtains
// the zero-filled grid and `cells_of` gives its cells. When the shape does not fit or the grid
// cannot be had, those failures may only follow the verdict on the bytes, so `decode_first`
// takes over. Bytes that do not decode give nullopt; a row or column outside the grid is the
// index failure.
template <class Grid, class Make, class DecodeFirst, class CellsOf, class CellOf>
std::optional<Grid> decode_straight(std::span<const std::byte> input, std::uint64_t width,
                                    std::uint64_t height, Make make, DecodeFirst decode_first,
                                    CellsOf cells_of, CellOf cell_of) {
    std::optional<Grid> grid;
    if (shape_fits(height, width)) {
        try {
            grid.emplace(make());
        } catch (const std::bad_alloc&) {
            grid.reset();
        }
    }
    if (!grid) return decode_first();
    switch (decode_into(input, cells_of(*grid), width, height, cell_of)) {
        case DecodeInto::undecodable: return std::nullopt;
        case DecodeInto::out_of_bounds: fail_index_out_of_bounds();
        case DecodeInto::filled: break;
    }
    return grid;
}

}  // namespace tovik_mask
