/*
 * Turns a model into a byte grid: the shape is checked, zeroed cells are allocated, and the rows
 * are expanded into them.
 */
#include "mask/fill.hpp"

#include "common/internal_failure.hpp"
#include "mask/expand_rows.hpp"

namespace tovik_mask {

std::uint64_t checked_cell_count(std::uint64_t rows, std::uint64_t columns) {
    // A zero side counts as 1, so the other side must still fit the limit: 0 x 5 checks 5 but
    // returns 0.
    const std::uint64_t r = rows == 0 ? 1 : rows;
    const std::uint64_t c = columns == 0 ? 1 : columns;
    std::uint64_t product = 0;
    if (__builtin_mul_overflow(r, c, &product) || product > max_cell_count) {
        fail("shape too large for a mask grid");
    }
    return rows * columns;
}

void fail_index_out_of_bounds(std::source_location where) {
    fail("index out of bounds", where);
}

MaskGrid fill_mask_grid(const MaskModel& model, std::uint64_t width, std::uint64_t height) {
    // Called for its failure alone, before any memory is requested.
    checked_cell_count(height, width);
    MaskGrid grid = MaskGrid::zeroed(height, width);
    expand_rows(model, width, height, grid.data(), [](std::uint8_t v) { return v; });
    return grid;
}

}  // namespace tovik_mask
