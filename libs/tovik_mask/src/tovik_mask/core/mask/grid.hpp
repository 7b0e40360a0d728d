#pragma once
// MaskGrid: rows x columns unsigned 8-bit cells, row-major and contiguous in one owned,
// zero-filled buffer; cell (i, j) lies at byte i * columns + j.

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <span>

#include "tovik_mask/core/common/allocation.hpp"

namespace tovik_mask {

inline constexpr std::uint64_t max_cell_count = (std::uint64_t{1} << 63) - 1;

// Runs of cells are written in whole blocks of this many, which may spill past the last cell
// of a grid: every buffer that rows are expanded into has room for as many more.
inline constexpr std::uint64_t run_block = 64;

// What the cells that rows are expanded into hold beforehand: zeros, so that rows the model
// does not reach are left alone, or nothing yet, so that every cell no change point writes
// (empty rows and rows not reached) is zeroed by the expansion.
enum class Prefill { zeros, nothing };

// Whether the product of the non-zero dimensions stays within 2^63 - 1, so that even a grid
// of 0 rows and 2^63 columns is too large.
bool shape_fits(std::uint64_t rows, std::uint64_t columns) noexcept;

// The number of cells of a rows x columns grid; a shape that does not fit is refused
// (internal failure).
std::uint64_t checked_cell_count(std::uint64_t rows, std::uint64_t columns);

// Whether model row i may stand in a grid of height x width: a row with change points must
// lie inside it, and so must an empty one unless the grid has no columns at all.
constexpr bool row_fits(std::uint64_t i, bool has_points, std::uint64_t width,
                        std::uint64_t height) noexcept {
    return i < height || (!has_points && width == 0);
}

// The internal failure of an index outside a grid.
[[noreturn]] void fail_index_out_of_bounds(
    std::source_location where = std::source_location::current());

// The cell mapping of the byte grid itself (expansion and resampling take a mapping from
// byte values to cells); resampling recognises it and copies runs whole.
struct SameByte {
    std::uint8_t operator()(std::uint8_t v) const noexcept { return v; }
};

// The cell mapping of boolean masks, bytes of 0 or 1: whether the level is not 0.
struct LevelIsSet {
    std::uint8_t operator()(std::uint8_t v) const noexcept { return v != 0 ? 1 : 0; }
};

class MaskGrid {
public:
    // A zero-filled grid, with room for run_block cells after its last; the shape must
    // already have passed checked_cell_count.
    static MaskGrid zeroed(std::uint64_t rows, std::uint64_t columns) {
        const std::uint64_t count = rows * columns;
        return MaskGrid{rows, columns, allocate_zeroed<std::uint8_t>(count == 0 ? 0 : count + run_block)};
    }

    std::uint64_t rows() const noexcept { return rows_; }
    std::uint64_t columns() const noexcept { return columns_; }
    std::size_t size() const noexcept { return rows_ * columns_; }
    std::uint8_t* data() noexcept { return cells_.get(); }
    const std::uint8_t* data() const noexcept { return cells_.get(); }
    std::span<const std::uint8_t> cells() const noexcept { return {cells_.get(), size()}; }

private:
    MaskGrid(std::uint64_t rows, std::uint64_t columns, OwnedBuffer<std::uint8_t> cells)
        : rows_{rows}, columns_{columns}, cells_{std::move(cells)} {}

    std::uint64_t rows_;
    std::uint64_t columns_;
    OwnedBuffer<std::uint8_t> cells_;
};

}  // namespace tovik_mask
