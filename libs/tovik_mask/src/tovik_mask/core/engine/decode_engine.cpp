/*
 * Routes each decode to the kernel that fits its layout and output, for one of three cell kinds. A
 * layout fixes beforehand whether rows are resized, by which method and with which tables. The
 * decode then writes straight into the output or goes through a working line borrowed from the
 * caller's DecodeLines, which can be filled ahead of time so that decoding allocates nothing. An
 * output without cells still has its record judged.
 */
#include "tovik_mask/core/engine/decode_engine.hpp"

namespace tovik_mask {
namespace {

// Whether a mapped resize needs a line of its own: rows narrower than a block are always
// expanded there, and the last output row where the output has no room after it.
bool mapped_needs_line(const RescalePlan& plan, const MaskOutput& output) noexcept {
    // Expansion may spill up to a block past a row's end, so a row needs either room behind it or
    // a line to spill into.
    return plan.width < run_block || !output.room_after;
}

bool has_cells(const MaskLayout& layout) noexcept {
    return layout.rows() != 0 && layout.columns() != 0;
}

template <class Cell, class CellOf>
DecodeOutcome decode_cells(std::span<const std::byte> record, const MaskLayout& layout,
                           const CellKernels<Cell, CellOf>& kernels, const MaskOutput& output,
                           DecodeLines& lines, const RowKernels& all) {
    Cell* const cells = static_cast<Cell*>(output.cells);
    const std::uint64_t width = layout.width();
    const std::uint64_t height = layout.height();
    if (!layout.is_resized()) {
        // A mask without cells is never written to, room or not.
        if (output.room_after || !has_cells(layout))
            return kernels.in_place(record, cells, width, height, output.prefill);
        // One row plus the spill, counted in bytes: for float cells and width 100 that is (100 +
        // run_block) * 4.
        auto* const line = reinterpret_cast<Cell*>(lines.cells((width + run_block) * sizeof(Cell)));
        PlacedRows<Cell> rows{line, cells, width, height, output.prefill};
        return kernels.placed(record, line, width, height, rows);
    }
    // There is nothing to write, but the record must still decode and fit, and it is checked
    // against the source size, not the resized one.
    if (!has_cells(layout)) return all.check(record, width, height);
    const RescalePlan& plan = layout.plan();
    if (layout.method() == ResizeMethod::mapped) {
        Cell* const line =
            mapped_needs_line(plan, output)
                ? reinterpret_cast<Cell*>(lines.cells((std::size_t{plan.width} + run_block) * sizeof(Cell)))
                : nullptr;
        // A null line tells that the rows can be expanded in the output itself.
        MappedRows<Cell> rows{plan, line, cells, output.prefill, output.room_after};
        return kernels.mapped(record, line, width, height, layout.resized_columns(), rows);
    }
    // This line holds a source row, so it is sized by the record's width and not the plan's, at
    // one byte per cell whatever the output kind.
    std::uint8_t* const line = lines.levels(width + run_block);
    GatheredRows<Cell, CellOf> rows{plan, layout.kept_columns(), line, cells, output.prefill};
    return kernels.gathered(record, line, width, height, rows);
}

}  // namespace

MaskLayout MaskLayout::unresized(std::uint64_t width, std::uint64_t height) noexcept {
    return MaskLayout{width, height};
}

MaskLayout MaskLayout::resized(std::uint64_t width, std::uint64_t height, const RescalePlan& plan) {
    MaskLayout layout{width, height};
    // The plan stays unset here, so is_resized() is false and decoding takes the unresized path.
    if (plan.kind == RescalePlan::Kind::copy) return layout;
    layout.plan_ = plan;
    // Just a sampling plan with cells gets tables, and just the one its method reads; the other
    // stays empty.
    if (plan.kind == RescalePlan::Kind::sample && plan.width != 0 && plan.height != 0) {
        layout.method_ = resize_method(plan);
        if (layout.method_ == ResizeMethod::mapped) {
            // The qualifier is needed: the member of the same name would hide the free function
            // here.
            layout.to_ = tovik_mask::resized_columns(plan);
        } else {
            layout.kept_ = keep_columns(plan);
        }
    }
    return layout;
}

std::uint64_t MaskLayout::rows() const noexcept { return plan_ ? plan_->height : height_; }
std::uint64_t MaskLayout::columns() const noexcept { return plan_ ? plan_->width : width_; }

std::byte* DecodeLines::at_least(OwnedBuffer<std::byte>& line, std::size_t& size, std::size_t bytes) {
    // Lines only grow: after a request for 100 bytes, one for 80 reuses the buffer and one for 120
    // replaces it. Old contents are not carried over, and pointers handed out before a replacement
    // must not be used after it. The size is updated last, so a failed allocation leaves buffer
    // and size in agreement.
    if (size < bytes) {
        line = allocate_uninitialised<std::byte>(bytes);
        size = bytes;
    }
    return line.get();
}

std::byte* DecodeLines::cells(std::size_t bytes) { return at_least(cells_, cells_size_, bytes); }

std::uint8_t* DecodeLines::levels(std::size_t cells) {
    return reinterpret_cast<std::uint8_t*>(at_least(levels_, levels_size_, cells));
}

// Repeats the case distinctions and sizes of decode_cells. The two must change together, or
// decode_mask would allocate in the middle of a decode and could throw there.
void DecodeLines::prepare(const MaskLayout& layout, CellKind kind, const MaskOutput& output) {
    const std::size_t cell = cell_bytes(kind);
    if (!layout.is_resized()) {
        if (!output.room_after && has_cells(layout)) cells((layout.width() + run_block) * cell);
        return;
    }
    if (!has_cells(layout)) return;
    if (layout.method() == ResizeMethod::gathered) {
        levels(layout.width() + run_block);
    } else if (mapped_needs_line(layout.plan(), output)) {
        cells((std::size_t{layout.plan().width} + run_block) * cell);
    }
}

DecodeOutcome decode_mask(std::span<const std::byte> record, const MaskLayout& layout,
                          CellKind kind, const MaskOutput& output, DecodeLines& lines,
                          const RowKernels& kernels) {
    switch (kind) {
        case CellKind::quotient:
            return decode_cells(record, layout, kernels.quotients, output, lines, kernels);
        case CellKind::level:
            return decode_cells(record, layout, kernels.levels, output, lines, kernels);
        case CellKind::is_set:
            return decode_cells(record, layout, kernels.booleans, output, lines, kernels);
    }
    // Reached just for a value outside the enumeration.
    return DecodeOutcome::undecodable;
}

DecodeOutcome check_mask(std::span<const std::byte> record, std::uint64_t width,
                         std::uint64_t height) {
    // Needs neither layout nor lines, so callers can judge a record before they have any output
    // memory.
    return row_kernels().check(record, width, height);
}

}  // namespace tovik_mask
