#pragma once
// Where the rows of a mask go when they are decoded one at a time into a line rather than
// straight into their place: the rows of an output without room for the writer's spill past
// its end, and the rows of a resized output. The row-by-row kernels ask such a target whether
// source row i is wanted, where to expand it, and hand it over once it is complete; the rows
// come in rising order. Outputs are row-major, `width` cells a row.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tovik_mask/core/mask/grid.hpp"
#include "tovik_mask/core/mask/rescale.hpp"

namespace tovik_mask {

// The output rows that select each source row, in rising order.
class SelectedRows {
public:
    explicit SelectedRows(const RescalePlan& plan) noexcept
        : row_of_{plan.source_height, plan.height}, height_{plan.width == 0 ? 0 : plan.height} {}

    // Whether any output row selects source row `row`; an output without columns wants none.
    bool wanted(std::uint64_t row) noexcept {
        while (next_ < height_ && row_of_(next_) < row) ++next_;
        return next_ < height_ && row_of_(next_) == row;
    }

    // After wanted(row) has answered true: the first output row that selects `row`, and
    // whether the next one does too.
    std::uint32_t first() const noexcept { return next_; }
    bool selected_twice(std::uint64_t row) const noexcept {
        return next_ + 1 < height_ && row_of_(next_ + 1) == row;
    }

    // Calls write(y) for each output row y that selects `row`, in order.
    template <class Write>
    void each(std::uint64_t row, Write write) {
        for (; next_ < height_ && row_of_(next_) == row; ++next_) write(next_);
    }

private:
    SourceSelection row_of_;
    std::uint32_t height_;
    std::uint32_t next_ = 0;
};

// The output rows no source row writes, which must read zero: where the output was taken
// zero-filled they already do; otherwise they are cleared as the rows after them are
// written, and at the end. Rows are written in rising order.
template <class Cell>
class UnwrittenRows {
public:
    UnwrittenRows(Cell* out, std::uint64_t width, std::uint64_t height, Prefill prefill) noexcept
        : out_{out}, width_{width}, height_{height}, prefill_{prefill} {}

    // Output row y is about to be written whole: the rows since the last one written are not.
    void clear_before(std::uint64_t y) noexcept {
        if (next_ < y) [[unlikely]]
            skip_to(y);
    }
    void written(std::uint64_t y) noexcept { next_ = y + 1; }
    // After the last row.
    void finish() noexcept { clear_before(height_); }

private:
    // Out of line: the row loops it is inlined into keep their registers.
    [[gnu::noinline]] void skip_to(std::uint64_t y) noexcept {
        if (prefill_ == Prefill::nothing && width_ != 0)
            std::memset(out_ + next_ * width_, 0, (y - next_) * width_ * sizeof(Cell));
        next_ = y;
    }

    Cell* out_;
    std::uint64_t width_;
    std::uint64_t height_;
    Prefill prefill_;
    std::uint64_t next_ = 0;  // the first output row neither written nor cleared
};

// The rows of an unresized output that has no room for the writer's spill past its end:
// each row is expanded into a line (width cells, room for run_block more) and copied into
// place.
template <class Cell>
class PlacedRows {
public:
    PlacedRows(const Cell* line, Cell* out, std::uint64_t width, std::uint64_t height,
               Prefill prefill) noexcept
        : line_{line}, out_{out}, width_{width}, unwritten_{out, width, height, prefill} {}

    bool wanted(std::uint64_t) noexcept { return true; }
    void take(std::uint64_t row) noexcept {
        unwritten_.clear_before(row);
        std::memcpy(out_ + row * width_, line_, width_ * sizeof(Cell));
        unwritten_.written(row);
    }
    // After the last row of a record that fits.
    void finish() noexcept { unwritten_.finish(); }

private:
    const Cell* line_;
    Cell* out_;
    std::uint64_t width_;
    UnwrittenRows<Cell> unwritten_;
};

// The rows of a resized output whose source rows are expanded straight into their resized
// form and copied to every output row that selects them. Where rows are at least a block
// wide, a source row is expanded straight into the first output row that selects it. Its
// spill past that row's end lands in the next output row: when that selects the same source
// row, its copy covers the spill; otherwise the next source row expanded writes it whole, or,
// when that row is empty or never comes, the spill is cleared. The last output row is
// expanded into its place only where the output has room after its end (`room_after`);
// narrower rows always go through `line` (width cells, room for run_block more) and are
// copied.
template <class Cell>
class MappedRows {
public:
    MappedRows(const RescalePlan& plan, Cell* line, Cell* out, Prefill prefill,
               bool room_after) noexcept
        : selected_{plan}, line_{line}, width_{plan.width}, height_{plan.height}, out_{out},
          into_output_{plan.width >= run_block}, room_after_{room_after},
          unwritten_{out, plan.width, plan.height, prefill} {}

