// The reader of CompactMaskModel records: one forward pass over borrowed bytes, handing the
// rows to a sink as they are read, so that they can be stored as a model (model/decode.cpp)
// or expanded at once (kernels/). No include guard: each user includes this file inside a
// namespace of its own, so that each unit of kernels/ compiles the reader inside its target
// region, where its calls into the unit's sinks can be inlined. The pieces it is built from
// are in model/record_reader.hpp, which must be included first.

namespace reader {

// The reader's pieces by their own names (Head, read_head, NestingBudget and the rest).
using namespace ::tovik_mask::detail;

// Whether the rows `writer` writes are at most 256 cells wide (a writer that knows its width
// says so), so that no column is a uint 16 in its shortest form: read_within<true> then
// reads their points, the fixint column tested first.
template <class Writer>
[[gnu::always_inline]] inline bool narrow_columns(const Writer& writer) noexcept {
    if constexpr (requires { writer.width(); }) {
        return writer.width() <= 256;
    } else {
        return false;
    }
}

// Hands the points `points` yields to `step` (false for a point outside its row) while it
// answers true, with the fastest reader their bytes allow: where every point due fits in
// the bytes left, a loop that counts the points in a register of its own, reading the rows
// of many points (`wide`) as wide masks' and, where `narrow`, the columns as narrow masks'
// (see UsualPoints); otherwise next, which looks at the end before each point. Whether the
// last point was inside.
template <bool wide, class Step>
[[gnu::always_inline]] inline bool each_point(detail::UsualPoints& points, bool narrow,
                                              bool inside, Step step) {
    ChangePoint point{};
    if (wide && points.all_within_and_one()) {
        std::uint64_t left = points.left();
        for (; left != 0 && inside && points.read_within_wide(point); --left)
            inside = step(point);
        points.keep_left(left);
    } else if (points.all_within()) {
        std::uint64_t left = points.left();
        if (narrow) {
            for (; left != 0 && inside && points.read_within<true>(point); --left)
                inside = step(point);
        } else {
            for (; left != 0 && inside && points.read_within(point); --left)
                inside = step(point);
        }
        points.keep_left(left);
    } else {
        while (inside && points.next(point)) inside = step(point);
    }
    return inside;
}

// Hands the points `all_points` yields to `writer` (add_point: false for a point outside its
// row), with local copies of both, so that the row's state stays in registers. False after a
// point outside (a few of the points after it may have been read).
template <bool wide, class Writer>
[[gnu::always_inline]] inline bool write_points_here(detail::UsualPoints& all_points,
                                                    Writer& writer) {
    // Vector stores may alias anything: only locals whose address never escapes stay in
    // registers across them.
    Writer local = writer;
    detail::UsualPoints points = all_points;
    const bool inside = each_point<wide>(points, narrow_columns(local), true,
                                         [&](ChangePoint point) { return local.add_point(point); });
    writer = local;
    all_points = points;
    return inside;
}

// Checks the points `points` yields against `width`; false at one beyond it. A row of many
// points (`wide`) is first offered to the kernel's own check of long rows.
template <bool wide, class Ahead>
[[gnu::always_inline]] inline bool check_points_here(detail::UsualPoints& all_points,
                                                    std::uint64_t width) {
    detail::UsualPoints points = all_points;
    bool inside = true;
    if constexpr (wide) inside = Ahead::check_long_row(points, width);
    // Narrow masks' rows are checked with the uint 16 column tested first all the same: the
    // fixint first made their resizes slower.
    inside = each_point<wide>(points, false, inside,
                              [width](ChangePoint point) { return point.column < width; });
    all_points = points;
    return inside;
}

// The same loops in functions of their own, for rows of many points. Inlined into the whole
// decoder, a loop shares the registers with everything live around it, and the count of
// points left can end up on the stack, a store and a load a point on the loop's critical
// path. A call per row costs short rows more than it saves them, so they keep the loop
// inlined.
inline constexpr std::uint64_t points_apart = 64;

template <class Writer>
[[gnu::noinline, gnu::flatten]] bool write_points_apart(detail::UsualPoints& points,
                                                        Writer& writer) {
    return write_points_here<true>(points, writer);
}

template <class Ahead>
[[gnu::noinline, gnu::flatten]] bool check_points_apart(detail::UsualPoints& points,
                                                        std::uint64_t width) {
    return check_points_here<true, Ahead>(points, width);
}

// `copy_apart`: where the caller keeps its objects in registers (see feed_usual_rows), the
// out-of-line loop takes copies of its own, whose references would otherwise pin them in
// memory; other callers' objects are in memory anyway, and the copies only cost them.
template <bool copy_apart, class Writer>
[[gnu::always_inline]] inline bool write_usual_points(detail::UsualPoints& points, Writer& writer) {
    if (points.left() < points_apart) return write_points_here<false>(points, writer);
    if constexpr (copy_apart) {
        Writer apart_writer = writer;
        detail::UsualPoints apart_points = points;
        const bool inside = write_points_apart(apart_points, apart_writer);
        writer = apart_writer;
        points = apart_points;
        return inside;
    } else {
        return write_points_apart(points, writer);
    }
}

template <class Ahead>
[[gnu::always_inline]] inline bool check_usual_points(detail::UsualPoints& points,
                                                     std::uint64_t width) {
    return points.left() >= points_apart ? check_points_apart<Ahead>(points, width)
                                         : check_points_here<false, Ahead>(points, width);
}

// The points `points` yields, as the sink wants them, and then the rest of them read, since
// the bytes must still be judged after a refusal.
template <class Ahead, class Sink>
[[gnu::always_inline]] inline void feed_usual_points(detail::UsualPoints& points, Sink& sink) {
    switch (sink.points_wanted()) {
        case detail::PointsWanted::written:
            if (!write_usual_points<Sink::copied_for_rows>(points, sink.point_writer()))
                sink.refuse();
            break;
        case detail::PointsWanted::checked: {
            const std::uint64_t width = sink.column_limit();
            if (!Ahead::check_columns(points, width) || !check_usual_points<Ahead>(points, width))
                sink.refuse();
            break;
        }
        case detail::PointsWanted::skipped:
            break;
    }
    if (points.left() == 0) [[likely]]
        return;
    Ahead::skip_points(points);
    ChangePoint point{};
    while (points.next(point)) {
    }
}

// Whether the sink asks for the reading to stop, after the row that just ended (a sink that
// can ask says so with stopped()).
template <class Sink>
[[gnu::always_inline]] inline bool sink_stopped(const Sink& sink) noexcept {
    if constexpr (requires { sink.stopped(); }) {
        return sink.stopped();
    } else {
        return false;
    }
}

// The rows `rows` yields, handed to the sink as the decoder would, as far as they go.
template <class Ahead, class Sink>
[[gnu::always_inline]] inline void feed_usual_rows_here(detail::UsualRows& rows, Sink& sink) {
    for (;;) {
        if (rows.open()) {
            detail::UsualPoints points{rows.rest(), rows.points_left()};
            feed_usual_points<Ahead>(points, sink);
            rows.took_points(points);
            if (rows.open()) return;
            sink.end_row();
            if (sink_stopped(sink)) return;
        }
        std::uint64_t count = 0;
        if (!rows.begin_row(count)) return;
        sink.begin_row(count);
    }
}

// The same, with local copies of the rows and, where it says it may be copied
// (copied_for_rows), of the sink: held in memory, as the decoder's member and its caller's
// object, they cost every row loads and stores of their own.
template <class Ahead, class Sink>
[[gnu::always_inline]] inline void feed_usual_rows(detail::UsualRows& all_rows, Sink& sink) {
    if constexpr (Sink::copied_for_rows) {
        Sink local = sink;
        detail::UsualRows rows = all_rows;
        feed_usual_rows_here<Ahead>(rows, local);
        sink = local;
        all_rows = rows;
    } else {
        feed_usual_rows_here<Ahead>(all_rows, sink);
    }
}

// How the reader goes: `fast` reads the usual encoding straight from the bytes (UsualRows,
// UsualPoints, the kernel's `Ahead`) and only says whether the record is accepted; `careful`
// reads every value through read_head and says why and where a record is refused. Both
// accept and refuse exactly the same bytes.
enum class Reading : std::uint8_t { fast, careful };

// Reads one record, handing its rows to `Sink` as they are read. The paths for rows and
// change points in other forms than the usual one are kept out of line (noinline), so that
// a kernel that flattens the decoder into itself copies only the usual form's loops. The
// sink only writes:
//   reserve_more(rows, points)  room for what a container declares, within the caps
//   begin_row(declared)         a row of `declared` change points starts
//   add_point(point)            the next change point of the current row
//   points_wanted()             what to do with the points that follow (PointsWanted),
//                               with point_writer(), column_limit() and refuse()
//   end_row()                   the current row is complete
// and says by `copied_for_rows` whether a copy of it may stand in for it over a run of rows
// (one it is then assigned back from). A sink may also have
//   begin_data(declared, room)  `data` is an array of `declared` rows, `room` bytes after its head
//   size_key(is_width, number)  a map key "width" or "height" that holds an unsigned integer
//   stopped()                   whether to stop after the row just ended (record() is false then)
// `Ahead` holds the kernel's readers that take many elements at once (see OneAtATime). A
// refusal may come after some rows were handed over; the sink's work is then discarded.
template <class Sink, class Ahead = detail::OneAtATime, Reading reading = Reading::fast>
class Decoder {
    static constexpr bool careful = reading == Reading::careful;

public:
    Decoder(std::span<const std::byte> input, Sink& sink) noexcept : reader_{input}, sink_{sink} {}

