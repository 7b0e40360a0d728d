#pragma once
// Decoding straight into a grid: the rows are expanded as the reader hands them over, so no
// model is stored between. The outcome is that of decoding first and expanding afterwards:
// bytes that do not decode are refused even when a row read before the refusal lay outside
// the grid.

#include <cstdint>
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

}  // namespace tovik_mask
