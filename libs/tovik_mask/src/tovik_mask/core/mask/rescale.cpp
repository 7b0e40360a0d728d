#include "tovik_mask/core/mask/rescale.hpp"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

#include "tovik_mask/core/common/internal_failure.hpp"

// Every selection is single precision, each operation rounded on its own: the core is built
// with -ffp-contract=off, and nothing here goes through double or long double.

namespace tovik_mask {
namespace {

constexpr std::uint64_t bit(unsigned k) { return std::uint64_t{1} << k; }

// The largest float below 2^32; anything above it saturates.
constexpr float largest_float_below_2_32 = 4294967040.0f;

// Float to unsigned 32-bit, defined for every value (a plain conversion is undefined when
// out of range): NaN and negatives give 0, above 2^32 - 256 saturates, else truncates.
std::uint32_t saturate_to_u32(float v) noexcept {
    if (std::isnan(v) || v < 0.0f) return 0;
    if (v > largest_float_below_2_32) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

// Smaller requests are taken to succeed; larger ones are made and returned at once. The
// pages are never touched, so asking costs nothing but tells whether the heap would give it.
constexpr std::uint64_t smallest_probed_request = std::uint64_t{64} << 20;

// The resampler's working image (W columns, H' rows, four floats a sample) is never built,
// since samples are gathered straight from the grid, but a resize keeps its limits: its
// length in floats must fit 64 bits, its bytes stay below 2^63, and the heap must have them.
enum class WorkingImage { fits, length_overflows, capacity_overflows, out_of_memory };
constexpr std::uint64_t working_sample_bytes = 4 * sizeof(float);

WorkingImage check_working_image(std::uint32_t source_width, std::uint32_t height) noexcept {
    const std::uint64_t samples = std::uint64_t{source_width} * height;  // < 2^64
    if (samples >= bit(62)) return WorkingImage::length_overflows;
    if (samples >= bit(59)) return WorkingImage::capacity_overflows;
    return heap_would_give(samples * working_sample_bytes) ? WorkingImage::fits : WorkingImage::out_of_memory;
}

// Whether the resized grid's cells stay below 2^63 bytes.
bool resized_count_fits(const RescalePlan& plan) noexcept {
    return std::uint64_t{plan.width} * plan.height < bit(63);  // the product is < 2^64
}

}  // namespace

RescalePlan resize_sizes(std::uint64_t width, std::uint64_t height, float scale) noexcept {
    RescalePlan plan{};
    plan.source_width = static_cast<std::uint32_t>(width);
    plan.source_height = static_cast<std::uint32_t>(height);
    plan.width = scaled_size(width, scale);
    plan.height = scaled_size(height, scale);
    if (plan.source_width == 0 || plan.source_height == 0) {
        plan.kind = RescalePlan::Kind::all_zero;
    } else if (plan.width == plan.source_width && plan.height == plan.source_height) {
        plan.kind = RescalePlan::Kind::copy;
    } else {
        plan.kind = RescalePlan::Kind::sample;
    }
    return plan;
}

bool heap_would_give(std::uint64_t bytes) noexcept {
    if (bytes < smallest_probed_request) return true;
    if (bytes > SIZE_MAX) return false;
    // The volatile keeps the compiler from folding the request and its release away.
    void* volatile probe = std::malloc(static_cast<std::size_t>(bytes));
    if (probe == nullptr) return false;
    std::free(probe);
    return true;
}

float narrow_to_float(double value) noexcept {
    if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
    // Halfway between FLT_MAX and 2^128: from there on, nearest-even rounds to infinity.
    constexpr double overflow_threshold = 0x1.ffffffp+127;
    const double magnitude = std::fabs(value);
    if (magnitude >= overflow_threshold) {
        return std::signbit(value) ? -std::numeric_limits<float>::infinity()
                                   : std::numeric_limits<float>::infinity();
    }
    if (magnitude > double{FLT_MAX}) return std::signbit(value) ? -FLT_MAX : FLT_MAX;
    return static_cast<float>(value);
}

std::uint32_t scaled_size(std::uint64_t count, float scale) noexcept {
    const float product = static_cast<float>(count) * scale;
    return saturate_to_u32(product);
}

RescalePlan plan_rescale(std::uint64_t width, std::uint64_t height, float scale) {
    const RescalePlan plan = resize_sizes(width, height, scale);
    if (plan.kind != RescalePlan::Kind::sample) return plan;
    switch (check_working_image(plan.source_width, plan.height)) {
        case WorkingImage::fits: break;
        case WorkingImage::length_overflows: fail("working buffer length overflows");
        case WorkingImage::capacity_overflows: fail("capacity overflow");
        case WorkingImage::out_of_memory: throw std::bad_alloc{};
    }
    return plan;
}

std::optional<RescalePlan> plan_rescale_if_granted(std::uint64_t width, std::uint64_t height,
                                                   float scale) noexcept {
    const RescalePlan plan = resize_sizes(width, height, scale);
    if (plan.kind == RescalePlan::Kind::sample &&
        check_working_image(plan.source_width, plan.height) != WorkingImage::fits) {
        return std::nullopt;
    }
    if (!resized_count_fits(plan)) return std::nullopt;
    return plan;
}

std::uint64_t checked_resized_count(const RescalePlan& plan) {
    if (!resized_count_fits(plan)) fail("capacity overflow");
    return std::uint64_t{plan.width} * plan.height;
}

KeptColumns keep_columns(const RescalePlan& plan) {
    KeptColumns kept;
    if (plan.height < kept_columns_from_rows) return kept;
    const SourceSelection column_of{plan.source_width, plan.width};
    kept.columns.resize(plan.width);
    kept.same_columns = true;
    for (std::uint32_t x = 0; x < plan.width; ++x) {
        kept.columns[x] = column_of(x);
        kept.same_columns = kept.same_columns && kept.columns[x] == x;
    }
    return kept;
}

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

ResizeMethod resize_method(const RescalePlan& plan) noexcept {
    constexpr std::uint64_t tall_output_rows = 16;
    constexpr std::uint64_t wide_source_factor = 16;
    const bool mapped = plan.height >= tall_output_rows &&
                        plan.source_width <= wide_source_factor * (std::uint64_t{plan.width} + 1);
    return mapped ? ResizeMethod::mapped : ResizeMethod::gathered;
}

MaskGrid rescale_mask_grid(const MaskGrid& grid, std::uint64_t width, std::uint64_t height,
                           float scale) {
    const RescalePlan plan = plan_rescale(width, height, scale);
    checked_resized_count(plan);
    MaskGrid resized = MaskGrid::zeroed(plan.height, plan.width);
    resample(grid, plan, resized.data(), SameByte{});
    return resized;
}

}  // namespace tovik_mask
