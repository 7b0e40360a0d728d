/*
 * Checks a mask's shape, then obtains its grid and has the row kernels expand rows into it, from a
 * model or straight from the bytes. The route from bytes falls back to the one through a model
 * when the grid cannot be had.
 */
#include "tovik_mask/core/mask/fill.hpp"

#include "tovik_mask/core/common/internal_failure.hpp"
#include "tovik_mask/core/mask/decode_into.hpp"
#include "tovik_mask/core/kernels/row_kernels.hpp"
#include "tovik_mask/core/model/decode.hpp"

namespace tovik_mask {

bool shape_fits(std::uint64_t rows, std::uint64_t columns) noexcept {
    // A zero side counts as one, so an empty mask is still limited by its other side: 0 x 2^40 is
    // judged as 2^40 cells, not as 0.
    const std::uint64_t r = rows == 0 ? 1 : rows;
    const std::uint64_t c = columns == 0 ? 1 : columns;
    std::uint64_t product = 0;
    return !__builtin_mul_overflow(r, c, &product) && product <= max_cell_count;
}

std::uint64_t checked_cell_count(std::uint64_t rows, std::uint64_t columns) {
    if (!shape_fits(rows, columns)) fail("shape too large for a mask grid");
    // This cannot wrap once the shape fits, and gives 0 for an empty mask.
    return rows * columns;
}

void fail_index_out_of_bounds(std::source_location where) {
    fail("index out of bounds", where);
}

MaskGrid fill_mask_grid(const MaskModel& model, std::uint64_t width, std::uint64_t height) {
    checked_cell_count(height, width);
    MaskGrid grid = MaskGrid::zeroed(height, width);
    row_kernels().expand_bytes(model, width, height, grid.data(), Prefill::zeros);
    return grid;
}

std::optional<MaskGrid> decode_mask_grid(std::span<const std::byte> input, std::uint64_t width,
                                         std::uint64_t height) {
    return decode_straight<MaskGrid>(
        input, width, height, [&] { return MaskGrid::zeroed(height, width); },
        [&]() -> std::optional<MaskGrid> {
            // Decoding comes first, so undecodable bytes give nullopt before fill_mask_grid can
            // fail on the shape or memory.
            const std::optional<MaskModel> model = decode_mask_model(input);
            if (!model) return std::nullopt;
            return fill_mask_grid(*model, width, height);
        },
        [](MaskGrid& grid) { return grid.data(); }, row_kernels().decode_bytes, Prefill::zeros);
}

}  // namespace tovik_mask
