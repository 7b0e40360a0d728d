#pragma once
// Definition of resample (declared in mask/rescale.hpp): output samples are gathered straight
// from the grid through the row and column selections.

#include <cstddef>
#include <cstring>
#include <type_traits>

namespace tovik_mask {
namespace resample_detail {

// out[k] = cell_of(in[k]) for k < count; a plain copy for the byte grid's own mapping.
template <class Cell, class CellOf>
void map_run(const std::uint8_t* in, std::size_t count, Cell* out, CellOf& cell_of) {
    if constexpr (std::is_same_v<Cell, std::uint8_t> && std::is_same_v<CellOf, SameByte>) {
        if (count != 0) std::memcpy(out, in, count);
    } else {
        for (std::size_t k = 0; k < count; ++k) out[k] = cell_of(in[k]);
    }
}

}  // namespace resample_detail

template <class Cell, class CellOf>
void gather_row(const std::uint8_t* from, Cell* line, std::size_t width, const KeptColumns& kept,
                const SourceSelection& column_of, CellOf& cell_of) {
    if (kept.same_columns) {
        resample_detail::map_run(from, width, line, cell_of);
    } else if (!kept.columns.empty()) {
        const std::uint32_t* const columns = kept.columns.data();
        for (std::size_t x = 0; x < width; ++x) line[x] = cell_of(from[columns[x]]);
    } else {
        for (std::size_t x = 0; x < width; ++x) {
            line[x] = cell_of(from[column_of(static_cast<std::uint32_t>(x))]);
        }
    }
}

template <class Cell, class CellOf>
void resample(const MaskGrid& grid, const RescalePlan& plan, Cell* out, CellOf cell_of) {
    static_assert(std::is_trivially_copyable_v<Cell>, "rows are repeated by memcpy");
    using Kind = RescalePlan::Kind;
    const std::uint8_t* const source = grid.data();
    const std::size_t source_width = plan.source_width;

    if (plan.kind == Kind::all_zero) return;
    if (plan.kind == Kind::copy) {
        resample_detail::map_run(source, source_width * plan.source_height, out, cell_of);
        return;
    }

    const std::size_t width = plan.width;
    const std::size_t height = plan.height;
    if (width == 0 || height == 0) return;
    const SourceSelection row_of{plan.source_height, plan.height};
    const SourceSelection column_of{plan.source_width, plan.width};
    const KeptColumns kept = keep_columns(plan);
    std::uint32_t previous_row = 0;
    for (std::size_t y = 0; y < height; ++y) {
        Cell* const line = out + y * width;
        const std::uint32_t row = row_of(static_cast<std::uint32_t>(y));
        // Upscaled rows repeat their predecessor: one copy instead of a second gather.
        if (y != 0 && row == previous_row) {
            std::memcpy(line, line - width, width * sizeof(Cell));
            continue;
        }
        previous_row = row;
        gather_row(source + std::size_t{row} * source_width, line, width, kept, column_of, cell_of);
    }
}

}  // namespace tovik_mask
