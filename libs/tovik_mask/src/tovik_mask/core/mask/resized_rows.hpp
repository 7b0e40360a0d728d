#pragma once
// The rows of a resized float output, as the row-by-row decoding hands source rows over:
// which output rows select each source row, and how those rows are written from it.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tovik_mask/core/mask/grid.hpp"
#include "tovik_mask/core/mask/quotients.hpp"
#include "tovik_mask/core/mask/rescale.hpp"

namespace tovik_mask {

// The output rows that select each source row, which come in rising order, as do the rows
// the output rows select.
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

// The output rows that no source row writes, which must read zero: where the output was
// taken zero-filled they already do; where it was taken as it is, they are cleared as the
// rows after them are written, and at the end. Rows are written in rising order.
class UnwrittenRows {
public:
    UnwrittenRows(const RescalePlan& plan, float* out, Prefill prefill) noexcept
        : out_{out}, width_{plan.width}, height_{plan.height}, prefill_{prefill} {}

    // Output row y is about to be written whole: the rows since the last one written are not.
    void clear_before(std::uint64_t y) noexcept {
        if (next_ < y) [[unlikely]]
            skip_to(y);
    }
    void written(std::uint64_t y) noexcept { next_ = y + 1; }
    // After the last row.
    void finish() noexcept { clear_before(height_); }

private:
    // Out of line, so that the row loops it is inlined into stay as they were.
    [[gnu::noinline]] void skip_to(std::uint64_t y) noexcept {
        if (prefill_ == Prefill::nothing && width_ != 0)
            std::memset(out_ + next_ * width_, 0, (y - next_) * width_ * sizeof(float));
        next_ = y;
    }

    float* out_;
    std::size_t width_;
    std::uint64_t height_;
    Prefill prefill_;
    std::uint64_t next_ = 0;  // the first output row neither written nor cleared
};

// Output rows gathered from a decoded source row of bytes once, then copied. `out` holds what
// `prefill` says.
class GatheredRows {
public:
    GatheredRows(const RescalePlan& plan, const std::uint8_t* line, float* out, Prefill prefill)
        : selected_{plan}, column_of_{plan.source_width, plan.width}, kept_{keep_columns(plan)},
          line_{line}, width_{plan.width}, out_{out}, unwritten_{plan, out, prefill} {}

    bool wanted(std::uint64_t row) noexcept { return selected_.wanted(row); }
    void take(std::uint64_t row) noexcept {
        float* first = nullptr;
        selected_.each(row, [&](std::uint32_t y) {
            float* const target = out_ + std::size_t{y} * width_;
            unwritten_.clear_before(y);
            if (first == nullptr) {
                gather_row(line_, target, width_, kept_, column_of_, quotient_of_);
                first = target;
            } else {
                std::memcpy(target, first, width_ * sizeof(float));
            }
            unwritten_.written(y);
        });
    }

    // After the last row.
    void finish() noexcept { unwritten_.finish(); }

private:
    SelectedRows selected_;
    SourceSelection column_of_;
    KeptColumns kept_;
    const std::uint8_t* line_;
    std::size_t width_;
    float* out_;
    UnwrittenRows unwritten_;
    QuotientOf quotient_of_{};
};

// Output rows copied from a source row expanded into its resized form. Where rows are at least
// a block wide, a source row is expanded straight into the first output row that selects it.
// Its spill past its end lands in the next output row: when that selects the same source
// row, its copy covers the spill; otherwise the next source row expanded writes it whole, or,
// when that row is empty or never comes, the spill is cleared (with the whole row, where
// `out` was not taken zero-filled). Narrower rows are expanded into a line of their own and
// copied.
class CopiedRows {
public:
    // `line` (plan.width cells, room for run_block more) is needed only where not into_output.
    CopiedRows(const RescalePlan& plan, float* line, float* out, Prefill prefill) noexcept
        : selected_{plan}, line_{line}, width_{plan.width}, height_{plan.height}, out_{out},
          into_output_{into_output(plan)}, unwritten_{plan, out, prefill} {}

    // Whether the rows of `plan` are expanded straight into the output: then no line is
    // needed.
    static bool into_output(const RescalePlan& plan) noexcept { return plan.width >= run_block; }

    bool wanted(std::uint64_t row) noexcept { return selected_.wanted(row); }

    // Where the row that wanted() has just asked for is expanded.
    float* line_for(std::uint64_t row) noexcept {
        const std::uint32_t first = selected_.first();
        clear_spill_before(first);
        unwritten_.clear_before(first);
        if (!into_output_) {
            expanded_ = line_;
        } else {
            expanded_ = out_ + std::size_t{first} * width_;
            if (!selected_.selected_twice(row)) spilled_ = first + std::uint64_t{1};
        }
        return expanded_;
    }

    void take(std::uint64_t row) noexcept {
        selected_.each(row, [&](std::uint32_t y) {
            float* const target = out_ + std::size_t{y} * width_;
            if (target != expanded_) std::memcpy(target, expanded_, width_ * sizeof(float));
            unwritten_.written(y);
        });
    }

    // After the last row.
    void finish() noexcept {
        clear_spill_before(height_);
        unwritten_.finish();
    }

private:
    static constexpr std::uint64_t no_spill = ~std::uint64_t{0};

    // Clears the spill in an output row before `y`, which no expansion wrote over.
    void clear_spill_before(std::uint64_t y) noexcept {
        if (spilled_ < y) std::memset(out_ + spilled_ * width_, 0, run_block * sizeof(float));
        spilled_ = no_spill;
    }

    SelectedRows selected_;
    float* line_;
    std::size_t width_;
    std::uint64_t height_;
    float* out_;
    bool into_output_;
    UnwrittenRows unwritten_;
    float* expanded_ = nullptr;
    std::uint64_t spilled_ = no_spill;  // the output row the last spill may lie in, if any
};

}  // namespace tovik_mask
