#include "tovik_mask/core/mask/float_grid.hpp"

#include <cstring>
#include <new>
#include <vector>

#include "tovik_mask/core/common/internal_failure.hpp"
#include "tovik_mask/core/mask/decode_into.hpp"
#include "tovik_mask/core/kernels/row_kernels.hpp"
#include "tovik_mask/core/mask/quotients.hpp"
#include "tovik_mask/core/mask/rescale.hpp"
#include "tovik_mask/core/mask/resized_rows.hpp"
#include "tovik_mask/core/model/decode.hpp"
#include "tovik_mask/core/model/rows_outlook.hpp"

namespace tovik_mask {
namespace {

constexpr std::uint64_t max_float_bytes = (std::uint64_t{1} << 63) - 4;

// The direct float forms skip a byte buffer of `count` cells that the byte grid's path allocates
// before its float conversion. A count above what the float buffer may hold (2^61 cells) is
// far beyond any machine's memory in bytes too: the call ends out of memory, as the byte
// buffer's request would have, and not with the conversion's "capacity overflow". The
// buffer holds what `prefill` says.
FloatGrid allocate_float_output(std::uint64_t rows, std::uint64_t columns,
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
    FloatGrid out = allocate_float_output(height, width, count, prefill);
    row_kernels().expand_floats(model, width, height, out.values.get(), prefill);
    return out;
}

std::optional<FloatGrid> decode_float_grid(std::span<const std::byte> input, std::uint64_t width,
                                           std::uint64_t height) {
    const Prefill prefill =
        shape_fits(height, width) ? output_prefill(height * width, input, height) : Prefill::zeros;
    return decode_straight<FloatGrid>(
        input, width, height,
        [&] { return allocate_float_output(height, width, height * width, prefill); },
        [&]() -> std::optional<FloatGrid> {
            const std::optional<MaskModel> model = decode_mask_model(input);
            if (!model) return std::nullopt;
            return fill_float_grid(*model, width, height);
        },
        [](FloatGrid& grid) { return grid.values.get(); }, row_kernels().decode_floats, prefill);
}

namespace {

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
    // Output rows follow the source rows they select, so a source whose first rows show that
    // it writes (nearly) every row writes (nearly) every output row too.
    const Prefill prefill = output_prefill(count, input, height);

    // Rows are expanded straight into their resized form where the table of columns that
    // takes costs little beside the output (outputs of tall_output_rows rows or more, whose
    // source is at most wide_source_factor times as wide as one column more), and otherwise
    // expanded as bytes and gathered.
    constexpr std::uint64_t tall_output_rows = 16;
    constexpr std::uint64_t wide_source_factor = 16;
    const bool resize_rows = plan->height >= tall_output_rows &&
                             width <= wide_source_factor * (std::uint64_t{plan->width} + 1);
    std::optional<FloatGrid> out;
    std::vector<std::uint32_t> to;
    OwnedBuffer<std::uint8_t> bytes;
    OwnedBuffer<float> floats;
    try {
        out.emplace(allocate_float_output(plan->height, plan->width, count, prefill));
        if (resize_rows) {
            to = resized_columns(*plan);
            if (!CopiedRows::into_output(*plan)) {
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
        CopiedRows rows{*plan, floats.get(), out->values.get(), prefill};
        outcome = row_kernels().decode_resized_rows(input, floats.get(), width, height, to.data(), rows);
        if (outcome == DecodeInto::filled) rows.finish();
    } else {
        GatheredRows rows{*plan, bytes.get(), out->values.get(), prefill};
        outcome = row_kernels().decode_gathered_rows(input, bytes.get(), width, height, rows);
        if (outcome == DecodeInto::filled) rows.finish();
    }
    if (outcome_or_failure(outcome) == DecodeInto::undecodable) return std::optional<FloatGrid>{};
    return out;
}

FloatGrid rescale_float_grid(const MaskGrid& grid, std::uint64_t width, std::uint64_t height,
                             float scale) {
    const RescalePlan plan = plan_rescale(width, height, scale);
    const std::uint64_t count = checked_resized_count(plan);
    FloatGrid out = allocate_float_output(plan.height, plan.width, count);
    resample(grid, plan, out.values.get(), quotient_of);
    return out;
}

}  // namespace tovik_mask