    // Whether the input starts with a complete, valid record (false too where a sink stopped).
    bool record() {
        const std::size_t at = reader_.position();
        Head head{};
        if (!read(head, RecordPlace::record)) return false;
        if (head.family == Family::array) return record_array(at, head.arg);
        if (head.family == Family::map) return record_map(at, head.arg);
        return wrong_family(head, RecordPlace::record, at);
    }

    // Careful reading: why and where the record was refused, after record() said false.
    const ReadFailure& failure() const noexcept
        requires careful
    {
        return failure_;
    }

private:
    // The single element is `data`. A count other than 1 fails whatever the elements hold,
    // so it is refused before any of them is read.
    bool record_array(std::size_t at, std::uint64_t count) {
        if (!budget_.take()) return refuse(RefusalKind::too_deep, RecordPlace::record, at);
        if (count != 1) return refuse(RefusalKind::wrong_count, RecordPlace::record, at, count);
        if (!data()) return false;
        budget_.give();
        return true;
    }

    bool record_map(std::size_t at, std::uint64_t count) {
        const std::size_t room = reader_.remaining();
        if (!budget_.take()) return refuse(RefusalKind::too_deep, RecordPlace::record, at);
        bool seen_data = false;
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::size_t key_at = reader_.position();
            std::span<const std::byte> name;
            const KeyKind key = read_key(name);
            if (key == KeyKind::refused)
                return count_too_large(RecordPlace::record, at, 2 * count, room);
            if (key == KeyKind::names_data) {
                if (seen_data) return refuse(RefusalKind::data_twice, RecordPlace::key, key_at);
                seen_data = true;
                if (!data()) return count_too_large(RecordPlace::record, at, 2 * count, room);
            } else if (!ignored_value(name)) {
                return count_too_large(RecordPlace::record, at, 2 * count, room);
            }
        }
        if (!seen_data) return refuse(RefusalKind::data_missing, RecordPlace::record, at);
        budget_.give();
        return true;
    }

