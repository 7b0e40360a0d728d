#pragma once
// Expansion of change-point rows into a zero-filled row-major buffer of cells, shared by the
// byte grid and the float output so that both follow one rule, failures included.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "mask/grid.hpp"
#include "model/mask_model.hpp"

namespace tovik_mask {

// Sixteen bytes of copies of v, stored as one unaligned vector store.
template <class Cell>
struct Group {
    static constexpr std::uint64_t lanes = 16 / sizeof(Cell);
    explicit Group(Cell v) noexcept { std::fill(std::begin(cells), std::end(cells), v); }
    void store(Cell* p) const noexcept { std::memcpy(p, cells, sizeof cells); }
    Cell cells[lanes];
};

// Fills [p, p + n). Runs are short and many, so cells go sixteen bytes at a time, with a
// last, overlapping group instead of a scalar tail.
template <class Cell>
inline void fill_run(Cell* p, std::uint64_t n, Cell v) noexcept {
    using G = Group<Cell>;
    if (n < G::lanes) {
        for (std::uint64_t k = 0; k < n; ++k) p[k] = v;
        return;
    }
    const G group{v};
    std::uint64_t k = 0;
    for (; k + G::lanes <= n; k += G::lanes) group.store(p + k);
    if (k < n) group.store(p + n - G::lanes);
}

// Fills the gap [p, p + n) of a row that has `room` cells from p to its end. A gap of up to
// 64 cells with room for 64 (or of up to 16 with room for 16) is written as one fixed block:
// the cells past the gap belong to the same row and are all written again later (by the
// change point that ends the gap, a later gap or the final run), and a fixed block costs no
// mispredicted loop exit, which dominates when runs are short and their lengths vary.
template <std::uint64_t block, class Cell>
inline void fill_block(Cell* p, Cell v) noexcept {
    using G = Group<Cell>;
    const G group{v};
    for (std::uint64_t k = 0; k < block; k += G::lanes) group.store(p + k);
}

template <class Cell>
inline void fill_gap(Cell* p, std::uint64_t n, std::uint64_t room, Cell v) noexcept {
    if (n <= 64 && room >= 64) return fill_block<64>(p, v);
    if (n <= 16 && room >= 16) return fill_block<16>(p, v);
    fill_run(p, n, v);
}

// Expands rows, one change point at a time, into `cells`: height x width zero cells, row-major.
// `cell_of(v)` maps a value's low 8 bits to a cell. Each change point's value holds from its
// column up to the next change point; before the first it is 0, after the last the last value
// runs to the end of the row. A change point whose column is not above the previous one moves
// the cursor back behind itself, so the next run overwrites what earlier points set. Rows the
// model does not reach, and empty rows, stay zero. Each step answers false when its row or
// column lies outside the grid, and nothing is written then.
template <class Cell, class CellOf>
class RowExpander {
public:
    RowExpander(Cell* cells, std::uint64_t width, std::uint64_t height, CellOf cell_of) noexcept
        : cells_{cells}, width_{width}, height_{height}, cell_of_{cell_of} {}

    // Row i starts; `has_points` tells whether any change point follows. An empty row must
    // lie inside the grid too, unless the grid has no columns at all.
    bool begin_row(std::uint64_t i, bool has_points) noexcept {
        line_ = nullptr;
        if (!has_points) return width_ == 0 || i < height_;
        if (i >= height_) return false;
        line_ = cells_ + i * width_;
        cursor_ = 0;
        held_ = Cell{};  // the value a gap takes: that of the previous point, 0 before the first
        return true;
    }

    bool add_point(ChangePoint point) noexcept {
        // A column at or beyond the width fails, whether it would have been reached while
        // filling the gap before it or when the point itself is written.
        if (point.column >= width_) return false;
        if (cursor_ < point.column) {
            fill_gap(line_ + cursor_, point.column - cursor_, width_ - cursor_, held_);
        }
        held_ = cell_of_(static_cast<std::uint8_t>(point.value & 0xFF));
        line_[point.column] = held_;
        cursor_ = std::uint64_t{point.column} + 1;
        return true;
    }

    void end_row() noexcept {
        if (line_ != nullptr && cursor_ < width_) fill_run(line_ + cursor_, width_ - cursor_, held_);
    }

private:
    Cell* cells_;
    std::uint64_t width_;
    std::uint64_t height_;
    CellOf cell_of_;
    Cell* line_ = nullptr;
    std::uint64_t cursor_ = 0;
    Cell held_{};
};

// Expands every row of the model; a row or column outside the grid is the index failure.
template <class Cell, class CellOf>
void expand_rows(const MaskModel& model, std::uint64_t width, std::uint64_t height,
                 Cell* cells, CellOf cell_of) {
    RowExpander<Cell, CellOf> expander{cells, width, height, cell_of};
    const std::size_t rows = model.row_count();
    for (std::size_t i = 0; i < rows; ++i) {
        const MaskRow row = model.row(i);
        if (!expander.begin_row(i, !row.empty())) fail_index_out_of_bounds();
        for (const ChangePoint& point : row) {
            if (!expander.add_point(point)) fail_index_out_of_bounds();
        }
        expander.end_row();
    }
}

}  // namespace tovik_mask
