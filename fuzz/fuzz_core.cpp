// libFuzzer target over the Python-free core: bytes -> MaskModel -> MaskGrid -> resized grid,
// with the float forms alongside. Besides the sanitizers' own findings it checks:
//  - a decoded model, written again by the harness's own writer in a style the input picks,
//    decodes to the same rows, also with bytes after it, while a proper prefix is refused;
//  - bytes after a decoded record change nothing;
//  - the grid, the resized grid and their float forms equal the plain reference, and the byte
//    road and the float road end alike, failures and their messages included;
//  - decoding straight into a grid (no model between) ends as decoding and then filling do,
//    also for bytes that are refused after a row outside the grid;
//  - resampling each row as it is decoded ends as resampling the filled grid does;
//  - every row kernel the processor runs (one per set of vector instructions) ends alike;
//  - the block reader of change points (AVX2) reads what reading one at a time reads, and the
//    block check of long rows (AVX2) judges their columns as checking one at a time does.
//
// Input layout: byte 0 picks the width, byte 1 the height, byte 2 the factor, byte 3 the
// writer's style; the record follows. Sizes stay small, except that one dimension may be huge
// while the other is 0, so the grid never holds more than a few hundred cells.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tovik_mask/core/common/internal_failure.hpp"
#include "tovik_mask/core/common/vector_isa.hpp"
#include "tovik_mask/core/kernels/row_kernels.hpp"
#include "tovik_mask/core/mask/fill.hpp"
#include "tovik_mask/core/mask/rescale.hpp"
#include "tovik_mask/core/model/decode.hpp"
#include "tovik_mask/core/model/usual_points.hpp"
#include "tovik_mask/core/mask/float_grid.hpp"
#include "record_writer.hpp"
#include "reference.hpp"

// The block reader of change points (AVX2), which the module's kernels do not use, and the
// AVX2 kernels' block check of long rows: compiled here to be compared with reading one at a
// time.
#if defined(__x86_64__)
#include <immintrin.h>

#include <array>
#include <bit>
#include "tovik_mask/core/kernels/avx2/begin.hpp"
namespace tovik_mask::point_blocks {
#include "tovik_mask/core/model/point_blocks.inl"
}  // namespace tovik_mask::point_blocks
namespace tovik_mask::checked_blocks {
#include "tovik_mask/core/model/wide_point_blocks.inl"
}  // namespace tovik_mask::checked_blocks
#include "tovik_mask/core/kernels/avx2/end.hpp"
#endif  // __x86_64__

