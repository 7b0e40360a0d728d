#include "output/float_grid.hpp"

#include <new>

#include "common/internal_failure.hpp"
#include "mask/decode_into.hpp"
#include "mask/expand_rows.hpp"
#include "mask/rescale.hpp"
#include "model/decode.hpp"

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
// buffer's request would have, and not with the conversion's "capacity overflow".
FloatGrid zeroed_float_grid_in_place_of_bytes(std::uint64_t rows, std::uint64_t columns,
                                              std::uint64_t count) {
    if (count > max_float_bytes / sizeof(float)) throw std::bad_alloc{};
    // Room for the spill of the last row's runs.
    const std::uint64_t capacity = count == 0 ? 0 : count + run_block;
    return FloatGrid{rows, columns, allocate_zeroed<float>(capacity), capacity};
}

// A function object rather than a function, so that every expansion inlines the lookup.
struct QuotientOf {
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
    FloatGrid out = zeroed_float_grid_in_place_of_bytes(height, width, count);
    expand_rows(model, width, height, out.values.get(), quotient_of);
    return out;
}

std::optional<FloatGrid> decode_float_grid(std::span<const std::byte> input, std::uint64_t width,
                                           std::uint64_t height) {
    return decode_straight<FloatGrid>(
        input, width, height,
        [&] { return zeroed_float_grid_in_place_of_bytes(height, width, height * width); },
        [&]() -> std::optional<FloatGrid> {
            const std::optional<MaskModel> model = decode_mask_model(input);
            if (!model) return std::nullopt;
            return fill_float_grid(*model, width, height);
        },
        [](FloatGrid& grid) { return grid.values.get(); }, quotient_of);
}

FloatGrid rescale_float_grid(const MaskGrid& grid, std::uint64_t width, std::uint64_t height,
                             float scale) {
    const RescalePlan plan = plan_rescale(width, height, scale);
    const std::uint64_t count = checked_resized_count(plan);
    FloatGrid out = zeroed_float_grid_in_place_of_bytes(plan.height, plan.width, count);
    resample(grid, plan, out.values.get(), quotient_of);
    return out;
}

}  // namespace tovik_mask
