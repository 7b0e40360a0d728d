#include "tovik_mask/core/mask/float_grid.hpp"

#include <cstring>
#include <new>
#include <vector>

#include "tovik_mask/core/common/internal_failure.hpp"
#include "tovik_mask/core/mask/decode_into.hpp"
#include "tovik_mask/core/mask/expand_rows.hpp"
#include "tovik_mask/core/mask/rescale.hpp"
#include "tovik_mask/core/model/decode.hpp"
#include "tovik_mask/core/model/rows_outlook.hpp"

namespace tovik_mask {
namespace {

constexpr std::array<float, 256> make_quotients() {
    std::array<float, 256> table{};
    for (int v = 0; v < 256; ++v) table[static_cast<std::size_t>(v)] = static_cast<float>(v) / 255.0f;
    return table;
}

// Computed at compile time by IEEE single-precision division, so every entry is exactly
// v / 255 (a reciprocal product would differ for 126 of the 256 values).
constexpr std::array<float, 256> quotients = make_quotients();
static_assert(quotients[51] == 0.2f);

constexpr std::uint64_t max_float_bytes = (std::uint64_t{1} << 63) - 4;

// The direct float forms skip a byte buffer of `count` cells that the byte road allocates
// before its float conversion. A count above what the float buffer may hold (2^61 cells) is
// far beyond any machine's memory in bytes too: the call ends out of memory, as the byte
// buffer's request would have, and not with the conversion's "capacity overflow". The
// buffer holds what `prefill` says.
FloatGrid float_grid_in_place_of_bytes(std::uint64_t rows, std::uint64_t columns,
                                       std::uint64_t count, Prefill prefill = Prefill::zeros) {
    if (count > max_float_bytes / sizeof(float)) throw std::bad_alloc{};
    // Room for the spill of the last row's runs.
    const std::uint64_t capacity = count == 0 ? 0 : count + run_block;
    OwnedBuffer<float> values = prefill == Prefill::zeros ? allocate_zeroed<float>(capacity)
                                                          : allocate_uninitialised<float>(capacity);
    return FloatGrid{rows, columns, std::move(values), capacity};
}

// What an output of `count` cells (a shape that fits) that the rows are expanded into is
// taken holding. A small buffer comes from the heap, where zero-filling it would clear it
// whole: it is taken as it is, and the expansion zeroes just the cells no change point writes.
// A larger one is taken zero-filled: where its pages come fresh from the kernel, rows the
// model does not reach then cost nothing (pages the heap hands out again, it clears itself).
Prefill output_prefill(std::uint64_t count) noexcept {
    // The C library maps fresh pages for no request below this; they all come from the heap.
    constexpr std::uint64_t heap_bytes = 128 * 1024;
    return count <= heap_bytes / sizeof(float) - run_block ? Prefill::nothing : Prefill::zeros;
}

// The same for an output that `input` is decoded into. The heap hands out blocks up to 32 MiB
// again, and clears them itself: where the record's first rows show that it writes (nearly)
// every row anyway, such a block is taken as it is too, so that it is written once rather than
// cleared and written. Elsewhere zero-filled memory keeps the rows no point writes from
// becoming resident, which matters to callers who keep many sparse masks.
Prefill output_prefill(std::uint64_t count, std::span<const std::byte> input,
                       std::uint64_t height) noexcept {
    const Prefill prefill = output_prefill(count);
    if (prefill == Prefill::nothing || count > SIZE_MAX / sizeof(float) - run_block) return prefill;
    const bool from_heap = !maps_own_pages((count + run_block) * sizeof(float));
    return from_heap && rows_look_full(input, height) ? Prefill::nothing : prefill;
}

// A function object rather than a function, so that every expansion inlines the lookup.
struct QuotientOf {
    // Lets the writers compute the quotients where that is faster than looking them up.
    static constexpr bool divides_by_255 = true;
    float operator()(std::uint8_t v) const noexcept { return quotients[v]; }
};
constexpr QuotientOf quotient_of{};

}  // namespace

FloatGrid to_float_grid(const MaskGrid& grid) {
    const std::size_t count = grid.size();
    if (count > max_float_bytes / sizeof(float)) fail("capacity overflow");
    FloatGrid out{grid.rows(), grid.columns(), allocate_uninitialised<float>(count), count};
    const std::uint8_t* in = grid.data();
    float* values = out.values.get();
    for (std::size_t k = 0; k < count; ++k) values[k] = quotients[in[k]];
    return out;
}

FloatGrid fill_float_grid(const MaskModel& model, std::uint64_t width, std::uint64_t height) {
    const std::uint64_t count = checked_cell_count(height, width);
    const Prefill prefill = output_prefill(count);
    FloatGrid out = float_grid_in_place_of_bytes(height, width, count, prefill);
    expand_rows(model, width, height, out.values.get(), quotient_of, prefill);
    return out;
}

std::optional<FloatGrid> decode_float_grid(std::span<const std::byte> input, std::uint64_t width,
                                           std::uint64_t height) {
    const Prefill prefill =
        shape_fits(height, width) ? output_prefill(height * width, input, height) : Prefill::zeros;
    return decode_straight<FloatGrid>(
        input, width, height,
        [&] { return float_grid_in_place_of_bytes(height, width, height * width, prefill); },
        [&]() -> std::optional<FloatGrid> {
            const std::optional<MaskModel> model = decode_mask_model(input);
            if (!model) return std::nullopt;
            return fill_float_grid(*model, width, height);
        },
        [](FloatGrid& grid) { return grid.values.get(); }, quotient_of, prefill);
}

namespace {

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

// Output rows gathered from a decoded source row of bytes once, then copied.
class GatheredRows {
public:
    GatheredRows(const RescalePlan& plan, const std::uint8_t* line, float* out)
        : selected_{plan}, column_of_{plan.source_width, plan.width}, kept_{keep_columns(plan)},
          line_{line}, width_{plan.width}, out_{out} {}

