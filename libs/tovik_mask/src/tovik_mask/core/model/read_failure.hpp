#pragma once
// Why and where a record was refused, for the callers that tell it (describe_record, the
// batch's RecordError, the command line). reconstruct_mask answers every refusal alike and
// never asks.

#include <cstddef>
#include <cstdint>
#include <string>

namespace tovik_mask {

// The position of a record that a value stands in.
enum class RecordPlace : std::uint8_t {
    record,         // the record itself
    key,            // a key of the record's map
    data,           // the list of rows
    row,            // a row: a list of change points
    change_point,   // a change point: [column, value], or a bin
    column,
    value,
    ignored_value,  // the value of a key the record does not use
};

enum class RefusalKind : std::uint8_t {
    ends_early,       // the input ends inside the value, or where one is due
    count_too_large,  // a container announces more elements than the bytes after it hold
    wrong_family,     // a format family that the position does not accept
    out_of_range,     // a column or value outside 0 to 65535
    wrong_count,      // a record array of other than 1 element, a change point of other than 2
    short_bin,        // a change point bin of fewer than 2 bytes, a non-empty bin as a list
    data_missing,     // a map without the key data
    data_twice,       // a map that names data twice
    too_deep,         // more containers open at once than the nesting limit allows
    never_used,       // the format byte 0xc1
};

struct ReadFailure {
    RefusalKind kind = RefusalKind::ends_early;
    RecordPlace place = RecordPlace::record;
    std::size_t offset = 0;  // of the refused value's format byte (or where it was due)
    std::uint8_t format = 0;  // that format byte, where there is one
    bool value_started = false;  // ends_early: whether the value's format byte was there
    // out_of_range: the number (negative: its two's complement); wrong_count,
    // count_too_large, short_bin: the count or length.
    std::uint64_t number = 0;
    bool negative = false;
    std::size_t room = 0;     // count_too_large: the bytes after the container's head
};

// "at byte 12, the record ends early, inside a column (a uint 16)", and the like.
std::string explain(const ReadFailure& failure);
// The same without its place: "the record ends early, inside a column (a uint 16)".
std::string explain_why(const ReadFailure& failure);

// The MessagePack family a format byte opens: "positive fixint", "uint 16", "fixstr", ...
const char* family_name(std::uint8_t format) noexcept;

}  // namespace tovik_mask
