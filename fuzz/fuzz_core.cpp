// libFuzzer target over the Python-free core. Besides the sanitizers' own findings it checks:
//  - the module's reader accepts and refuses exactly what a plain reference reader does
//    (fuzz/reference_reader.hpp), and reads the same rows and size keys, whether it stores a
//    model, outlines the record, or reads carefully to say why it refuses;
//  - a decoded model, written again by the harness's own writer in a style the input picks,
//    decodes to the same rows, also with bytes after it, while a proper prefix is refused;
//  - reconstruct_mask's road (core/engine/single_mask) gives the reference's floats, or its
//    failure, resized or not;
//  - the decode engine gives the reference's cells for every cell kind, unresized and resized,
//    into outputs zero-filled or holding anything, with room after them or without (and then
//    writes nothing past them), with every row kernel this processor runs;
//  - the AVX2 reader's block check of long rows judges their columns as checking one at a
//    time does.
//
// Input layout: byte 0 picks the width, byte 1 the height, byte 2 the factor, byte 3 the
// writer's style; the record follows. Sizes stay small, except that one dimension may be huge
// while the other is 0, so that no mask holds more than a few hundred cells.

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
#include "tovik_mask/core/engine/decode_engine.hpp"
#include "tovik_mask/core/engine/single_mask.hpp"
#include "tovik_mask/core/kernels/row_kernels.hpp"
#include "tovik_mask/core/mask/rescale.hpp"
#include "tovik_mask/core/model/decode.hpp"
#include "tovik_mask/core/model/outline.hpp"
#include "tovik_mask/core/model/usual_points.hpp"
#include "record_writer.hpp"
#include "reference.hpp"
#include "reference_reader.hpp"

// The AVX2 reader's block check of long rows, compiled here to be compared with checking one
// at a time.
#if defined(__x86_64__)
#include <immintrin.h>