namespace {

using tovik_mask::InternalFailure;

// Stderr is closed while fuzzing (every internal failure writes a report there), so what the
// harness has to say goes to stdout before it aborts.
[[noreturn]] void finding(const char* what) {
    std::printf("fuzz_core: %s\n", what);
    std::fflush(stdout);
    std::abort();
}

void check(bool ok, const char* what) {
    if (!ok) finding(what);
}

constexpr std::uint64_t huge_sizes[16] = {
    0xffffffffu, std::uint64_t{1} << 32, (std::uint64_t{1} << 32) + 1, (std::uint64_t{1} << 32) + 33,
    std::uint64_t{1} << 40, std::uint64_t{1} << 62, (std::uint64_t{1} << 63) - 1,
    std::uint64_t{1} << 63, (std::uint64_t{1} << 63) + 1, std::numeric_limits<std::uint64_t>::max(),
    33, 64, 255, 256, 65535, 65536,
};

constexpr float special_factors[16] = {
    0.0f, -0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN(), 0.1f, 0.3f, 0.5f, 1.0f,
    1.5f, 2.0f, 3.0f, 20.5f, 0.999f, 1.0001f, 4.0f, 0.25f,
};

struct Shape {
    std::uint64_t width;
    std::uint64_t height;
    std::optional<float> scale;
};

Shape shape_from(const std::uint8_t* header) {
    Shape s{header[0] % 33u, header[1] % 33u, std::nullopt};
    if (header[0] >= 0xf0) {
        s.width = huge_sizes[header[0] & 15];
        s.height = 0;
    } else if (header[1] >= 0xf0) {
        s.height = huge_sizes[header[1] & 15];
        s.width = 0;
    }
    const std::uint8_t f = header[2];
    if (f >= 32) {
        s.scale = static_cast<float>(f - 32) / 28.0f;  // 0 to about 8
    } else if (f >= 16) {
        s.scale = special_factors[f - 16];
    }  // below 16: no factor
    return s;
}

std::span<const std::byte> as_bytes(const std::vector<std::byte>& v) { return {v.data(), v.size()}; }

void check_round_trip(const fuzz::Rows& rows, std::uint8_t style_bits, std::size_t cut_seed) {
    fuzz::RecordWriter writer{fuzz::Style::from_bits(style_bits)};
    std::vector<std::byte> record = writer.write(rows);

    const auto again = tovik_mask::decode_mask_model(as_bytes(record));
    check(again.has_value(), "a record written by the harness was refused");
    check(fuzz::rows_of(*again) == rows, "a written record decoded to other rows");

    const std::size_t whole = record.size();
    record.push_back(std::byte{0xc1});
    const auto trailed = tovik_mask::decode_mask_model(as_bytes(record));
    check(trailed.has_value() && fuzz::rows_of(*trailed) == rows,
          "a byte after a written record changed the outcome");

    const std::span<const std::byte> prefix{record.data(), cut_seed % whole};
    check(!tovik_mask::decode_mask_model(prefix).has_value(),
          "a proper prefix of a written record was accepted");
}

// Runs `step`, giving its value or the message of the internal failure that ended it.
template <class T>
struct Outcome {
    std::optional<T> value;
    std::string failure;
};

template <class Step>
auto attempt(Step step) -> Outcome<decltype(step())> {
    try {
        return {step(), {}};
    } catch (const InternalFailure& f) {
        return {std::nullopt, f.message()};
    } catch (const std::bad_alloc&) {
        finding("memory ran out on a grid of a few hundred cells");
    }
}

bool same_floats(const tovik_mask::FloatGrid& floats, std::span<const std::uint8_t> bytes) {
    if (floats.size() != bytes.size()) return false;
    for (std::size_t k = 0; k < bytes.size(); ++k) {
        const float want = static_cast<float>(bytes[k]) / 255.0f;
        if (std::memcmp(&floats.values[k], &want, sizeof want) != 0) return false;
    }
    return true;
}

bool same_failure(const fuzz::ReferenceGrid& want, const std::string& message) {
    switch (want.refusal) {
        case fuzz::Refusal::index: return message == "index out of bounds";
        case fuzz::Refusal::shape: return !message.empty() && message != "index out of bounds";
        case fuzz::Refusal::none: return false;
    }
    return false;
}

void check_grids(const tovik_mask::MaskModel& model, const fuzz::Rows& rows, const Shape& s) {
    const fuzz::ReferenceGrid want = fuzz::reference_fill(rows, s.width, s.height);
    auto grid = attempt([&] { return tovik_mask::fill_mask_grid(model, s.width, s.height); });
    auto floats = attempt([&] { return tovik_mask::fill_float_grid(model, s.width, s.height); });

    check(grid.failure == floats.failure, "the byte grid and the float grid failed differently");
    if (!grid.value) {
        check(same_failure(want, grid.failure), "the grid failed where the reference did not");
        return;
    }
    check(want.refusal == fuzz::Refusal::none, "the grid was filled where the reference failed");
    check(grid.value->rows() == s.height && grid.value->columns() == s.width, "grid shape");
    check(std::ranges::equal(grid.value->cells(), want.cells), "grid differs from the reference");
    check(floats.value->rows == s.height && floats.value->columns == s.width, "float grid shape");
    check(same_floats(*floats.value, want.cells), "float grid differs from the reference");
    const auto converted = attempt([&] { return tovik_mask::to_float_grid(*grid.value); });
    check(converted.value && same_floats(*converted.value, want.cells), "to_float_grid differs");

    if (!s.scale) return;
    const float f = *s.scale;
    const fuzz::ReferenceResize want_resized = fuzz::reference_rescale(want.cells, s.width, s.height, f);
    auto resized = attempt([&] { return tovik_mask::rescale_mask_grid(*grid.value, s.width, s.height, f); });
    auto resized_floats =
        attempt([&] { return tovik_mask::rescale_float_grid(*grid.value, s.width, s.height, f); });
    check(resized.failure.empty() && resized_floats.failure.empty(), "a small resize failed");
    check(resized.value->rows() == want_resized.height &&
              resized.value->columns() == want_resized.width,
          "resized shape differs from the reference");
    check(std::ranges::equal(resized.value->cells(), want_resized.cells),
          "resized grid differs from the reference");
    check(resized_floats.value->rows == want_resized.height &&
              resized_floats.value->columns == want_resized.width,
          "resized float shape differs from the reference");
    check(same_floats(*resized_floats.value, want_resized.cells),
          "resized float grid differs from the reference");
}

// Decoding in one pass, into bytes and into floats, against decoding first and filling
// afterwards.
void check_one_pass_decoding(std::span<const std::byte> record,
                          const std::optional<tovik_mask::MaskModel>& model, const Shape& s) {
    auto bytes = attempt([&] { return tovik_mask::decode_mask_grid(record, s.width, s.height); });
    auto floats = attempt([&] { return tovik_mask::decode_float_grid(record, s.width, s.height); });
    if (!model) {
        check(bytes.value && !*bytes.value, "decode_mask_grid did not refuse refused bytes");
        check(floats.value && !*floats.value, "decode_float_grid did not refuse refused bytes");
        return;
    }
    auto grid = attempt([&] { return tovik_mask::fill_mask_grid(*model, s.width, s.height); });
    check(bytes.failure == grid.failure, "decode_mask_grid failed unlike decoding and filling");
    check(floats.failure == grid.failure, "decode_float_grid failed unlike decoding and filling");
    if (!grid.value) return;
    check(bytes.value && *bytes.value, "decode_mask_grid refused accepted bytes");
    check(floats.value && *floats.value, "decode_float_grid refused accepted bytes");
    const tovik_mask::MaskGrid& straight = **bytes.value;
    check(straight.rows() == s.height && straight.columns() == s.width &&
              std::ranges::equal(straight.cells(), grid.value->cells()),
          "decode_mask_grid differs from decoding and filling");
    const tovik_mask::FloatGrid& straight_floats = **floats.value;
    check(straight_floats.rows == s.height && straight_floats.columns == s.width &&
              same_floats(straight_floats, grid.value->cells()),
          "decode_float_grid differs from decoding and filling");
}

bool same_float_grids(const tovik_mask::FloatGrid& a, const tovik_mask::FloatGrid& b) {
    return a.rows == b.rows && a.columns == b.columns &&
           (a.size() == 0 || std::memcmp(a.values.get(), b.values.get(), a.size() * sizeof(float)) == 0);
}

// Resampling each row as it is decoded, where it applies, against the byte grid resampled
// afterwards.
void check_one_pass_resize(std::span<const std::byte> record, const Shape& s) {
    if (!s.scale) return;
    const float f = *s.scale;
    auto one_pass = attempt([&] { return tovik_mask::decode_resized_float_grid(record, s.width, s.height, f); });
    if (one_pass.value && !*one_pass.value) return;  // not applicable: the two steps are taken
    auto two_steps = attempt([&]() -> std::optional<tovik_mask::FloatGrid> {
        auto grid = tovik_mask::decode_mask_grid(record, s.width, s.height);
        if (!grid) return std::nullopt;
        return tovik_mask::rescale_float_grid(*grid, s.width, s.height, f);
    });
    check(one_pass.failure == two_steps.failure, "the one-pass resize failed unlike the two steps");
    if (!one_pass.value) return;
    const std::optional<tovik_mask::FloatGrid>& got = **one_pass.value;
    check(got.has_value() == two_steps.value->has_value(), "the one-pass resize judged the bytes otherwise");
    if (got) check(same_float_grids(*got, **two_steps.value), "the one-pass resize differs from the two steps");
}

// Every row kernel this processor runs ends alike, cell for cell, in bytes and in floats,
// into cells zero-filled beforehand or holding anything.
template <class Cell, class Decode>
void check_kernels_for(std::span<const std::byte> record, const Shape& s, Decode decode_of) {
    using tovik_mask::Prefill;
    using tovik_mask::VectorIsa;
    const std::uint64_t count = s.width * s.height;
    std::vector<Cell> first(count + tovik_mask::run_block), other(count + tovik_mask::run_block);
    const tovik_mask::RowKernels& baseline = *tovik_mask::row_kernels_for(VectorIsa::baseline);
    const auto outcome =
        decode_of(baseline)(record, first.data(), s.width, s.height, Prefill::zeros);
    for (const VectorIsa isa : {VectorIsa::baseline, VectorIsa::avx2, VectorIsa::avx512}) {
        const tovik_mask::RowKernels* kernels = tovik_mask::row_kernels_for(isa);
        if (kernels == nullptr) continue;
        for (const Prefill prefill : {Prefill::zeros, Prefill::nothing}) {
            if (isa == VectorIsa::baseline && prefill == Prefill::zeros) continue;
            std::fill(other.begin(), other.end(), prefill == Prefill::zeros ? Cell{} : Cell{7});
            check(decode_of(*kernels)(record, other.data(), s.width, s.height, prefill) == outcome,
                  "two row kernels judged a record differently");
            if (outcome == tovik_mask::DecodeInto::filled) {
                check(std::equal(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(count),
                                 other.begin()),
                      "two row kernels wrote different cells");
            }
        }
    }
}

void check_kernels(std::span<const std::byte> record, const Shape& s) {
    if (!tovik_mask::shape_fits(s.height, s.width) || s.width * s.height > 4096) return;
    using tovik_mask::RowKernels;
    check_kernels_for<std::uint8_t>(record, s, [](const RowKernels& k) { return k.decode_bytes; });
    check_kernels_for<float>(record, s, [](const RowKernels& k) { return k.decode_floats; });
}

#if defined(__x86_64__)
// The points of the usual form from `at` on, `count` at most, and where reading stops: the
// one-at-a-time reader's, or the block reader's followed by it.
struct PointsRead {
    std::vector<tovik_mask::ChangePoint> points;
    std::size_t consumed = 0;
    std::uint64_t left = 0;
    bool operator==(const PointsRead&) const = default;
};

template <bool blocks>
__attribute__((target("avx2"))) PointsRead read_points(std::span<const std::byte> at,
                                                         std::uint64_t count, std::uint64_t fewest) {
    tovik_mask::detail::UsualPoints points{at, count};
    PointsRead read;
    if constexpr (blocks) {
        tovik_mask::point_blocks::take_point_blocks(points, fewest, [&](tovik_mask::ChangePoint p) {
            read.points.push_back(p);
            return true;
        });
    }
    tovik_mask::ChangePoint point{};
    while (points.next(point)) read.points.push_back(point);
    read.consumed = points.consumed();
    read.left = points.left();
    return read;
}

// The block reader for rows of many points (AVX2) reads what the one-at-a-time reader reads,
// from every place in the input where a point could start, for a row count the input picks.
void check_point_blocks(std::span<const std::byte> bytes, std::uint8_t style) {
    if (!tovik_mask::vector_isa_supported(tovik_mask::VectorIsa::avx2)) return;
    const std::uint64_t count = style % 64 == 0 ? ~std::uint64_t{0} : style % 64;
    const std::uint64_t fewest = 1 + style / 64;
    for (std::size_t i = 0; i < bytes.size() && i < 512; ++i) {
        if (bytes[i] != std::byte{0x92}) continue;
        const std::span<const std::byte> at = bytes.subspan(i);
        check(read_points<true>(at, count, fewest) == read_points<false>(at, count, fewest),
              "the block reader read points otherwise than one at a time");
    }
}

// Where checking the points of the usual form from `at` on against a width ends: whether every
// column lay below it, and where reading them all (as the decoder does after a refusal) stops.
struct PointsChecked {
    bool within = true;
    std::size_t consumed = 0;
    std::uint64_t left = 0;
    bool operator==(const PointsChecked&) const = default;
};

template <bool blocks>
__attribute__((target("avx2"))) PointsChecked check_points(std::span<const std::byte> at,
                                                           std::uint64_t count,
                                                           std::uint64_t width) {
    tovik_mask::detail::UsualPoints points{at, count};
    PointsChecked checked;
    if constexpr (blocks)
        checked.within = tovik_mask::checked_blocks::wide_blocks::check(points, width);
    tovik_mask::ChangePoint point{};
    while (checked.within && points.next(point)) checked.within = point.column < width;
    while (points.next(point)) {
    }
    checked.consumed = points.consumed();
    checked.left = points.left();
    return checked;
}

// The block check of long rows (AVX2) ends as checking one at a time, from every place in
// the input where a point could start, for a row count and a width the input picks.
void check_checked_blocks(std::span<const std::byte> bytes, std::uint8_t style) {
    if (!tovik_mask::vector_isa_supported(tovik_mask::VectorIsa::avx2)) return;
    static constexpr std::uint64_t widths[8] = {0, 256, 0x0c10, 0x0cff, 0x92cd, 0xffff, 0x10000,
                                                ~std::uint64_t{0}};
    const std::uint64_t count = style % 32 == 0 ? ~std::uint64_t{0} : 13 + style % 32;
    const std::uint64_t width = widths[style / 32];
    for (std::size_t i = 0; i < bytes.size() && i < 512; ++i) {
        if (bytes[i] != std::byte{0x92}) continue;
        const std::span<const std::byte> at = bytes.subspan(i);
        check(check_points<true>(at, count, width) == check_points<false>(at, count, width),
              "the block check judged long rows otherwise than one at a time");
    }
}
#endif

}  // namespace

