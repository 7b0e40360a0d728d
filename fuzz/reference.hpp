#pragma once
// Plain, cell-by-cell forms of row expansion and nearest-neighbour resizing that the harness
// holds the core to. Slow and obvious on purpose; only used on the small grids of the harness.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "record_writer.hpp"

namespace fuzz {

enum class Refusal { none, index, shape };

struct ReferenceGrid {
    Refusal refusal = Refusal::none;
    std::vector<std::uint8_t> cells;  // height x width, row-major, when not refused
};

inline ReferenceGrid reference_fill(const Rows& rows, std::uint64_t width, std::uint64_t height) {
    const std::uint64_t r = height == 0 ? 1 : height;
    const std::uint64_t c = width == 0 ? 1 : width;
    if (r > ((std::uint64_t{1} << 63) - 1) / c) return {Refusal::shape, {}};

    // The harness keeps every grid it fills small; a huge dimension comes with a zero one.
    std::vector<std::uint8_t> cells(static_cast<std::size_t>(width * height), 0);
    const auto at = [&](std::uint64_t i, std::uint64_t j) -> std::uint8_t& {
        return cells[static_cast<std::size_t>(i * width + j)];
    };
    for (std::uint64_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        if (row.empty()) {
            if (width != 0 && i >= height) return {Refusal::index, {}};
            continue;
        }
        if (i >= height) return {Refusal::index, {}};
        std::uint64_t cursor = 0;
        for (const auto& p : row) {
            if (cursor < p.column) {
                const std::uint64_t source = cursor == 0 ? 0 : cursor - 1;
                if (source >= width) return {Refusal::index, {}};
                for (std::uint64_t j = cursor; j < p.column; ++j) {
                    if (j >= width) return {Refusal::index, {}};
                    at(i, j) = at(i, source);
                }
            }
            if (p.column >= width) return {Refusal::index, {}};
            at(i, p.column) = static_cast<std::uint8_t>(p.value % 256);
            cursor = std::uint64_t{p.column} + 1;
        }
        for (std::uint64_t j = cursor; j < width; ++j) {
            at(i, j) = static_cast<std::uint8_t>(row.back().value % 256);
        }
    }
    return {Refusal::none, std::move(cells)};
}

inline std::uint32_t reference_new_size(std::uint64_t count, float scale) {
    const float product = static_cast<float>(count) * scale;
    if (!(product >= 0.0f)) return 0;  // NaN or negative
    if (product > 4294967040.0f) return 4294967295u;
    return static_cast<std::uint32_t>(product);
}

inline std::uint32_t reference_select(std::uint32_t i, std::uint32_t n, std::uint32_t n_out) {
    volatile float ratio = static_cast<float>(n) / static_cast<float>(n_out);
    volatile float centre = static_cast<float>(i) + 0.5f;
    const float t = centre * ratio;
    const double s = std::floor(static_cast<double>(t));
    if (s < 0) return 0;
    if (s > static_cast<double>(n) - 1) return n - 1;
    return static_cast<std::uint32_t>(s);
}

struct ReferenceResize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> cells;  // height x width
};

// `grid` is the filled grid of `height` rows and `width` columns.
inline ReferenceResize reference_rescale(const std::vector<std::uint8_t>& grid,
                                         std::uint64_t width, std::uint64_t height, float scale) {
    ReferenceResize out;
    out.width = reference_new_size(width, scale);
    out.height = reference_new_size(height, scale);
    const auto w = static_cast<std::uint32_t>(width);   // the source view takes the low 32 bits
    const auto h = static_cast<std::uint32_t>(height);
    const std::uint64_t count = std::uint64_t{out.width} * out.height;
    out.cells.assign(static_cast<std::size_t>(count), 0);
    if (w == 0 || h == 0 || count == 0) return out;
    if (out.width == w && out.height == h) {  // unchanged sizes: the source view as it is
        std::copy_n(grid.begin(), count, out.cells.begin());
        return out;
    }
    for (std::uint32_t y = 0; y < out.height; ++y) {
        const std::uint32_t sy = reference_select(y, h, out.height);
        for (std::uint32_t x = 0; x < out.width; ++x) {
            const std::uint32_t sx = reference_select(x, w, out.width);
            out.cells[std::size_t{y} * out.width + x] = grid[std::size_t{sy} * w + sx];
        }
    }
    return out;
}

}  // namespace fuzz
