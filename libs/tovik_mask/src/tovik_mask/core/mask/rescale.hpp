#pragma once
// Nearest-neighbour resizing of a MaskGrid by a factor, computed in single precision.
// Every output sample is a copy of exactly one grid cell:
//   resized(x, y) = grid(column sel(x, W, W'), row sel(y, H, H'))
// A row's selection is computed once per output row; column selections once per resize,
// except for outputs too flat to share them (see KeptColumns).

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "tovik_mask/core/mask/grid.hpp"

namespace tovik_mask {

// A factor given in double precision as a float: IEEE nearest-even narrowing, defined for
// every double: NaN stays NaN, magnitudes beyond the float range become infinities.
float narrow_to_float(double value) noexcept;

// New size of one dimension: f32(count) * scale, NaN and negatives to 0, saturated at
// 2^32 - 1, otherwise truncated toward zero.
std::uint32_t scaled_size(std::uint64_t count, float scale) noexcept;

// The source index for output index i when n source samples become n_out (n, n_out > 0):
// min(max(floor((f32(i) + 0.5) * (f32(n) / f32(n_out))), 0), n - 1), the ratio formed once.
// Inline, since the row-by-row decoders ask it once per source row and the plans once per
// output column: called out of line, it weighs on small resizes.
class SourceSelection {
public:
    SourceSelection(std::uint32_t n, std::uint32_t n_out) noexcept
        : ratio_{static_cast<float>(n) / static_cast<float>(n_out)}, n_{n} {}

    std::uint32_t operator()(std::uint32_t i) const noexcept {
        const float centre = static_cast<float>(i) + 0.5f;
        const float t = centre * ratio_;
        const std::int64_t s = floor_to_i64(t);
        if (s < 0) return 0;
        if (s > std::int64_t{n_} - 1) return n_ - 1;
        return static_cast<std::uint32_t>(s);
    }

private:
    // floor(t) as a signed 64-bit integer, defined for every value.
    static std::int64_t floor_to_i64(float t) noexcept {
        if (std::isnan(t)) return 0;
        if (t >= 0x1p63f) return std::numeric_limits<std::int64_t>::max();
        if (t < -0x1p63f) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(std::floor(t));
    }

    float ratio_;
    std::uint32_t n_;
};

struct RescalePlan {
    enum class Kind {
        all_zero,  // W or H is 0: the output stays zero
        copy,      // W' == W and H' == H: the source view cell for cell
        sample,    // anything else: one selected source cell per output cell
    };
    Kind kind;
    std::uint32_t source_width;   // W: the grid's width reduced to its low 32 bits
    std::uint32_t source_height;  // H: likewise for the height
    std::uint32_t width;          // W'
    std::uint32_t height;         // H'
};

// Sizes and kind of a resize of a mask of width x height (seen as its low 32 bits of each).
RescalePlan resize_sizes(std::uint64_t width, std::uint64_t height, float scale) noexcept;

// Sizes and kind of a resize, as resize_sizes. For the sampling kind, the size rules of the
// separable resampler's working image (W columns, H' rows, four floats a sample) run here,
// in their order: its length overflowing 64 bits, then "capacity overflow" at 2^63 bytes,
// then a request for memory that cannot be had (std::bad_alloc).
RescalePlan plan_rescale(std::uint64_t width, std::uint64_t height, float scale);

// The cell count W' x H' of the resized grid; "capacity overflow" at 2^63 bytes or more.
std::uint64_t checked_resized_count(const RescalePlan& plan);

// The plan of plan_rescale when neither it nor checked_resized_count would fail; nullopt
// (with nothing reported) when one of them would.
std::optional<RescalePlan> plan_rescale_if_granted(std::uint64_t width, std::uint64_t height,
                                                   float scale) noexcept;

// Whether the heap would grant `bytes` now: requests of 64 MiB or more are made and given
// back untouched; smaller ones are taken to succeed.
bool heap_would_give(std::uint64_t bytes) noexcept;

// The column selections of a plan of the sampling kind, when they are worth keeping: with
// kept_columns_from_rows output rows or more they cost at most a sixteenth of the output,
// and are shared by every gathered row. A flatter output selects its columns afresh while
// gathering, so that a very wide output needs no second buffer of its own size. Made by
// resample once the output buffer exists, so they never cost memory for a resize that was
// not granted.
inline constexpr std::uint32_t kept_columns_from_rows = 16;
struct KeptColumns {
    std::vector<std::uint32_t> columns;  // empty when not kept
    bool same_columns = false;           // columns[x] == x throughout: rows copy as runs
};
KeptColumns keep_columns(const RescalePlan& plan);

// For each source column c (and c = W), the first output column that selects c or a later
// one: source cell c stands for the output cells [to[c], to[c + 1]) of a plan of the
// sampling kind.
std::vector<std::uint32_t> resized_columns(const RescalePlan& plan);

// How the rows of a resize of the sampling kind are written, as they are decoded one at a
// time: each source row expanded straight into its resized form (mapped) where the table of
// columns that takes (resized_columns) costs little beside the output, that is for outputs of
// at least 16 rows whose source is at most 16 times as wide as one column more; otherwise
// expanded as bytes and gathered.
enum class ResizeMethod : std::uint8_t { mapped, gathered };
ResizeMethod resize_method(const RescalePlan& plan) noexcept;

// Writes one resized row of `width` samples into `line`, selected from the source row `from`.
template <class Cell, class CellOf>
void gather_row(const std::uint8_t* from, Cell* line, std::size_t width, const KeptColumns& kept,
                const SourceSelection& column_of, CellOf& cell_of);

// Writes the W' x H' resized samples row-major into `out` (zero-filled beforehand, room for
// checked_resized_count(plan) cells), mapping each selected byte through `cell_of`.
template <class Cell, class CellOf>
void resample(const MaskGrid& grid, const RescalePlan& plan, Cell* out, CellOf cell_of);

// The resized grid of H' rows and W' columns.
MaskGrid rescale_mask_grid(const MaskGrid& grid, std::uint64_t width, std::uint64_t height,
                           float scale);

}  // namespace tovik_mask

#include "tovik_mask/core/mask/resample.inl"
