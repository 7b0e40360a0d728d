#include "tovik_mask_tools/core/batch/decode_masks.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#include "tovik_mask/core/common/allocation.hpp"
#include "tovik_mask/core/kernels/row_kernels.hpp"
#include "tovik_mask/core/mask/grid.hpp"
#include "tovik_mask/core/mask/quotients.hpp"
#include "tovik_mask/core/mask/rescale.hpp"
#include "tovik_mask_tools/core/batch/worker_pool.hpp"

namespace tovik_mask_tools {
namespace {

using tovik_mask::DecodeInto;
using tovik_mask::LineRows;
using tovik_mask::OwnedBuffer;
using tovik_mask::RescalePlan;
using tovik_mask::run_block;
using tovik_mask::SourceSelection;

constexpr std::uint64_t u32_limit = std::uint64_t{1} << 32;
constexpr std::size_t no_fault = std::numeric_limits<std::size_t>::max();

// How the masks of a batch are written.
enum class Road : std::uint8_t {
    plain,     // unresized: the rows expanded in place
    mapped,    // resized: each source row expanded into its resized form, then copied
    gathered,  // resized far down: each source row expanded as bytes, then gathered
    checked    // resized to no cells: the rows are only checked against the size
};

// The rows of a mask resized to no cells: none is wanted.
class NoRows final : public LineRows {
public:
    bool wanted(std::uint64_t) noexcept override { return false; }
    void take(std::uint64_t) noexcept override {}
};

// The output rows of one resized mask, in order, as the source rows they select come in;
// rows that select a source row no one expanded (empty or not listed) are cleared.
template <class Cell>
class OutputRows {
public:
    OutputRows(const RescalePlan& plan, Cell* mask) noexcept
        : row_of_{plan.source_height, plan.height}, width_{plan.width},
          height_{plan.width == 0 ? 0 : plan.height}, mask_{mask} {}

    bool wanted(std::uint64_t row) noexcept {
        const std::uint64_t from = next_;
        while (next_ < height_ && row_of_(static_cast<std::uint32_t>(next_)) < row) ++next_;
        clear(from, next_);
        return next_ < height_ && row_of_(static_cast<std::uint32_t>(next_)) == row;
    }

    // Calls write(target) for each output row that selects `row`, in order.
    template <class Write>
    void each(std::uint64_t row, Write write) noexcept {
        for (; next_ < height_ && row_of_(static_cast<std::uint32_t>(next_)) == row; ++next_)
            write(mask_ + next_ * width_);
    }

    std::size_t width() const noexcept { return width_; }

    // After the last source row.
    void finish() noexcept {
        clear(next_, height_);
        next_ = height_;
    }

private:
    void clear(std::uint64_t from, std::uint64_t to) noexcept {
        if (to > from) std::memset(mask_ + from * width_, 0, (to - from) * width_ * sizeof(Cell));
    }

    SourceSelection row_of_;
    std::size_t width_;
    std::uint64_t height_;
    Cell* mask_;
    std::uint64_t next_ = 0;
};

// Rows of an unresized mask, expanded into a line and copied into place: nothing is written
// past the mask, where the in-place writer's spill could reach another thread's mask or the
// end of the output.
template <class Cell>
class PlacedRows final : public LineRows {
public:
    PlacedRows(const Cell* line, Cell* mask, std::uint64_t width, std::uint64_t height) noexcept
        : line_{line}, mask_{mask}, width_{width}, height_{height} {}

    bool wanted(std::uint64_t) noexcept override { return true; }
    void take(std::uint64_t row) noexcept override {
        clear_to(row);
        std::memcpy(mask_ + row * width_, line_, width_ * sizeof(Cell));
        next_ = row + 1;
    }
    void finish() noexcept { clear_to(height_); }

private:
    // Rows from the last taken up to `row` were empty or not listed.
    void clear_to(std::uint64_t row) noexcept {
        if (row > next_) std::memset(mask_ + next_ * width_, 0, (row - next_) * width_ * sizeof(Cell));
        next_ = std::max(next_, row);
    }

    const Cell* line_;
    Cell* mask_;
    std::uint64_t width_;
    std::uint64_t height_;
    std::uint64_t next_ = 0;
};

// Resized rows expanded into a line, copied to every output row that selects them.
template <class Cell>
class ResizedRows final : public LineRows {
public:
    ResizedRows(const RescalePlan& plan, const Cell* line, Cell* mask) noexcept
        : selected_{plan, mask}, line_{line} {}

    bool wanted(std::uint64_t row) noexcept override { return selected_.wanted(row); }
    void take(std::uint64_t row) noexcept override {
        selected_.each(row, [&](Cell* target) {
            std::memcpy(target, line_, selected_.width() * sizeof(Cell));
        });
    }
    void finish() noexcept { selected_.finish(); }

private:
    OutputRows<Cell> selected_;
    const Cell* line_;
};

// Source rows expanded as bytes, gathered into the first output row that selects them and
// copied from there to the others.
template <class Cell, class CellOf>
class SampledRows final : public LineRows {
public:
    SampledRows(const RescalePlan& plan, const tovik_mask::KeptColumns& kept,
                const std::uint8_t* bytes, Cell* mask) noexcept
        : selected_{plan, mask}, column_of_{plan.source_width, plan.width}, kept_{kept},
          bytes_{bytes} {}