    bool wanted(std::uint64_t row) noexcept { return selected_.wanted(row); }
    void take(std::uint64_t row) noexcept {
        float* first = nullptr;
        selected_.each(row, [&](std::uint32_t y) {
            float* const target = out_ + std::size_t{y} * width_;
            if (first == nullptr) {
                gather_row(line_, target, width_, kept_, column_of_, quotient_of_);
                first = target;
            } else {
                std::memcpy(target, first, width_ * sizeof(float));
            }
        });
    }

private:
    SelectedRows selected_;
    SourceSelection column_of_;
    KeptColumns kept_;
    const std::uint8_t* line_;
    std::size_t width_;
    float* out_;
    QuotientOf quotient_of_{};
};

// Output rows copied from a source row expanded into its resized form. Where rows are at least
// a block wide, a source row is expanded straight into the first output row that selects it.
// Its spill past its end lands in the next output row: when that selects the same source
// row, its copy covers the spill; otherwise the next source row expanded writes it whole, or,
// when that row is empty or never comes, the spill is cleared. Narrower rows are expanded
// into a line of their own and copied.
class CopiedRows {
public:
    // `line` (plan.width cells, room for run_block more) is needed only where not in_place.
    CopiedRows(const RescalePlan& plan, float* line, float* out) noexcept
        : selected_{plan}, line_{line}, width_{plan.width}, height_{plan.height}, out_{out},
          in_place_{in_place(plan)} {}

    // Whether the rows of `plan` are expanded straight into the output: then no line is
    // needed.
    static bool in_place(const RescalePlan& plan) noexcept { return plan.width >= run_block; }

    bool wanted(std::uint64_t row) noexcept { return selected_.wanted(row); }

    // Where the row that wanted() has just asked for is expanded.
    float* line_for(std::uint64_t row) noexcept {
        const std::uint32_t first = selected_.first();
        clear_spill_before(first);
        if (!in_place_) {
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
        });
    }