    bool wanted(std::uint64_t row) noexcept { return selected_.wanted(row); }

    // Where the row that wanted() has just asked for is expanded.
    Cell* line_for(std::uint64_t row) noexcept {
        const std::uint32_t first = selected_.first();
        clear_spill_before(first);
        unwritten_.clear_before(first);
        const bool last = first + std::uint64_t{1} == height_;
        if (!into_output_ || (last && !room_after_)) {
            expanded_ = line_;
        } else {
            expanded_ = out_ + std::size_t{first} * width_;
            if (!last && !selected_.selected_twice(row)) spilled_ = first + std::uint64_t{1};
        }
        return expanded_;
    }

    void take(std::uint64_t row) noexcept {
        selected_.each(row, [&](std::uint32_t y) {
            Cell* const target = out_ + std::size_t{y} * width_;
            if (target != expanded_) std::memcpy(target, expanded_, width_ * sizeof(Cell));
            unwritten_.written(y);
        });
    }

    // After the last row of a record that fits.
    void finish() noexcept {
        clear_spill_before(height_);
        unwritten_.finish();
    }

private:
    static constexpr std::uint64_t no_spill = ~std::uint64_t{0};

    // Clears the spill in an output row before `y`, which no expansion wrote over.
    void clear_spill_before(std::uint64_t y) noexcept {
        if (spilled_ < y) std::memset(out_ + spilled_ * width_, 0, run_block * sizeof(Cell));
        spilled_ = no_spill;
    }

    SelectedRows selected_;
    Cell* line_;
    std::size_t width_;
    std::uint64_t height_;
    Cell* out_;
    bool into_output_;
    bool room_after_;
    UnwrittenRows<Cell> unwritten_;
    Cell* expanded_ = nullptr;
    std::uint64_t spilled_ = no_spill;  // the output row the last spill may lie in, if any
};

// The rows of a resized output whose source rows are expanded as bytes into `line` and
// gathered into the first output row that selects them, then copied to the others.
template <class Cell, class CellOf>
class GatheredRows {
public:
    GatheredRows(const RescalePlan& plan, const KeptColumns& kept, const std::uint8_t* line,
                 Cell* out, Prefill prefill) noexcept
        : selected_{plan}, column_of_{plan.source_width, plan.width}, kept_{kept}, line_{line},
          width_{plan.width}, out_{out}, unwritten_{out, plan.width, plan.height, prefill} {}

    bool wanted(std::uint64_t row) noexcept { return selected_.wanted(row); }
    void take(std::uint64_t row) noexcept {
        const Cell* first = nullptr;
        selected_.each(row, [&](std::uint32_t y) {
            Cell* const target = out_ + std::size_t{y} * width_;
            unwritten_.clear_before(y);
            if (first == nullptr) {
                gather_row(line_, target, width_, kept_, column_of_, cell_of_);
                first = target;
            } else {
                std::memcpy(target, first, width_ * sizeof(Cell));
            }
            unwritten_.written(y);
        });
    }

    // After the last row of a record that fits.
    void finish() noexcept { unwritten_.finish(); }

private:
    SelectedRows selected_;
    SourceSelection column_of_;
    const KeptColumns& kept_;
    const std::uint8_t* line_;
    std::size_t width_;
    Cell* out_;
    UnwrittenRows<Cell> unwritten_;
    CellOf cell_of_{};
};

// No row is wanted: the record is only judged, and its rows checked against the size.
struct NoRows {
    bool wanted(std::uint64_t) noexcept { return false; }
    void take(std::uint64_t) noexcept {}
};

}  // namespace tovik_mask