    bool wanted(std::uint64_t row) noexcept override { return selected_.wanted(row); }
    void take(std::uint64_t row) noexcept override {
        const Cell* first = nullptr;
        selected_.each(row, [&](Cell* target) {
            if (first == nullptr) {
                tovik_mask::gather_row(bytes_, target, selected_.width(), kept_, column_of_, cell_of_);
                first = target;
            } else {
                std::memcpy(target, first, selected_.width() * sizeof(Cell));
            }
        });
    }
    void finish() noexcept { selected_.finish(); }

private:
    OutputRows<Cell> selected_;
    SourceSelection column_of_;
    const tovik_mask::KeptColumns& kept_;
    const std::uint8_t* bytes_;
    CellOf cell_of_{};
};

// The row kernels a batch of one cell type uses.
template <class Cell>
struct CellKernels {
    DecodeInto (*in_place)(std::span<const std::byte>, Cell*, std::uint64_t, std::uint64_t,
                           tovik_mask::Prefill);
    DecodeInto (*lines)(std::span<const std::byte>, Cell*, std::uint64_t, std::uint64_t,
                        LineRows&);
    DecodeInto (*resized_lines)(std::span<const std::byte>, Cell*, std::uint64_t, std::uint64_t,
                                const std::uint32_t*, LineRows&);
};

CellKernels<float> kernels_of(const tovik_mask::RowKernels& k, tovik_mask::QuotientOf) noexcept {
    return {k.decode_floats, k.decode_float_lines, k.decode_resized_float_lines};
}
CellKernels<std::uint8_t> kernels_of(const tovik_mask::RowKernels& k, tovik_mask::SameByte) noexcept {
    return {k.decode_bytes, k.decode_byte_lines, k.decode_resized_byte_lines};
}
CellKernels<std::uint8_t> kernels_of(const tovik_mask::RowKernels& k, tovik_mask::LevelIsSet) noexcept {
    return {k.decode_booleans, k.decode_boolean_lines, k.decode_resized_boolean_lines};
}

RecordFault::Kind fault_of(DecodeInto outcome) noexcept {
    return outcome == DecodeInto::undecodable ? RecordFault::Kind::undecodable
                                              : RecordFault::Kind::misfit;
}

// One batch of one cell type. The records are taken in runs of consecutive ones, each run by
// one thread in rising order, so that what a mask written in place spills past its end lands
// in the next mask of the run, which is written whole afterwards. A run's last masks, whose
// spill would leave the run, are written through a line instead.
template <class Cell, class CellOf>
class BatchDecoding {
public:
    BatchDecoding(const MaskBatch& batch, const MaskSize& size, unsigned threads)
        : batch_{batch}, out_{static_cast<Cell*>(batch.out)}, cells_{size.rows * size.columns},
          row_kernels_{tovik_mask::row_kernels()},
          kernels_{kernels_of(row_kernels_, CellOf{})} {
        const std::size_t count = batch.records.size();
        runs_ = threads <= 1 ? std::min<std::size_t>(count, 1)
                             : std::min<std::size_t>(count, std::size_t{threads} * 4);
        const bool resized = batch.scale && (size.rows != batch.height || size.columns != batch.width);
        if (resized && cells_ == 0) {
            road_ = Road::checked;
        } else if (resized) {
            plan_ = RescalePlan{RescalePlan::Kind::sample,
                                static_cast<std::uint32_t>(batch.width),
                                static_cast<std::uint32_t>(batch.height),
                                static_cast<std::uint32_t>(size.columns),
                                static_cast<std::uint32_t>(size.rows)};
            // As reconstruct_mask's resized road: rows expanded straight into their resized
            // form unless the source is far wider than the output.
            road_ = batch.width <= 16 * std::uint64_t{plan_.width} + 16 ? Road::mapped
                                                                           : Road::gathered;
        }
        if (road_ == Road::mapped) to_ = tovik_mask::resized_columns(plan_);
        if (road_ == Road::gathered) kept_ = tovik_mask::keep_columns(plan_);
    }

    std::size_t runs() const noexcept { return runs_; }

    void operator()(std::size_t r) noexcept {
        const std::size_t count = batch_.records.size();
        const std::size_t begin = r * count / runs_;
        const std::size_t end = (r + 1) * count / runs_;
        Scratch scratch;
        for (std::size_t k = begin; k < end; ++k) {
            if (k > first_fault_.load(std::memory_order_relaxed)) return;
            try {
                const DecodeInto outcome = decode(k, end, scratch);
                if (outcome != DecodeInto::filled) note_fault(k, fault_of(outcome));
            } catch (const std::bad_alloc&) {
                note_fault(k, RecordFault::Kind::out_of_memory);
            }
        }
    }

