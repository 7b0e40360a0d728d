#pragma once
// The decoded form of a CompactMaskModel record: rows of change points, kept flat
// (one vector of points, one of row ends) so that a model costs two allocations.

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace tovik_mask {

struct ChangePoint {
    std::uint16_t column;
    std::uint16_t value;  // only the low 8 bits reach a grid
    friend bool operator==(const ChangePoint&, const ChangePoint&) = default;
};

using MaskRow = std::span<const ChangePoint>;

class MaskModel {
public:
    std::size_t row_count() const noexcept { return row_ends_.size(); }
    std::size_t point_count() const noexcept { return points_.size(); }

    MaskRow row(std::size_t i) const noexcept {
        const std::size_t begin = i == 0 ? 0 : row_ends_[i - 1];
        return MaskRow{points_.data() + begin, row_ends_[i] - begin};
    }

    // Building, in stored order: the points of a row, then end_row().
    void add_point(ChangePoint point) { points_.push_back(point); }
    void end_row() { row_ends_.push_back(points_.size()); }

    // Room for `rows` more rows and `points` more points, growing geometrically so that
    // repeated reservations stay linear overall.
    void reserve_more(std::size_t rows, std::size_t points) {
        grow(row_ends_, rows);
        grow(points_, points);
    }

private:
    template <class T>
    static void grow(std::vector<T>& v, std::size_t extra) {
        const std::size_t wanted = v.size() + extra;
        if (wanted > v.capacity()) v.reserve(std::max(wanted, 2 * v.capacity()));
    }

    std::vector<ChangePoint> points_;
    std::vector<std::size_t> row_ends_;
};

}  // namespace tovik_mask
