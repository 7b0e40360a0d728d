#pragma once
// The one decode engine: a record read and its rows expanded, as they are read, into an
// output of cells: float32 quotients v / 255, 8-bit levels or booleans, at the record's own
// size or resized. reconstruct_mask (through its own rules in single_mask.hpp), the batch of
// tovik_mask_tools and the command line all decode through it, with the kernels of the set
// of vector instructions in use. No model is stored between the reader and the cells.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tovik_mask/core/common/allocation.hpp"
#include "tovik_mask/core/kernels/row_kernels.hpp"
#include "tovik_mask/core/mask/grid.hpp"
#include "tovik_mask/core/mask/rescale.hpp"

namespace tovik_mask {

enum class CellKind : std::uint8_t {
    quotient,  // float32 v / 255
    level,     // uint8 v
    is_set,    // bool v != 0, as a byte of 0 or 1
};

constexpr std::size_t cell_bytes(CellKind kind) noexcept {
    return kind == CellKind::quotient ? sizeof(float) : 1;
}

// The size of the masks of records of width x height, as each is written: as it is, or
// resized. Resizes need width and height below 2^32 (the resize sees the low 32 bits of each).
class MaskLayout {
public:
    static MaskLayout unresized(std::uint64_t width, std::uint64_t height) noexcept;
    // Resized by `plan` (resize_sizes(width, height, ...)); takes the tables its rows are
    // written with (std::bad_alloc when memory cannot be had). A plan that keeps the sizes is
    // the unresized layout.
    static MaskLayout resized(std::uint64_t width, std::uint64_t height, const RescalePlan& plan);

    std::uint64_t width() const noexcept { return width_; }    // of the records' masks
    std::uint64_t height() const noexcept { return height_; }
    std::uint64_t rows() const noexcept;                         // of each output mask
    std::uint64_t columns() const noexcept;
    bool is_resized() const noexcept { return plan_.has_value(); }
    const RescalePlan& plan() const noexcept { return *plan_; }
    ResizeMethod method() const noexcept { return method_; }
    const std::uint32_t* resized_columns() const noexcept { return to_.data(); }
    const KeptColumns& kept_columns() const noexcept { return kept_; }

private:
    MaskLayout(std::uint64_t width, std::uint64_t height) noexcept : width_{width}, height_{height} {}

    std::uint64_t width_;
    std::uint64_t height_;
    std::optional<RescalePlan> plan_;
    ResizeMethod method_ = ResizeMethod::mapped;
    std::vector<std::uint32_t> to_;  // mapped: source cell c stands for output cells [to[c], to[c + 1])
    KeptColumns kept_;               // gathered
};

// Where one mask goes: rows() x columns() cells of the kind asked for, row-major, holding
// what `prefill` says beforehand. With `room_after`, run_block cells after the last may be
// written too (they hold anything afterwards); without it nothing is written past the mask.
struct MaskOutput {
    void* cells = nullptr;
    Prefill prefill = Prefill::nothing;
    bool room_after = false;
};

// A thread's working lines, taken on first need and kept for the masks after.
class DecodeLines {
public:
    // Takes every line decode_mask needs for `layout`, `kind` and `output`, so that it then
    // allocates nothing; std::bad_alloc when memory cannot be had.
    void prepare(const MaskLayout& layout, CellKind kind, const MaskOutput& output);

    std::byte* cells(std::size_t bytes);
    std::uint8_t* levels(std::size_t cells);

private:
    static std::byte* at_least(OwnedBuffer<std::byte>& line, std::size_t& size, std::size_t bytes);

    OwnedBuffer<std::byte> cells_;
    std::size_t cells_size_ = 0;
    OwnedBuffer<std::byte> levels_;
    std::size_t levels_size_ = 0;
};

// Decodes `record` into `output`: written, or undecodable (the bytes are not a record), or a
// misfit (a row or column lies outside width x height; the bytes decode). After a refusal the
// output holds anything. With the kernels in use, or those given (for comparing them).
DecodeOutcome decode_mask(std::span<const std::byte> record, const MaskLayout& layout,
                          CellKind kind, const MaskOutput& output, DecodeLines& lines,
                          const RowKernels& kernels = row_kernels());

// Only judges `record` and checks its rows against width x height, writing nothing.
DecodeOutcome check_mask(std::span<const std::byte> record, std::uint64_t width,
                         std::uint64_t height);

}  // namespace tovik_mask
