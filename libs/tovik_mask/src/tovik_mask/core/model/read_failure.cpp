/*
 * Turns a ReadFailure into an English sentence. The refusal kind picks the sentence in why, and
 * small helpers fill in the place, the format family, the number and the unit, each phrased to fit
 * in the middle of a sentence. explain puts the byte offset in front of the same text that
 * explain_why returns alone. Which fields of the failure mean anything depends on its kind, so
 * each case reads only those that its kind sets.
 */
#include "tovik_mask/core/model/read_failure.hpp"

#include <string_view>

namespace tovik_mask {
namespace {

std::string_view place_name(RecordPlace place) noexcept {
    switch (place) {
        case RecordPlace::record: return "the record";
        case RecordPlace::key: return "a map key";
        case RecordPlace::data: return "the list of rows";
        case RecordPlace::row: return "a row";
        case RecordPlace::change_point: return "a change point";
        case RecordPlace::column: return "a column";
        case RecordPlace::value: return "a value";
        case RecordPlace::ignored_value: return "the value of an ignored key";
    }
    // The switch has no default, so a compiler can warn when a new place lacks a name; this line
    // answers for a number outside the enumerators.
    return "a value";
}

// What a position takes, for telling a wrong family.
std::string_view accepted_at(RecordPlace place) noexcept {
    switch (place) {
        case RecordPlace::record: return "an array of one element or a map";
        case RecordPlace::key: return "a str, a bin or an unsigned integer";
        case RecordPlace::data: return "an array of rows or an empty bin";
        case RecordPlace::row: return "an array of change points or an empty bin";
        case RecordPlace::change_point: return "an array of two integers or a bin of two bytes or more";
        case RecordPlace::column:
        case RecordPlace::value: return "an integer";
        case RecordPlace::ignored_value: return "a MessagePack value";
    }
    return "a MessagePack value";
}

// What a container's count counts. Data and row have their own words; elsewhere the format byte
// decides, since a record may be a map or an array: 0x82 and 0xde give "keys and values", 0x92
// gives "elements".
std::string_view elements_of(RecordPlace place, std::uint8_t format) noexcept {
    switch (place) {
        case RecordPlace::data: return "rows";
        case RecordPlace::row: return "change points";
        default: break;
    }
    const bool map = (format >= 0x80 && format <= 0x8f) || format == 0xde || format == 0xdf;
    return map ? "keys and values" : "elements";
}

// A negative number is stored as its two's complement, so it is cast back before printing: 2^64 -
// 1 with `negative` set reads "-1", and without it 18446744073709551615.
std::string number_text(const ReadFailure& f) {
    if (f.negative) return std::to_string(static_cast<std::int64_t>(f.number));
    return std::to_string(f.number);
}

std::string bytes_text(std::uint64_t n) {
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

// The letter u is left out of the vowels because "uint" is spoken with a consonant first: "a uint
// 16", but "an int 8", "an ext 8" and "an array 16".
std::string with_article(std::string_view family) {
    const bool vowel = !family.empty() && std::string_view{"aeio"}.find(family[0]) != std::string_view::npos;
    return std::string{vowel ? "an " : "a "} + std::string{family};
}

std::string why(const ReadFailure& f) {
    const std::string place{place_name(f.place)};
    // Computed for every kind, though a failure without a format byte has 0 here, which would read
    // "a positive fixint"; only cases where a format byte was read may use it.
    const std::string family = with_article(family_name(f.format));
    switch (f.kind) {
        case RefusalKind::ends_early:
            // Must come before the general endings: with no byte at all, the last of them would
            // say that the record ends where the record is due.
            if (f.place == RecordPlace::record && f.offset == 0 && !f.value_started)
                return "the record ends early: the input is empty";
            if (f.value_started)
                return "the record ends early, inside " + place + " (" + family + ")";
            return "the record ends early, where " + place + " is due";
        case RefusalKind::count_too_large:
            return place + " announces " + std::to_string(f.number) + " " +
                   std::string{elements_of(f.place, f.format)} + ", more than the " +
                   bytes_text(f.room) + " after its head can hold";
        case RefusalKind::wrong_family:
            return place + " is " + family + ", not " + std::string{accepted_at(f.place)};
        case RefusalKind::out_of_range:
            return place + " of " + number_text(f) + " is out of range (0 to 65535)";
        // Two places have a fixed count: the record's array takes 1 element and a change point's
        // takes 2, so whatever is not the record is worded as a change point.
        case RefusalKind::wrong_count:
            if (f.place == RecordPlace::record)
                return "the record is an array of " + std::to_string(f.number) + " elements, not of 1";
            return place + " is an array of " + std::to_string(f.number) + " elements, not of 2";
        // A bin is too short only as a change point. As a list of rows or of change points the
        // trouble is the opposite, a bin that is not empty, so a length of 1 reads "is a bin of 1
        // byte; only an empty bin...".
        case RefusalKind::short_bin:
            if (f.place == RecordPlace::change_point) {
                return "a change point is a bin of " + bytes_text(f.number) + ", not of 2 or more";
            }
            return place + " is a bin of " + bytes_text(f.number) +
                   "; only an empty bin stands for an empty list";
        case RefusalKind::data_missing:
            return "the record's map has no key data";
        case RefusalKind::data_twice:
            return "the key data comes a second time";
        case RefusalKind::too_deep:
            // The 1023 is kNestingBudget - 1 written out, as 65535 above is kMaxCoordinate;
            // neither text follows a change of its constant.
            return place + " opens more than 1023 containers nested in one another";
        case RefusalKind::never_used:
            return place + " begins with 0xc1, a byte MessagePack never uses";
    }
    return "the record is refused";
}

}  // namespace

std::string explain_why(const ReadFailure& failure) { return why(failure); }

std::string explain(const ReadFailure& failure) {
    return "at byte " + std::to_string(failure.offset) + ", " + why(failure);
}

// The ranges are tested in rising order, each relying on the ones before it. After the test for
// 0xe0 and above, only 0xc0 to 0xdf remain.
const char* family_name(std::uint8_t b) noexcept {
    if (b <= 0x7f) return "positive fixint";
    if (b <= 0x8f) return "fixmap";
    if (b <= 0x9f) return "fixarray";
    if (b <= 0xbf) return "fixstr";
    if (b >= 0xe0) return "negative fixint";
    static constexpr const char* names[] = {
        "nil", "never-used byte", "false", "true", "bin 8", "bin 16", "bin 32", "ext 8",
        "ext 16", "ext 32", "float 32", "float 64", "uint 8", "uint 16", "uint 32", "uint 64",
        "int 8", "int 16", "int 32", "int 64", "fixext 1", "fixext 2", "fixext 4", "fixext 8",
        "fixext 16", "str 8", "str 16", "str 32", "array 16", "array 32", "map 16", "map 32",
    };
    // The table holds 32 names, one for each byte from 0xc0 to 0xdf in order, so the index stays
    // in bounds: 0xcd gives 13, "uint 16".
    return names[b - 0xc0];
}

}  // namespace tovik_mask