#include <array>
#include <bit>
#include "tovik_mask/core/kernels/avx2/begin.hpp"
namespace tovik_mask::checked_blocks {
#include "tovik_mask/core/model/point_blocks_avx2.inl"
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

// The mask the reference expects for `rows` at shape `s`: its levels (after the resize when
// there is a factor), or the refusal of the fill.
struct Expected {
    fuzz::Refusal refusal = fuzz::Refusal::none;
    std::uint64_t rows = 0;
    std::uint64_t columns = 0;
    std::vector<std::uint8_t> levels;
};

Expected expected_of(const fuzz::Rows& rows, const Shape& s) {
    fuzz::ReferenceGrid grid = fuzz::reference_fill(rows, s.width, s.height);
    if (grid.refusal != fuzz::Refusal::none) return {grid.refusal, 0, 0, {}};
    if (!s.scale) return {fuzz::Refusal::none, s.height, s.width, std::move(grid.cells)};
    fuzz::ReferenceResize resized = fuzz::reference_rescale(grid.cells, s.width, s.height, *s.scale);
    return {fuzz::Refusal::none, resized.height, resized.width, std::move(resized.cells)};
}

bool same_quotients(const float* floats, std::span<const std::uint8_t> levels) {
    for (std::size_t k = 0; k < levels.size(); ++k) {
        const float want = static_cast<float>(levels[k]) / 255.0f;
        if (std::memcmp(&floats[k], &want, sizeof want) != 0) return false;
    }
    return true;
}

// The module's reader, every way it reads, against the reference reader.
void check_reader(std::span<const std::byte> record,
                  const std::optional<fuzz::ReferenceRecord>& want) {
    const std::optional<tovik_mask::MaskModel> model = tovik_mask::decode_mask_model(record);
    check(model.has_value() == want.has_value(), "the reader judged a record unlike the reference");
    if (model) check(fuzz::rows_of(*model) == want->rows, "the reader read rows unlike the reference");

    const std::optional<tovik_mask::ReadFailure> careful = tovik_mask::refusal_of(record);
    check(careful.has_value() != want.has_value(), "the careful reader judged a record otherwise");
    if (careful) check(careful->offset <= record.size(), "a refusal told past the end of the input");

    const auto outline = tovik_mask::outline_record(record);
    const auto* summary = std::get_if<tovik_mask::RecordOutline>(&outline);
    check((summary != nullptr) == want.has_value(), "the outline judged a record otherwise");
    if (summary == nullptr) return;
    std::uint64_t points = 0;
    std::uint64_t least_width = 0;
    for (const auto& row : want->rows) {
        points += row.size();
        for (const auto& p : row) least_width = std::max<std::uint64_t>(least_width, p.column + 1u);
    }
    check(summary->rows == want->rows.size() && summary->change_points == points &&
              summary->least_width == least_width,
          "the outline counts differ from the reference");
    check(summary->width == want->width && summary->height == want->height,
          "the outline's size keys differ from the reference");
}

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

// reconstruct_mask's road, against the reference.
void check_single_call(std::span<const std::byte> record,
                       const std::optional<fuzz::ReferenceRecord>& want, const Shape& s) {
    std::optional<tovik_mask::FloatGrid> got;
    std::string failure;
    try {
        got = tovik_mask::reconstruct_floats(record, s.width, s.height, s.scale);
    } catch (const InternalFailure& f) {
        failure = f.message();
    } catch (const std::bad_alloc&) {
        finding("memory ran out on a mask of a few hundred cells");
    }
    if (!want) {
        check(failure.empty() && !got, "reconstruct_floats did not refuse refused bytes");
        return;
    }
    const Expected expected = expected_of(want->rows, s);
    switch (expected.refusal) {
        case fuzz::Refusal::index:
            check(failure == "index out of bounds", "reconstruct_floats missed a misfit");
            return;
        case fuzz::Refusal::shape:
            check(!failure.empty() && failure != "index out of bounds",
                  "reconstruct_floats missed a shape failure");
            return;
        case fuzz::Refusal::none: break;
    }
    check(failure.empty(), "reconstruct_floats failed where the reference did not");
    check(got.has_value(), "reconstruct_floats refused accepted bytes");
    check(got->rows == expected.rows && got->columns == expected.columns,
          "reconstruct_floats gave another shape");
    check(got->size() == 0 || same_quotients(got->values.get(), expected.levels),
          "reconstruct_floats differs from the reference");
}

// The cells a decode into `kind` must hold for the reference's levels.
bool same_cells(const std::byte* cells, tovik_mask::CellKind kind, std::span<const std::uint8_t> levels) {
    switch (kind) {
        case tovik_mask::CellKind::quotient:
            return same_quotients(reinterpret_cast<const float*>(cells), levels);
        case tovik_mask::CellKind::level:
            return levels.empty() || std::memcmp(cells, levels.data(), levels.size()) == 0;
        case tovik_mask::CellKind::is_set:
            for (std::size_t k = 0; k < levels.size(); ++k) {
                if (static_cast<std::uint8_t>(cells[k]) != (levels[k] != 0 ? 1 : 0)) return false;
            }
            return true;
    }
    return false;
}

// The engine with every kernel this processor runs, every cell kind and every kind of output.
void check_engine(std::span<const std::byte> record,
                  const std::optional<fuzz::ReferenceRecord>& want, const Shape& s) {
    constexpr std::uint64_t u32_limit = std::uint64_t{1} << 32;
    if (!tovik_mask::shape_fits(s.height, s.width) || s.width * s.height > 4096) return;
    if (s.scale && (s.width >= u32_limit || s.height >= u32_limit)) return;
    std::optional<tovik_mask::MaskLayout> layout;
    if (s.scale) {
        const tovik_mask::RescalePlan plan = tovik_mask::resize_sizes(s.width, s.height, *s.scale);
        if (std::uint64_t{plan.width} * plan.height > 16384) return;
        layout.emplace(tovik_mask::MaskLayout::resized(s.width, s.height, plan));
    } else {
        layout.emplace(tovik_mask::MaskLayout::unresized(s.width, s.height));
    }
    const Expected expected = want ? expected_of(want->rows, s) : Expected{};
    const std::size_t cells = layout->rows() * layout->columns();
    if (want && expected.refusal == fuzz::Refusal::none)
        check(layout->rows() == expected.rows && layout->columns() == expected.columns,
              "the engine's layout has another shape than the reference");

    using tovik_mask::CellKind;
    using tovik_mask::DecodeOutcome;
    using tovik_mask::Prefill;
    constexpr std::uint8_t canary = 0xa5;
    for (const tovik_mask::VectorIsa isa : tovik_mask::built_vector_isas()) {
        const tovik_mask::RowKernels* kernels = tovik_mask::row_kernels_for(isa);
        if (kernels == nullptr) continue;
        for (const CellKind kind : {CellKind::quotient, CellKind::level, CellKind::is_set}) {
            const std::size_t bytes = cells * tovik_mask::cell_bytes(kind);
            const std::size_t room = tovik_mask::run_block * tovik_mask::cell_bytes(kind);
            for (const Prefill prefill : {Prefill::zeros, Prefill::nothing}) {
                for (const bool room_after : {true, false}) {
                    std::vector<std::byte> out(bytes + room, std::byte{canary});
                    if (prefill == Prefill::zeros) std::fill_n(out.begin(), bytes, std::byte{0});
                    tovik_mask::DecodeLines lines;
                    const tovik_mask::MaskOutput output{out.data(), prefill, room_after};
                    const DecodeOutcome outcome =
                        tovik_mask::decode_mask(record, *layout, kind, output, lines, *kernels);
                    if (!want) {
                        check(outcome == DecodeOutcome::undecodable, "the engine took refused bytes");
                        continue;
                    }
                    if (expected.refusal == fuzz::Refusal::index) {
                        check(outcome == DecodeOutcome::misfit, "the engine missed a misfit");
                        continue;
                    }
                    check(outcome == DecodeOutcome::written, "the engine refused a record that fits");
                    check(same_cells(out.data(), kind, expected.levels),
                          "the engine's cells differ from the reference");
                    if (!room_after) {
                        check(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(bytes), out.end(),
                                          [](std::byte b) { return b == std::byte{canary}; }),
                              "the engine wrote past an output without room after it");
                    }
                }
            }
        }
    }
    const DecodeOutcome checked = tovik_mask::check_mask(record, s.width, s.height);
    const DecodeOutcome wanted = !want ? DecodeOutcome::undecodable
                                 : fuzz::reference_fill(want->rows, s.width, s.height).refusal ==
                                           fuzz::Refusal::index
                                     ? DecodeOutcome::misfit
                                     : DecodeOutcome::written;
    check(checked == wanted, "check_mask judged a record unlike the reference");
}

#if defined(__x86_64__)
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
    for (const auto isa : tovik_mask::built_vector_isas()) {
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

    const std::optional<fuzz::ReferenceRecord> want = fuzz::reference_read(record);
    check_reader(record, want);
    check_single_call(record, want, shape);
    check_engine(record, want, shape);
#if defined(__x86_64__)
    check_checked_blocks(record, style);
#endif
    if (!want) return 0;

    // The same bytes followed by one more: a complete record decides alone. (A refused input
    // may well be accepted once a missing last byte arrives, so only acceptance is checked.)
    std::vector<std::byte> trailed(record.begin(), record.end());
    trailed.push_back(std::byte{0xc1});
    const auto trailed_want = fuzz::reference_read(as_bytes(trailed));
    check(trailed_want && trailed_want->rows == want->rows,
          "the reference read a byte after an accepted record");
    check_reader(as_bytes(trailed), trailed_want);

    // Every row takes at least one byte and every change point at least three.
    std::size_t points = 0;
    for (const auto& row : want->rows) points += row.size();
    check(want->rows.size() <= record.size() && 3 * points <= record.size(),
          "the record holds more than its bytes can describe");

    check_round_trip(want->rows, style, size * 2654435761u);
    return 0;
}
