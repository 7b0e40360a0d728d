#include "tovik_mask/core/model/output_outlook.hpp"

#include "tovik_mask/core/model/record_reader.hpp"

namespace tovik_mask {
namespace {

#include "tovik_mask/core/model/record_reader.inl"

constexpr std::uint64_t rows_looked_at = 4;
// Points read past before the answer is taken as yes: rows that long write their cells.
constexpr std::uint64_t points_looked_at = 1024;
// The fewest bytes of a row with a change point: its head, 0x92, a column and a value.
constexpr std::uint64_t least_row_bytes = 4;

// Reads the first rows and stops as soon as the answer is known.
class OutlookSink {
public:
    static constexpr bool copied_for_rows = false;

    explicit OutlookSink(std::uint64_t height) noexcept : height_{height} {}

    void reserve_more(std::size_t, std::size_t) noexcept {}
    void begin_data(std::uint64_t rows, std::size_t room) noexcept {
        rows_ = rows;
        if (rows < height_ - height_ / 16 || room / least_row_bytes < rows) stop(false);
    }
    void begin_row(std::uint64_t points) noexcept {
        if (points == 0) stop(false);
    }
    void add_point(ChangePoint) noexcept { counter_.add_point(ChangePoint{}); }
    void end_row() noexcept {
        if (counter_.seen >= points_looked_at) stop(true);
        if (++rows_read_ == std::min(rows_, rows_looked_at)) stop(true);
    }
    bool stopped() const noexcept { return answered_ || counter_.seen >= points_looked_at; }

    detail::PointsWanted points_wanted() const noexcept {
        return stopped() ? detail::PointsWanted::skipped : detail::PointsWanted::written;
    }
    // Counts the points; past the last one looked at it says no more are written.
    struct Counter {
        std::uint64_t seen = 0;
        bool add_point(ChangePoint) noexcept { return ++seen < points_looked_at; }
    };
    Counter& point_writer() noexcept { return counter_; }
    std::uint64_t column_limit() const noexcept { return 0; }
    void refuse() noexcept {}

    bool full() const noexcept { return answered_ ? full_ : counter_.seen >= points_looked_at; }

private:
    void stop(bool full) noexcept {
        if (answered_) return;
        answered_ = true;
        full_ = full;
    }

    std::uint64_t height_;
    std::uint64_t rows_ = 0;
    std::uint64_t rows_read_ = 0;
    Counter counter_;
    bool answered_ = false;
    bool full_ = false;
};

}  // namespace

bool rows_look_full(std::span<const std::byte> input, std::uint64_t height) noexcept {
    if (height == 0) return false;
    OutlookSink sink{height};
    reader::Decoder<OutlookSink> decoder{input, sink};
    decoder.record();
    return sink.full();
}

}  // namespace tovik_mask
