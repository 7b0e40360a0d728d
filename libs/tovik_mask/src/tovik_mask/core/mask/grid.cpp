/*
 * Judges a grid's shape before its cell count is formed, and reports refusals through fail.
 */
#include "tovik_mask/core/mask/grid.hpp"

#include "tovik_mask/core/common/internal_failure.hpp"

namespace tovik_mask {

bool shape_fits(std::uint64_t rows, std::uint64_t columns) noexcept {
    const std::uint64_t r = rows == 0 ? 1 : rows;
    const std::uint64_t c = columns == 0 ? 1 : columns;
    std::uint64_t product = 0;
    // Without the overflow test, 2^32 x 2^32 would wrap to 0 and pass the limit.
    return !__builtin_mul_overflow(r, c, &product) && product <= max_cell_count;
}

std::uint64_t checked_cell_count(std::uint64_t rows, std::uint64_t columns) {
    if (!shape_fits(rows, columns)) fail("shape too large for a mask grid");
    // Cannot wrap: shape_fits has bounded a product at least this large.
    return rows * columns;
}

void fail_index_out_of_bounds(std::source_location where) {
    fail("index out of bounds", where);
}

}  // namespace tovik_mask
