#pragma once
// Expansion of change-point rows into a zero-filled row-major buffer of cells, shared by the
// byte grid and the float output so that both follow one rule, failures included.

#include <algorithm>
#include <cstdint>

#include "mask/grid.hpp"
#include "model/mask_model.hpp"

namespace tovik_mask {

// `cells` holds height x width zero cells; `cell_of(v)` maps a value's low 8 bits to a cell.
// Each change point's value holds from its column up to the next change point; before the
// first it is 0, after the last the last value runs to the end of the row. A change point
// whose column is not above the previous one moves the cursor back behind itself, so the
// next run overwrites what earlier points set. Rows the model does not reach stay zero.
template <class Cell, class CellOf>
void expand_rows(const MaskModel& model, std::uint64_t width, std::uint64_t height,
                 Cell* cells, CellOf cell_of) {
    const std::size_t rows = model.row_count();
    for (std::size_t i = 0; i < rows; ++i) {
        const MaskRow row = model.row(i);
        if (row.empty()) {
            // An empty row is all zero, already true of the buffer; it must still lie
            // inside the grid unless the grid has no columns at all.
            if (width != 0 && i >= height) fail_index_out_of_bounds();
            continue;
        }
        if (i >= height) fail_index_out_of_bounds();
        Cell* const line = cells + i * width;
        std::uint64_t cursor = 0;
        Cell held{};  // the value a gap takes: that of the previous point, 0 before the first
        for (const ChangePoint& point : row) {
            // A column at or beyond the width fails, whether it would have been reached while
            // filling the gap before it or when the point itself is written.
            if (point.column >= width) fail_index_out_of_bounds();
            if (cursor < point.column) std::fill(line + cursor, line + point.column, held);
            held = cell_of(static_cast<std::uint8_t>(point.value & 0xFF));
            line[point.column] = held;
            cursor = std::uint64_t{point.column} + 1;
        }
        if (cursor < width) std::fill(line + cursor, line + width, held);
    }
}

}  // namespace tovik_mask
