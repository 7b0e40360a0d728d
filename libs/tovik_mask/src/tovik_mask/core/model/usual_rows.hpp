#pragma once
// The reader of rows in the usual form: whole rows whose head is a fixarray or an array 16
// and whose change points come in the usual encoding (see UsualPoints), read straight from
// the bytes. Private to the decoder and its readers.

#include <cstddef>
#include <cstdint>
#include <span>

#include "tovik_mask/core/model/usual_points.hpp"

namespace tovik_mask::detail {

// Reads rows of `data` for as long as they come in the usual form (feed_usual_rows hands
// them to a sink as the decoder would: begin_row(count), the points, end_row()). Stops before
// a row head in another form, or inside a row at a point in another encoding (the row is then
// open, and the decoder reads the rest of it), or once `rows` rows have been begun. Each
// row's budget unit would be taken and given back within it, and at a row's depth the budget
// cannot run out.
class UsualRows {
public:
    UsualRows(std::span<const std::byte> rest, std::uint64_t rows) noexcept
        : start_{reinterpret_cast<const std::uint8_t*>(rest.data())},
          at_{start_},
          end_{start_ + rest.size()},
          rows_left_{rows} {}

    // The head of the next row, when one is due and comes as a fixarray or an array 16: it is
    // consumed and the row is open.
    bool begin_row(std::uint64_t& count) noexcept {
        if (open_ || rows_left_ == 0 || at_ == end_) return false;
        const unsigned lead = at_[0];
        if ((lead & 0xf0u) == 0x90) {
            count = lead & 0x0fu;
            at_ += 1;
        } else if (lead == 0xdc && end_ - at_ >= 3) {
            count = unsigned{at_[1]} << 8 | unsigned{at_[2]};
            at_ += 3;
        } else {
            return false;
        }
        --rows_left_;
        open_ = true;
        points_left_ = count;
        return true;
    }

    std::size_t consumed() const noexcept { return static_cast<std::size_t>(at_ - start_); }
    std::uint64_t rows_left() const noexcept { return rows_left_; }  // rows not yet begun
    bool open() const noexcept { return open_; }
    std::uint64_t points_left() const noexcept { return points_left_; }  // of the open row

    // For readers that take many at once.
    const std::uint8_t* at() const noexcept { return at_; }
    // The bytes from p on, which lies at or after at() and not past the end.
    std::size_t available_from(const std::uint8_t* p) const noexcept {
        return static_cast<std::size_t>(end_ - p);
    }
    void skip_to(const std::uint8_t* p) noexcept { at_ = p; }
    // The open row's points that `points` (read from rest()) took; when they were all, the
    // row is complete.
    void took_points(const UsualPoints& points) noexcept {
        at_ += points.consumed();
        points_left_ = points.left();
        open_ = points_left_ != 0;
    }
    // After rows were read elsewhere: `rows_left` rows not yet begun, and the last one begun
    // open with `points_left` points left, or ended when there are none.
    void went_on(std::uint64_t rows_left, std::uint64_t points_left) noexcept {
        rows_left_ = rows_left;
        points_left_ = points_left;
        open_ = points_left != 0;
    }
    std::span<const std::byte> rest() const noexcept {
        return {reinterpret_cast<const std::byte*>(at_), static_cast<std::size_t>(end_ - at_)};
    }

private:
    const std::uint8_t* start_;
    const std::uint8_t* at_;
    const std::uint8_t* end_;
    std::uint64_t rows_left_;
    std::uint64_t points_left_ = 0;
    bool open_ = false;
};

}  // namespace tovik_mask::detail