// Says which row kernels the runs compare, so that a kernel this processor lacks is never
// counted as fuzzed.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::fputs("fuzz: row kernels compared:", stdout);
    for (const auto isa : {tovik_mask::VectorIsa::baseline, tovik_mask::VectorIsa::avx2,
                           tovik_mask::VectorIsa::avx512}) {
        if (tovik_mask::row_kernels_for(isa) != nullptr) {
            const std::string_view name = tovik_mask::vector_isa_name(isa);
            std::printf(" %.*s", static_cast<int>(name.size()), name.data());
        }
    }
    std::puts("");
    std::fflush(stdout);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const Shape shape = shape_from(data);
    const std::uint8_t style = data[3];
    const std::span<const std::byte> record{reinterpret_cast<const std::byte*>(data + 4), size - 4};

    const std::optional<tovik_mask::MaskModel> model = tovik_mask::decode_mask_model(record);
    check_one_pass_decoding(record, model, shape);
    check_one_pass_resize(record, shape);
    check_kernels(record, shape);
#if defined(__x86_64__)
    check_point_blocks(record, style);
    check_checked_blocks(record, style);
#endif
    if (!model) return 0;

    // The same bytes followed by one more: a complete record decides alone. (A refused input
    // may well be accepted once a missing last byte arrives, so only acceptance is checked.)
    std::vector<std::byte> trailed(record.begin(), record.end());
    trailed.push_back(std::byte{0xc1});
    const auto model_trailed = tovik_mask::decode_mask_model(as_bytes(trailed));
    const fuzz::Rows rows = fuzz::rows_of(*model);
    check(model_trailed && fuzz::rows_of(*model_trailed) == rows,
          "a byte after an accepted record changed the outcome");

    // Every row takes at least one byte and every change point at least three.
    check(model->row_count() <= record.size() && 3 * model->point_count() <= record.size(),
          "the model holds more than its bytes can describe");

    check_round_trip(rows, style, size * 2654435761u);
    check_grids(*model, rows, shape);
    return 0;
}