    // A key: its kind and, for a str or bin, its bytes.
    [[gnu::noinline]] KeyKind read_key(std::span<const std::byte>& name) noexcept {
        const std::size_t at = reader_.position();
        Head head{};
        if (!read(head, RecordPlace::key)) return KeyKind::refused;
        switch (head.family) {
            case Family::unsigned_int:
                return head.arg == 0 ? KeyKind::names_data : KeyKind::ignored;
            case Family::str:
            case Family::bin: {
                if (!reader_.take(head.arg, name)) {
                    ends_early(RecordPlace::key, at);
                    return KeyKind::refused;
                }
                return is_named(name, "data") ? KeyKind::names_data : KeyKind::ignored;
            }
            case Family::never_used:
                refuse(RefusalKind::never_used, RecordPlace::key, at);
                return KeyKind::refused;
            default:
                refuse(RefusalKind::wrong_family, RecordPlace::key, at);
                return KeyKind::refused;
        }
    }

    template <std::size_t n>
    static bool is_named(std::span<const std::byte> name, const char (&text)[n]) noexcept {
        return name.size() == n - 1 && std::memcmp(name.data(), text, n - 1) == 0;
    }

    // The value of a key the record does not use: skipped, except that a sink that asks for
    // them hears of "width" and "height" holding unsigned integers.
    [[gnu::noinline]] bool ignored_value(std::span<const std::byte> name) {
        if constexpr (requires { sink_.size_key(true, std::uint64_t{}); }) {
            const bool width = is_named(name, "width");
            if ((width || is_named(name, "height")) && reader_.next_is_unsigned()) {
                Head head{};
                if (!read(head, RecordPlace::ignored_value)) return false;
                sink_.size_key(width, head.arg);
                return true;
            }
        }
        return skip_value();
    }

