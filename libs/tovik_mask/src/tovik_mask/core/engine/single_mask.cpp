#include "tovik_mask/core/engine/single_mask.hpp"

#include <new>
#include <utility>

#include "tovik_mask/core/common/internal_failure.hpp"
#include "tovik_mask/core/engine/decode_engine.hpp"
#include "tovik_mask/core/mask/quotients.hpp"
#include "tovik_mask/core/mask/rescale.hpp"
#include "tovik_mask/core/model/output_outlook.hpp"

namespace tovik_mask {
namespace {

constexpr std::uint64_t max_float_bytes = (std::uint64_t{1} << 63) - 4;
constexpr std::uint64_t u32_limit = std::uint64_t{1} << 32;

// The float output skips the byte grid that the two steps allocate before their float
// conversion. A count above what a float buffer may hold (2^61 cells) is far beyond any
// machine's memory in bytes too: the call ends out of memory, as the byte grid's request
// would have, and not with the conversion's "capacity overflow". The buffer has room for
// the spill of the last row's runs and holds what `prefill` says.
FloatGrid allocate_float_output(std::uint64_t rows, std::uint64_t columns, std::uint64_t count,
                                Prefill prefill = Prefill::zeros) {
    if (count > max_float_bytes / sizeof(float)) throw std::bad_alloc{};
    const std::uint64_t capacity = count == 0 ? 0 : count + run_block;
    OwnedBuffer<float> values = prefill == Prefill::zeros ? allocate_zeroed<float>(capacity)
                                                          : allocate_uninitialised<float>(capacity);
    return FloatGrid{rows, columns, std::move(values), capacity};
}

// What an output of `count` cells is taken holding. A small buffer comes from the heap,
// where zero-filling it would clear it whole: it is taken as it is, and the expansion zeroes
// just the cells no change point writes. A larger one is taken zero-filled: where its pages
// come fresh from the kernel, rows the record does not reach then cost nothing.
Prefill output_prefill(std::uint64_t count) noexcept {
    // The C library maps fresh pages for no request below this; they all come from the heap.
    constexpr std::uint64_t heap_bytes = 128 * 1024;
    return count <= heap_bytes / sizeof(float) - run_block ? Prefill::nothing : Prefill::zeros;
}

// The same for an output that `input` is decoded into. The heap hands out blocks up to 32 MiB
// again and clears them itself: where the record's first rows show that it writes (nearly)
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

// The engine's outcome by the single call's rule: false for bytes that do not decode, and a
// misfit is the internal failure.
bool decoded(DecodeOutcome outcome) {
    if (outcome == DecodeOutcome::misfit) fail_index_out_of_bounds();
    return outcome == DecodeOutcome::written;
}

// Decodes into a grid that `make` obtains (holding what `prefill` says, with room after its
// last cell) and `cells_of` opens. Where the shape does not fit or the grid cannot be had,
// those failures may only follow the verdict on the bytes: the bytes are judged first, then
// the shape and the memory fail as they do, and only then may the rows misfit.
template <class Grid, class Make, class CellsOf>
std::optional<Grid> decode_into(std::span<const std::byte> bytes, std::uint64_t width,
                                std::uint64_t height, CellKind kind, Make make, CellsOf cells_of,
                                Prefill prefill) {
    std::optional<Grid> grid;
    if (shape_fits(height, width)) {
        try {
            grid.emplace(make(prefill));
        } catch (const std::bad_alloc&) {
            grid.reset();
        }
    }
    if (!grid) {
        if (check_mask(bytes, width, height) == DecodeOutcome::undecodable) return std::nullopt;
        checked_cell_count(height, width);
        prefill = Prefill::zeros;
        grid.emplace(make(prefill));
    }
    DecodeLines lines;  // an unresized output with room after it needs none
    const MaskOutput output{cells_of(*grid), prefill, true};
    if (!decoded(decode_mask(bytes, MaskLayout::unresized(width, height), kind, output, lines)))
        return std::nullopt;
    return grid;
}

std::optional<FloatGrid> decode_float_grid(std::span<const std::byte> bytes, std::uint64_t width,
                                           std::uint64_t height) {
    const Prefill prefill =
        shape_fits(height, width) ? output_prefill(height * width, bytes, height) : Prefill::zeros;
    return decode_into<FloatGrid>(
        bytes, width, height, CellKind::quotient,
        [&](Prefill taken) { return allocate_float_output(height, width, height * width, taken); },
        [](FloatGrid& grid) { return grid.values.get(); }, prefill);
}

// The resize in one pass, each source row resized as soon as it is decoded, where nothing but
// the bytes and the rows can fail on the way: the byte grid's shape and memory, the resize's
// plan and the output's memory are all granted. nullopt where that is not so (the two steps
// are taken then); otherwise what they give: nullopt inside for bytes that do not decode, or
// the index failure.
std::optional<std::optional<FloatGrid>> resized_in_one_pass(std::span<const std::byte> bytes,
                                                            std::uint64_t width,
                                                            std::uint64_t height, float scale) {
    if (width >= u32_limit || height >= u32_limit || !shape_fits(height, width)) return std::nullopt;
    if (!heap_would_give(width * height)) return std::nullopt;
    const std::optional<RescalePlan> plan = plan_rescale_if_granted(width, height, scale);
    if (!plan || plan->kind == RescalePlan::Kind::all_zero) return std::nullopt;
    // Unchanged sizes copy the source cell for cell, which is the unscaled mask. The selection
    // must not run for them: from index 2^23 on it no longer takes every index to itself.
    if (plan->kind == RescalePlan::Kind::copy) {
        return std::optional<std::optional<FloatGrid>>{std::in_place,
                                                       decode_float_grid(bytes, width, height)};
    }
    const std::uint64_t count = std::uint64_t{plan->width} * plan->height;
    // Output rows follow the source rows they select, so a source whose first rows show that
    // it writes (nearly) every row writes (nearly) every output row too.
    const Prefill prefill = output_prefill(count, bytes, height);
    std::optional<FloatGrid> out;
    std::optional<MaskLayout> layout;
    DecodeLines lines;
    MaskOutput output;
    try {
        out.emplace(allocate_float_output(plan->height, plan->width, count, prefill));
        layout.emplace(MaskLayout::resized(width, height, *plan));
        output = MaskOutput{out->values.get(), prefill, true};
        lines.prepare(*layout, CellKind::quotient, output);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    if (!decoded(decode_mask(bytes, *layout, CellKind::quotient, output, lines)))
        return std::optional<FloatGrid>{};
    return out;
}

}  // namespace

std::optional<MaskGrid> decode_mask_grid(std::span<const std::byte> bytes, std::uint64_t width,
                                         std::uint64_t height) {
    return decode_into<MaskGrid>(
        bytes, width, height, CellKind::level,
        [&](Prefill) { return MaskGrid::zeroed(height, width); },
        [](MaskGrid& grid) { return grid.data(); }, Prefill::zeros);
}

FloatGrid rescale_float_grid(const MaskGrid& grid, std::uint64_t width, std::uint64_t height,
                             float scale) {
    const RescalePlan plan = plan_rescale(width, height, scale);
    const std::uint64_t count = checked_resized_count(plan);
    FloatGrid out = allocate_float_output(plan.height, plan.width, count);
    resample(grid, plan, out.values.get(), QuotientOf{});
    return out;
}

std::optional<FloatGrid> reconstruct_floats(std::span<const std::byte> bytes, std::uint64_t width,
                                            std::uint64_t height, std::optional<float> scale) {
    if (!scale) return decode_float_grid(bytes, width, height);
    if (auto one_pass = resized_in_one_pass(bytes, width, height, *scale)) return std::move(*one_pass);
    std::optional<MaskGrid> grid = decode_mask_grid(bytes, width, height);
    if (!grid) return std::nullopt;
    return rescale_float_grid(*grid, width, height, *scale);
}

}  // namespace tovik_mask
