#pragma once
// The reader of change points in the usual encoding, the one nearly every writer uses, read
// straight from the bytes. Private to the decoder and its readers.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "tovik_mask/core/model/mask_model.hpp"

namespace tovik_mask::detail {

// Reads, one at a time, the leading change points of a row that come as a fixarray of two
// whose column is a positive fixint, uint 8 or uint 16 and whose value is a positive fixint
// or uint 8: both always in range, so nothing is refused here. Stops, consuming nothing of
// it, at the first point in any other encoding, within 6 bytes of the end (the longest such
// point), or once `count` points have been read. Each point's budget unit would be taken
// and given back within it, and at a change point's depth the budget cannot run out.
//
// PERF NOTES
// A point's place depends on the length of the one before, so that chain is kept short:
// columns rise along a row, so the column's encoding changes rarely and a branch on it is
// well predicted, with a copy of the rest for each; values come as fixint or uint 8 at
// random, so the value's length comes from its lead byte by arithmetic, never a branch. The
// uint 16 column is tested first and marked likely: without a hint the compiler laid the
// branches out one way or the other from one build to the next, and a layout for fixint
// columns slowed the dense masks, whose columns are nearly all uint 16. Rows at most 256
// wide have no uint 16 column in the shortest form, and there the test costs two
// instructions and a jump a point: read_within<true> tests the fixint column first. The
// chain itself is a load, a shift and an add a point (finish); left to the optimiser it held
// a step more after the load.
class UsualPoints {
public:
    UsualPoints(std::span<const std::byte> rest, std::uint64_t count) noexcept
        : start_{reinterpret_cast<const std::uint8_t*>(rest.data())},
          at_{start_},
          end_{start_ + rest.size()},
          left_{count} {}

    [[gnu::always_inline]] bool next(ChangePoint& point) noexcept {
        if (end_ - at_ < longest) return false;
        return next_within(point);
    }

    // Whether every point still due fits in the bytes left, each as long as the longest:
    // next_within, or read_within in a loop that counts the points, then reads them as next
    // would.
    // (A count comes from a container's head, below 2^32, so the product cannot overflow; it
    // spares each row the division's multiplication and shift.)
    bool all_within() const noexcept {
        return left_ * std::uint64_t{longest} <= static_cast<std::uint64_t>(end_ - at_);
    }
    // next without the look at the end, for points that all_within() said fit: a point a
    // row's loop spends four instructions and a register less on.
    [[gnu::always_inline]] bool next_within(ChangePoint& point) noexcept {
        if (left_ == 0 || !read_within(point)) return false;
        --left_;
        return true;
    }

    // next_within for loops that count the points themselves, in a register of their own:
    // it neither looks at the count of points left nor takes from it, and the loop hands
    // back what is left with keep_left. With the count kept here, GCC held it in two
    // registers and spent more instructions a point on it.
    //
    // `narrow`: for rows at most 256 cells wide, whose columns a writer nearly always gives as
    // a fixint or a uint 8, the uint 16 is tested last. It is still read: past a point the
    // loop stops at, feed_usual_points reads the rest of the row's points in the usual
    // encoding without writing them.
    template <bool narrow = false>
    [[gnu::always_inline]] bool read_within(ChangePoint& point) noexcept {
        if (at_[0] != 0x92) return false;
        const unsigned lead = at_[1];
        if constexpr (!narrow) {
            if (lead == 0xcd) [[likely]]
                return finish<3>(u16_column(), point);
        }
        if (lead <= 0x7f) return finish<1>(lead, point);
        if (lead == 0xcc) return finish<2>(at_[2], point);
        if (narrow && lead == 0xcd) return finish<3>(u16_column(), point);
        return false;
    }

    // Whether every point still due fits in the bytes left, each as long as the longest, with
    // room for one more: the rows of wide masks that are read with read_within_wide. That is
    // more room than its load needs, now that the loops call it only while a point is due;
    // but taking every row all_within() lets through instead, in one loop for both forms,
    // made the densest rows slower.
    bool all_within_and_one() const noexcept {
        return (left_ + 1) * std::uint64_t{longest} <= static_cast<std::uint64_t>(end_ - at_);
    }
    // read_within for rows of wide masks, where nearly every column is a uint 16: the array's
    // head and the column's lead are checked in one comparison and the column taken from the
    // same load, inside the bytes since the point due fits. Narrow masks' columns would pay
    // for the comparison and gain nothing.
    [[gnu::always_inline]] bool read_within_wide(ChangePoint& point) noexcept {
        if constexpr (std::endian::native == std::endian::little) {
            std::uint32_t head;
            std::memcpy(&head, at_, sizeof head);
            if ((head & 0xffff) == 0xcd92) [[likely]]
                return finish<3>(static_cast<std::uint16_t>(__builtin_bswap32(head)), point);
        }
        return read_within(point);
    }
    void keep_left(std::uint64_t left) noexcept { left_ = left; }

    std::size_t consumed() const noexcept { return static_cast<std::size_t>(at_ - start_); }
    std::uint64_t left() const noexcept { return left_; }

    // For readers that take many at once: where the next point starts, the bytes from there
    // to the end, and the taking of `points` points (at most left()) that fill `bytes` bytes.
    const std::uint8_t* at() const noexcept { return at_; }
    std::size_t bytes_left() const noexcept { return static_cast<std::size_t>(end_ - at_); }
    void took(std::size_t bytes, std::uint64_t points) noexcept {
        at_ += bytes;
        left_ -= points;
    }

private:
    static constexpr std::ptrdiff_t longest = 6;  // 0x92, a uint 16, a uint 8

    // Whether a value's lead is neither a positive fixint nor a uint 8 (0xcc): that is, in
    // 0x80..0xff but 0xcc, where lead ^ 0xcc lies in 1..0x7f, above 0 as a signed byte. The
    // branch then reads the flags of the xor itself, three instructions fewer a point than
    // the same range tested with a subtraction and a comparison.
    static bool refused_value(unsigned lead) noexcept {
        return static_cast<std::int8_t>(lead ^ 0xccu) > 0;
    }

    // The column of a point whose column is a uint 16.
    [[gnu::always_inline]] unsigned u16_column() const noexcept {
        return unsigned{at_[2]} << 8 | unsigned{at_[3]};
    }

    template <unsigned column_length>
    [[gnu::always_inline]] bool finish(unsigned column, ChangePoint& point) noexcept {
        const std::uint8_t* const value = at_ + 1 + column_length;
        const unsigned lead = value[0];
        if (refused_value(lead)) return false;
        // The next point's place waits for this value's lead, a load, so the two steps after
        // the load are all the chain holds: a shift and an add. Each empty asm statement hides
        // a value from the optimiser, which otherwise tests bit 7 with a shift and a mask, or
        // adds the point's constant length after the load rather than beside it: either is a
        // step more on the chain (see PERF NOTES).
        std::size_t wide = lead;
        asm("" : "+r"(wide));
        wide >>= 7;  // 1 for a uint 8
        // A fixint is its lead byte, a uint 8 the byte after it.
        point = ChangePoint{static_cast<std::uint16_t>(column), value[wide]};
        const std::uint8_t* next = at_ + 2 + column_length;
        asm("" : "+r"(next));
        at_ = next + wide;
        return true;
    }

    const std::uint8_t* start_;
    const std::uint8_t* at_;
    const std::uint8_t* end_;
    std::uint64_t left_;
};

}  // namespace tovik_mask::detail