    // After the last row.
    void finish() noexcept { clear_spill_before(height_); }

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
    bool in_place_;
    float* expanded_ = nullptr;
    std::uint64_t spilled_ = no_spill;  // the output row the last spill may lie in, if any
};

// For each source column c (and c = W), the first output column that selects c or a later
// one: source cell c stands for the output cells [to[c], to[c + 1]).
std::vector<std::uint32_t> resized_columns(const RescalePlan& plan) {
    const SourceSelection column_of{plan.source_width, plan.width};
    std::vector<std::uint32_t> to(std::size_t{plan.source_width} + 1);
    std::size_t c = 0;
    for (std::uint32_t x = 0; x < plan.width; ++x) {
        for (const std::uint32_t selected = column_of(x); c <= selected; ++c) to[c] = x;
    }
    for (; c < to.size(); ++c) to[c] = plan.width;
    return to;
}

DecodeInto outcome_or_failure(DecodeInto outcome) {
    if (outcome == DecodeInto::out_of_bounds) fail_index_out_of_bounds();
    return outcome;
}

}  // namespace

std::optional<std::optional<FloatGrid>> decode_resized_float_grid(std::span<const std::byte> input,
                                                                   std::uint64_t width,
                                                                   std::uint64_t height, float scale) {
    // Whatever but the bytes and the rows could fail on the way through the byte grid must be
    // known not to: its shape and memory, the resize's plan, and the output's memory.
    constexpr std::uint64_t u32_limit = std::uint64_t{1} << 32;
    if (width >= u32_limit || height >= u32_limit || !shape_fits(height, width)) return std::nullopt;
    if (!heap_would_give(width * height)) return std::nullopt;
    const std::optional<RescalePlan> plan = plan_rescale_if_granted(width, height, scale);
    if (!plan || plan->kind == RescalePlan::Kind::all_zero) return std::nullopt;
    // Unchanged sizes copy the source cell for cell, which is the unscaled mask. The selection
    // must not run for them: from index 2^23 on it no longer takes every index to itself.
    if (plan->kind == RescalePlan::Kind::copy) {
        return std::optional<std::optional<FloatGrid>>{std::in_place,
                                                       decode_float_grid(input, width, height)};
    }
    const std::uint64_t count = std::uint64_t{plan->width} * plan->height;

    // Rows are expanded straight into their resized form where the table of columns that
    // takes costs little beside the output (tall outputs not far narrower than their
    // source), and otherwise expanded as bytes and gathered.
    const bool resize_rows = plan->height >= 16 && width <= 16 * std::uint64_t{plan->width} + 16;
    std::optional<FloatGrid> out;
    std::vector<std::uint32_t> to;
    OwnedBuffer<std::uint8_t> bytes;
    OwnedBuffer<float> floats;
    try {
        out.emplace(float_grid_in_place_of_bytes(plan->height, plan->width, count));
        if (resize_rows) {
            to = resized_columns(*plan);
            if (!CopiedRows::in_place(*plan)) {
                floats = allocate_uninitialised<float>(std::size_t{plan->width} + run_block);
            }
        } else {
            bytes = allocate_uninitialised<std::uint8_t>(width + run_block);
        }
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    DecodeInto outcome;
    if (resize_rows) {
        CopiedRows rows{*plan, floats.get(), out->values.get()};
        outcome = decode_rows_resized(input, floats.get(), width, height, to.data(), quotient_of, rows);
        if (outcome == DecodeInto::filled) rows.finish();
    } else {
        GatheredRows rows{*plan, bytes.get(), out->values.get()};
        outcome = decode_rows_into_line(input, bytes.get(), width, height, SameByte{}, rows);
    }
    if (outcome_or_failure(outcome) == DecodeInto::undecodable) return std::optional<FloatGrid>{};
    return out;
}

FloatGrid rescale_float_grid(const MaskGrid& grid, std::uint64_t width, std::uint64_t height,
                             float scale) {
    const RescalePlan plan = plan_rescale(width, height, scale);
    const std::uint64_t count = checked_resized_count(plan);
    FloatGrid out = float_grid_in_place_of_bytes(plan.height, plan.width, count);
    resample(grid, plan, out.values.get(), quotient_of);
    return out;
}

}  // namespace tovik_mask
