#include "output/float_grid.hpp"

#include <cstring>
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

namespace {

// Fills the resized rows from source rows as the decoder completes them: the output rows that
// select a source row are gathered from it once, then copied.
class RowResampler {
public:
    RowResampler(const RescalePlan& plan, float* out)
        : plan_{plan},
          row_of_{plan.source_height, plan.height},
          column_of_{plan.source_width, plan.width},
          kept_{keep_columns(plan)},
          out_{out} {}

    // Source rows come in rising order, and so do the rows that output rows select. An output
    // without columns wants nothing.
    bool wanted(std::uint64_t row) noexcept {
        if (plan_.width == 0) return false;
        while (next_ < plan_.height && row_of_(next_) < row) ++next_;
        return next_ < plan_.height && row_of_(next_) == row;
    }

    void take(std::uint64_t row, const std::uint8_t* cells) noexcept {
        const std::size_t width = plan_.width;
        float* first = nullptr;
        for (; next_ < plan_.height && row_of_(next_) == row; ++next_) {
            float* const line = out_ + std::size_t{next_} * width;
            if (first == nullptr) {
                gather_row(cells, line, width, kept_, column_of_, quotient_of_);
                first = line;
            } else {
                std::memcpy(line, first, width * sizeof(float));
            }
        }
    }

private:
    const RescalePlan& plan_;
    SourceSelection row_of_;
    SourceSelection column_of_;
    KeptColumns kept_;
    float* out_;
    QuotientOf quotient_of_{};
    std::uint32_t next_ = 0;
};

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
    const std::uint64_t count = std::uint64_t{plan->width} * plan->height;
    std::optional<FloatGrid> out;
    HeapBuffer<std::uint8_t> line;
    try {
        out.emplace(zeroed_float_grid_in_place_of_bytes(plan->height, plan->width, count));
        line = allocate_uninitialised<std::uint8_t>(width + run_block);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    RowResampler rows{*plan, out->values.get()};
    switch (decode_row_by_row(input, line.get(), width, height, SameByte{}, rows)) {
        case DecodeInto::undecodable: return std::optional<FloatGrid>{};
        case DecodeInto::out_of_bounds: fail_index_out_of_bounds();
        case DecodeInto::filled: break;
    }
    return out;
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
