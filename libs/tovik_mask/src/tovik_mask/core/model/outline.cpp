/*
 * Counts a record's rows and change points and finds its least width, or the reason it is refused,
 * by running the shared decoder with sinks that store no points. The first reading only counts. If
 * it refuses, the same bytes are read again from the start in careful mode, and that second
 * reading supplies the failure returned. Both readings must therefore agree on which bytes are
 * refused.
 */
#include "tovik_mask/core/model/outline.hpp"

#include <algorithm>

#include "tovik_mask/core/common/internal_failure.hpp"
#include "tovik_mask/core/model/record_reader.hpp"

namespace tovik_mask {
namespace {

#include "tovik_mask/core/model/record_reader.inl"

// Counts what the reader hands over; keeps nothing else.
class OutlineSink {
public:
    static constexpr bool copied_for_rows = false;

    void reserve_more(std::size_t, std::size_t) noexcept {}
    void begin_row(std::uint64_t) noexcept {}
    // Points counted here and those written through point_writer() land in the same counter_, so
    // the totals hold whichever way they arrive.
    void add_point(ChangePoint point) noexcept { counter_.add_point(point); }
    void end_row() noexcept { ++outline_.rows; }
    // A key that never comes leaves its optional empty; one that comes again replaces the earlier
    // number.
    void size_key(bool is_width, std::uint64_t number) noexcept {
        (is_width ? outline_.width : outline_.height) = number;
    }

    detail::PointsWanted points_wanted() const noexcept { return detail::PointsWanted::written; }
    struct Counter {
        std::uint64_t points = 0;
        std::uint64_t least_width = 0;
        bool add_point(ChangePoint point) noexcept {
            ++points;
            // The sum is made in 64 bits, so column 65535 gives 65536 instead of wrapping to 0.
            // The maximum makes column order irrelevant: 7, 300, 12 give 301.
            least_width = std::max<std::uint64_t>(least_width, point.column + std::uint64_t{1});
            return true;
        }
    };
    Counter& point_writer() noexcept { return counter_; }
    std::uint64_t column_limit() const noexcept { return 0; }
    void refuse() noexcept {}

    RecordOutline outline() const noexcept {
        RecordOutline whole = outline_;
        whole.change_points = counter_.points;
        whole.least_width = counter_.least_width;
        return whole;
    }

private:
    RecordOutline outline_;
    Counter counter_;
};

// Hears nothing: for reading a refused record again, carefully.
struct DiscardingSink {
    static constexpr bool copied_for_rows = false;
    void reserve_more(std::size_t, std::size_t) noexcept {}
    void begin_row(std::uint64_t) noexcept {}
    void add_point(ChangePoint) noexcept {}
    void end_row() noexcept {}
    detail::PointsWanted points_wanted() const noexcept { return detail::PointsWanted::skipped; }
    DiscardingSink& point_writer() noexcept { return *this; }
    std::uint64_t column_limit() const noexcept { return 0; }
    void refuse() noexcept {}
};

}  // namespace

std::optional<ReadFailure> refusal_of(std::span<const std::byte> input) {
    DiscardingSink sink;
    reader::Decoder<DiscardingSink, detail::OneAtATime, reader::Reading::careful> decoder{input, sink};
    if (decoder.record()) return std::nullopt;
    return decoder.failure();
}

std::variant<RecordOutline, ReadFailure> outline_record(std::span<const std::byte> input) {
    OutlineSink sink;
    reader::Decoder<OutlineSink> decoder{input, sink};
    if (decoder.record()) return sink.outline();
    std::optional<ReadFailure> failure = refusal_of(input);
    // An empty failure here means the two readings disagree, and there would be nothing to
    // dereference below.
    if (!failure) fail("the careful reader accepted a record the fast reader refused");
    return *failure;
}

}  // namespace tovik_mask