    std::optional<RecordFault> fault() const noexcept {
        if (first_fault_.load() == no_fault) return std::nullopt;
        return fault_;
    }

private:
    // A thread's lines, taken when first needed.
    struct Scratch {
        OwnedBuffer<Cell> cells;
        OwnedBuffer<std::uint8_t> bytes;
    };

    DecodeInto decode(std::size_t k, std::size_t run_end, Scratch& scratch) {
        const std::span<const std::byte> input = batch_.records[k];
        Cell* const mask = out_ + k * cells_;
        const std::uint64_t width = batch_.width;
        const std::uint64_t height = batch_.height;
        switch (road_) {
            case Road::plain: {
                // What a mask writes past its end stays inside the run when enough masks follow.
                const bool in_place = cells_ == 0 || (run_end - k - 1) * cells_ >= run_block;
                if (in_place) return kernels_.in_place(input, mask, width, height, tovik_mask::Prefill::nothing);
                if (!scratch.cells) scratch.cells = tovik_mask::allocate_uninitialised<Cell>(width + run_block);
                PlacedRows<Cell> rows{scratch.cells.get(), mask, width, height};
                return finished(kernels_.lines(input, scratch.cells.get(), width, height, rows), rows);
            }
            case Road::mapped: {
                if (!scratch.cells) {
                    scratch.cells = tovik_mask::allocate_uninitialised<Cell>(std::size_t{plan_.width} + run_block);
                }
                ResizedRows<Cell> rows{plan_, scratch.cells.get(), mask};
                return finished(kernels_.resized_lines(input, scratch.cells.get(), width, height,
                                                       to_.data(), rows),
                                rows);
            }
            case Road::gathered: {
                if (!scratch.bytes) scratch.bytes = tovik_mask::allocate_uninitialised<std::uint8_t>(width + run_block);
                SampledRows<Cell, CellOf> rows{plan_, kept_, scratch.bytes.get(), mask};
                return finished(row_kernels_.decode_byte_lines(input, scratch.bytes.get(), width,
                                                               height, rows),
                                rows);
            }
            case Road::checked: {
                NoRows rows;
                return row_kernels_.decode_byte_lines(input, nullptr, width, height, rows);
            }
        }
        return DecodeInto::undecodable;
    }

    template <class Rows>
    static DecodeInto finished(DecodeInto outcome, Rows& rows) noexcept {
        if (outcome == DecodeInto::filled) rows.finish();
        return outcome;
    }

    void note_fault(std::size_t k, RecordFault::Kind kind) noexcept {
        std::lock_guard lock{fault_lock_};
        if (k >= first_fault_.load(std::memory_order_relaxed)) return;
        fault_ = RecordFault{.index = k, .kind = kind};
        first_fault_.store(k, std::memory_order_relaxed);
    }

    const MaskBatch& batch_;
    Cell* out_;
    std::uint64_t cells_;  // of one mask
    std::size_t runs_ = 0;
    const tovik_mask::RowKernels& row_kernels_;
    CellKernels<Cell> kernels_;
    Road road_ = Road::plain;
    RescalePlan plan_{};
    std::vector<std::uint32_t> to_;
    tovik_mask::KeptColumns kept_;
    CellOf cell_of_{};
    std::atomic<std::size_t> first_fault_{no_fault};
    std::mutex fault_lock_;
    RecordFault fault_;
};

template <class Cell, class CellOf>
std::optional<RecordFault> decode_all(const MaskBatch& batch, const MaskSize& size,
                                      unsigned threads) {
    BatchDecoding<Cell, CellOf> decoding{batch, size, threads};
    run_parts(decoding.runs(), threads, decoding);
    return decoding.fault();
}

}  // namespace

std::variant<MaskSize, SizeRefusal> mask_size(std::uint64_t width, std::uint64_t height,
                                              std::optional<float> scale) noexcept {
    if (!tovik_mask::shape_fits(height, width)) return SizeRefusal::shape_too_large;
    if (!scale) return MaskSize{height, width};
    if (width >= u32_limit || height >= u32_limit) return SizeRefusal::resize_too_large;
    return MaskSize{tovik_mask::scaled_size(height, *scale), tovik_mask::scaled_size(width, *scale)};
}

std::optional<RecordFault> decode_masks(const MaskBatch& batch, unsigned threads) noexcept {
    const std::variant<MaskSize, SizeRefusal> size = mask_size(batch.width, batch.height, batch.scale);
    if (!std::holds_alternative<MaskSize>(size) || batch.records.empty()) return std::nullopt;
    const MaskSize& cells = std::get<MaskSize>(size);
    try {
        switch (batch.kind) {
            case CellKind::quotient:
                return decode_all<float, tovik_mask::QuotientOf>(batch, cells, threads);
            case CellKind::level:
                return decode_all<std::uint8_t, tovik_mask::SameByte>(batch, cells, threads);
            case CellKind::is_set:
                return decode_all<std::uint8_t, tovik_mask::LevelIsSet>(batch, cells, threads);
        }
    } catch (const std::bad_alloc&) {
        return RecordFault{.index = 0, .kind = RecordFault::Kind::out_of_memory};
    }
    return std::nullopt;
}

}  // namespace tovik_mask_tools