    // A sequence (`data` or a row) given as a bin holds nothing: only the empty one is
    // accepted, since a single byte is neither a row nor a change point.
    bool list_as_bin(const Head& head, RecordPlace place, std::size_t at) {
        if (head.arg == 0) return true;
        return refuse(RefusalKind::short_bin, place, at, head.arg);
    }

    bool data() {
        const std::size_t at = reader_.position();
        Head head{};
        if (!read(head, RecordPlace::data)) return false;
        if (head.family == Family::bin) return list_as_bin(head, RecordPlace::data, at);
        if (head.family != Family::array) return wrong_family(head, RecordPlace::data, at);
        const std::size_t room = reader_.remaining();
        if (!budget_.take()) return refuse(RefusalKind::too_deep, RecordPlace::data, at);
        sink_.reserve_more(static_cast<std::size_t>(std::min(head.arg, kMaxReservedRows)), 0);
        if constexpr (requires { sink_.begin_data(head.arg, room); }) sink_.begin_data(head.arg, room);
        if constexpr (careful) {
            for (std::uint64_t left = head.arg; left != 0; --left) {
                if (!row()) return count_too_large(RecordPlace::data, at, head.arg, room);
                if (sink_stopped(sink_)) return false;
            }
        } else {
            for (std::uint64_t left = head.arg;;) {
                UsualRows usual{reader_.rest(), left};
                feed_usual_rows<Ahead>(usual, sink_);
                reader_.skip(usual.consumed());
                left = usual.rows_left();
                if (sink_stopped(sink_)) return false;
                if (usual.open()) {
                    // A row begun in the usual form whose points go on in another encoding.
                    if (!budget_.take()) return false;
                    if (!rest_of_row(usual.points_left())) return false;
                    if (sink_stopped(sink_)) return false;
                    continue;
                }
                if (left == 0) break;
                if (!row()) return false;  // one row in another form
                --left;
                if (sink_stopped(sink_)) return false;
            }
        }
        budget_.give();
        return true;
    }

    [[gnu::noinline]] bool row() {
        const std::size_t at = reader_.position();
        Head head{};
        if (!read(head, RecordPlace::row)) return false;
        if (head.family == Family::bin) {
            if (!list_as_bin(head, RecordPlace::row, at)) return false;
            sink_.begin_row(0);
            sink_.end_row();
            return true;
        }
        if (head.family != Family::array) return wrong_family(head, RecordPlace::row, at);
        const std::size_t room = reader_.remaining();
        if (!budget_.take()) return refuse(RefusalKind::too_deep, RecordPlace::row, at);
        sink_.reserve_more(0, static_cast<std::size_t>(std::min(head.arg, kMaxReservedPoints)));
        sink_.begin_row(head.arg);
        if (!rest_of_row(head.arg)) return count_too_large(RecordPlace::row, at, head.arg, room);
        return true;
    }

    // The last `left` points of a begun row, its end, and the return of its budget unit.
    [[gnu::noinline]] bool rest_of_row(std::uint64_t left) {
        while (left != 0) {
            if constexpr (!careful) {
                UsualPoints usual{reader_.rest(), left};
                feed_usual_points<Ahead>(usual, sink_);
                reader_.skip(usual.consumed());
                left = usual.left();
                if (left == 0) break;
            }
            if (!change_point()) return false;  // one point in another encoding
            --left;
        }
        sink_.end_row();
        budget_.give();
        return true;
    }

    [[gnu::noinline]] bool change_point() {
        const std::size_t at = reader_.position();
        Head head{};
        if (!read(head, RecordPlace::change_point)) return false;
        ChangePoint point{};
        if (head.family == Family::bin) {
            // Bytes after the second are consumed and ignored.
            std::span<const std::byte> body;
            if (head.arg < 2)
                return refuse(RefusalKind::short_bin, RecordPlace::change_point, at, head.arg);
            if (!reader_.take(head.arg, body)) return ends_early(RecordPlace::change_point, at);
            point.column = static_cast<std::uint8_t>(body[0]);
            point.value = static_cast<std::uint8_t>(body[1]);
        } else if (head.family == Family::array) {
            if (!budget_.take()) return refuse(RefusalKind::too_deep, RecordPlace::change_point, at);
            // Any count but 2 fails whatever the elements hold.
            if (head.arg != 2)
                return refuse(RefusalKind::wrong_count, RecordPlace::change_point, at, head.arg);
            if (!coordinate(point.column, RecordPlace::column) ||
                !coordinate(point.value, RecordPlace::value)) {
                return false;
            }
            budget_.give();
        } else {
            return wrong_family(head, RecordPlace::change_point, at);
        }
        sink_.add_point(point);
        return true;
    }

    // A column or a value: any integer family, as long as the number lies in 0..65535.
    bool coordinate(std::uint16_t& out, RecordPlace place) noexcept {
        const std::size_t at = reader_.position();
        Head head{};
        if (!read(head, place)) return false;
        if (head.family != Family::unsigned_int && head.family != Family::signed_int)
            return wrong_family(head, place, at);
        // A signed number below 0 has its top bit set here, so it is above the limit too.
        if (head.arg > kMaxCoordinate) {
            return refuse(RefusalKind::out_of_range, place, at, head.arg,
                          head.family == Family::signed_int);
        }
        out = static_cast<std::uint16_t>(head.arg);
        return true;
    }

    // Skips one complete value of any kind. Iterative, so that the depth of nesting costs
    // one counter per open container and never stack frames; nothing is allocated.
    [[gnu::noinline]] bool skip_value() noexcept {
        // Values still to be skipped in each enclosing open container. The budget bounds the
        // number of open containers below kNestingBudget.
        std::array<std::uint64_t, kNestingBudget> pending;
        // Careful reading: where each open container starts, its count and its room.
        struct Open {
            std::size_t at;
            std::uint64_t count;
            std::size_t room;
        };
        [[maybe_unused]] std::conditional_t<careful, std::array<Open, kNestingBudget>, Nothing> open;
        std::size_t depth = 0;
        std::uint64_t left = 1;  // values still to be skipped at the current level
        const auto failed = [&] {
            if constexpr (careful) {
                while (depth != 0) {
                    const Open& container = open[--depth];
                    count_too_large(RecordPlace::ignored_value, container.at, container.count,
                                    container.room);
                }
            }
            return false;
        };
        for (;;) {
            while (left == 0) {
                if (depth == 0) return true;
                budget_.give();
                left = pending[--depth];
            }
            --left;

            const std::size_t at = reader_.position();
            Head head{};
            if (!read(head, RecordPlace::ignored_value)) return failed();
            switch (head.family) {
                case Family::nil:
                case Family::boolean:
                case Family::unsigned_int:
                case Family::signed_int:
                case Family::floating:
                    break;
                case Family::str:
                case Family::bin:
                    if (!reader_.skip(head.arg)) {
                        ends_early(RecordPlace::ignored_value, at);
                        return failed();
                    }
                    break;
                case Family::ext:
                    // One level while it is read, given back at once: it holds no values.
                    if (!budget_.take()) {
                        refuse(RefusalKind::too_deep, RecordPlace::ignored_value, at);
                        return failed();
                    }
                    if (!reader_.skip(1) || !reader_.skip(head.arg)) {
                        ends_early(RecordPlace::ignored_value, at);
                        return failed();
                    }
                    budget_.give();
                    break;
                case Family::array:
                case Family::map: {
                    const std::size_t room = reader_.remaining();
                    if (!budget_.take() || depth == pending.size()) {
                        refuse(RefusalKind::too_deep, RecordPlace::ignored_value, at);
                        return failed();
                    }
                    // A map holds a key and a value per entry; 2 * (2^32 - 1) fits easily.
                    const std::uint64_t count = head.family == Family::map ? 2 * head.arg : head.arg;
                    if constexpr (careful) open[depth] = Open{at, count, room};
                    pending[depth++] = left;
                    left = count;
                    break;
                }
                case Family::never_used:
                    refuse(RefusalKind::never_used, RecordPlace::ignored_value, at);
                    return failed();
            }
        }
    }

    struct Nothing {};

    // The head of the value due at `place`; false (ends early) where the input ends first.
    bool read(Head& head, RecordPlace place) noexcept {
        const std::size_t at = reader_.position();
        if (read_head(reader_, head)) [[likely]]
            return true;
        return ends_early(place, at);
    }

    // A refusal: false, and with careful reading what and where.
    bool refuse(RefusalKind kind, RecordPlace place, std::size_t at, std::uint64_t number = 0,
                bool negative = false) noexcept {
        if constexpr (careful) {
            failure_ = ReadFailure{.kind = kind, .place = place, .offset = at,
                                   .format = reader_.byte_at(at), .value_started = true,
                                   .number = number, .negative = negative, .room = 0};
        } else {
            (void)kind, (void)place, (void)at, (void)number, (void)negative;
        }
        return false;
    }

    bool wrong_family(const Head& head, RecordPlace place, std::size_t at) noexcept {
        if (head.family == Family::never_used) return refuse(RefusalKind::never_used, place, at);
        return refuse(RefusalKind::wrong_family, place, at);
    }

    // The value at `at` (or one due there) is cut short by the end of the input.
    bool ends_early(RecordPlace place, std::size_t at) noexcept {
        if constexpr (careful) {
            failure_ = ReadFailure{.kind = RefusalKind::ends_early, .place = place, .offset = at,
                                   .format = reader_.byte_at(at),
                                   .value_started = at < reader_.size()};
        } else {
            (void)place, (void)at;
        }
        return false;
    }

    // After a part of the container at `at` (`count` values, `room` bytes after its head)
    // failed by ending early: where the count alone is more than those bytes could hold, that
    // is the reason. The innermost such container is the one told.
    bool count_too_large(RecordPlace place, std::size_t at, std::uint64_t count,
                         std::size_t room) noexcept {
        if constexpr (careful) {
            if (failure_.kind == RefusalKind::ends_early && count > room) {
                failure_ = ReadFailure{.kind = RefusalKind::count_too_large, .place = place,
                                       .offset = at, .format = reader_.byte_at(at),
                                       .value_started = true, .number = count,
                                       .room = room};
            }
        } else {
            (void)place, (void)at, (void)count, (void)room;
        }
        return false;
    }

    ByteReader reader_;
    NestingBudget budget_;
    Sink& sink_;
    [[no_unique_address]] std::conditional_t<careful, ReadFailure, Nothing> failure_{};
};

}  // namespace reader
