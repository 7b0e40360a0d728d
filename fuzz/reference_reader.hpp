/*
 * Parses bytes by recursive descent into rows of change points plus optional size keys, or into
 * nothing when the bytes are refused. Control goes from the record's array or map form down
 * through the list, its rows, their points and each coordinate, while a map's other values are
 * skipped whole. Every step shares one cursor, which only moves forward, and one nesting budget. A
 * failure at any depth returns false straight up to `read`, which drops the partly filled record.
 * Bytes after a complete record are never looked at.
 */
#pragma once
// A plain reader of CompactMaskModel records that the harness holds the module's reader to:
// recursive descent, one byte at a time, written from the format's rules and nothing else.
// Slow and obvious on purpose; it shares no code with the module.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "record_writer.hpp"

namespace fuzz {

struct ReferenceRecord {
    Rows rows;
    std::optional<std::uint64_t> width;   // the map form's "width" key, holding an unsigned
    std::optional<std::uint64_t> height;  // the same for "height"
};

class ReferenceReader {
public:
    // Keeps a view, so the bytes must outlive the reader. One reader serves one `read`: nothing
    // rewinds the cursor or restores the budget after a refusal.
    explicit ReferenceReader(std::span<const std::byte> input) : input_{input} {}

    std::optional<ReferenceRecord> read() {
        ReferenceRecord record;
        if (!read_record(record)) return std::nullopt;
        return record;
    }

private:
    enum class Key { data, ignored, refused };

    bool byte(std::uint8_t& b) {
        if (pos_ >= input_.size()) return false;
        b = static_cast<std::uint8_t>(input_[pos_++]);
        return true;
    }
    // Big-endian, at most 8 bytes: 0x01 0x02 gives 1 * 256 + 2 = 258. On failure `v` holds a
    // partial value, so callers must not use it.
    bool number(unsigned bytes, std::uint64_t& v) {
        v = 0;
        for (unsigned k = 0; k < bytes; ++k) {
            std::uint8_t b = 0;
            if (!byte(b)) return false;
            v = (v << 8) | b;
        }
        return true;
    }
    bool skip_bytes(std::uint64_t n) {
        // Compared with what is left, since `pos_ + n` could wrap for a length near 2^64. The
        // subtraction cannot wrap because `pos_` never passes the end.
        if (n > input_.size() - pos_) return false;
        pos_ += static_cast<std::size_t>(n);
        return true;
    }
    // Starting from 1024, 1023 containers may be open at once and the 1024th nested one is
    // refused. `close` gives the level back, so siblings don't add up. Refusing paths skip `close`
    // because the whole read ends there.
    bool open() { return --budget_ != 0; }
    void close() { ++budget_; }

    static bool is_array(std::uint8_t b) { return (b >= 0x90 && b <= 0x9f) || b == 0xdc || b == 0xdd; }
    static bool is_map(std::uint8_t b) { return (b >= 0x80 && b <= 0x8f) || b == 0xde || b == 0xdf; }
    static bool is_bin(std::uint8_t b) { return b >= 0xc4 && b <= 0xc6; }
    static bool is_str(std::uint8_t b) { return (b >= 0xa0 && b <= 0xbf) || (b >= 0xd9 && b <= 0xdb); }
    static bool is_unsigned(std::uint8_t b) { return b <= 0x7f || (b >= 0xcc && b <= 0xcf); }

    // The count or length that follows format byte b of an array, map, str or bin.
    bool length_of(std::uint8_t b, std::uint64_t& n) {
        if (b >= 0x80 && b <= 0x8f) return n = b & 0x0f, true;
        if (b >= 0x90 && b <= 0x9f) return n = b & 0x0f, true;
        if (b >= 0xa0 && b <= 0xbf) return n = b & 0x1f, true;
        switch (b) {
            case 0xc4: case 0xd9: return number(1, n);
            case 0xc5: case 0xda: case 0xdc: case 0xde: return number(2, n);
            // Callers have already settled the family of `b`, so no other byte gets here.
            default: return number(4, n);  // 0xc6, 0xdb, 0xdd, 0xdf
        }
    }
    bool unsigned_value(std::uint8_t b, std::uint64_t& v) {
        if (b <= 0x7f) return v = b, true;
        // Needs `is_unsigned(b)`. The low bits give the width: 0xcd gives 1 << 1 = 2 bytes, 0xcf
        // gives 8.
        return number(1u << (b - 0xcc), v);
    }

    bool read_record(ReferenceRecord& record) {
        std::uint8_t b = 0;
        if (!byte(b)) return false;
        std::uint64_t count = 0;
        if (is_array(b)) {
            if (!length_of(b, count) || !open()) return false;
            if (count == 0) return false;
            if (!read_list(record.rows)) return false;
            // Exactly one element is allowed. The list is read before this test, but the record is
            // refused either way.
            if (count > 1) return false;
            close();
            return true;
        }
        if (!is_map(b)) return false;
        if (!length_of(b, count) || !open()) return false;
        bool seen = false;
        for (std::uint64_t e = 0; e < count; ++e) {
            std::vector<std::uint8_t> name;
            const Key key = read_key(name);
            if (key == Key::refused) return false;
            if (key == Key::data) {
                // A second data key is refused even when spelled differently, such as "data"
                // followed by the integer 0.
                if (seen) return false;
                seen = true;
                if (!read_list(record.rows)) return false;
                continue;
            }
            // An integer key leaves `name` empty, so it matches neither. A bin key with these
            // bytes counts like a str key.
            const bool is_width = name == std::vector<std::uint8_t>{'w', 'i', 'd', 't', 'h'};
            const bool is_height = name == std::vector<std::uint8_t>{'h', 'e', 'i', 'g', 'h', 't'};
            // Only peeks at the format byte, so a value of another kind is still whole for `skip`
            // below and leaves the size as it was. When a size key repeats, the last unsigned
            // value stays.
            if ((is_width || is_height) && pos_ < input_.size() &&
                is_unsigned(static_cast<std::uint8_t>(input_[pos_]))) {
                std::uint64_t v = 0;
                std::uint8_t head = 0;
                if (!byte(head) || !unsigned_value(head, v)) return false;
                (is_width ? record.width : record.height) = v;
                continue;
            }
            if (!skip()) return false;
        }
        // Also refuses the empty map, whose loop never runs.
        if (!seen) return false;
        close();
        return true;
    }

    // The integer 0 in any unsigned width means data, and other unsigned integers are ignored.
    // Signed formats, nil, arrays and the rest refuse the record as keys.
    Key read_key(std::vector<std::uint8_t>& name) {
        std::uint8_t b = 0;
        if (!byte(b)) return Key::refused;
        if (is_unsigned(b)) {
            std::uint64_t v = 0;
            if (!unsigned_value(b, v)) return Key::refused;
            return v == 0 ? Key::data : Key::ignored;
        }
        if (is_str(b) || is_bin(b)) {
            std::uint64_t n = 0;
            // Checking the length first keeps the loop inside the input and stops a huge declared
            // length from growing `name`.
            if (!length_of(b, n) || n > input_.size() - pos_) return Key::refused;
            for (std::uint64_t k = 0; k < n; ++k) name.push_back(static_cast<std::uint8_t>(input_[pos_ + k]));
            pos_ += static_cast<std::size_t>(n);
            static const std::vector<std::uint8_t> data{'d', 'a', 't', 'a'};
            return name == data ? Key::data : Key::ignored;
        }
        return Key::refused;
    }

    // The head of a sequence (`data`, or a row): an array, opened, or the empty bin, which
    // holds nothing; its count in `n`.
    bool sequence_head(std::uint64_t& n, bool& opened) {
        // An empty bin takes no nesting level, so `opened` tells the caller whether a `close` is
        // due.
        std::uint8_t b = 0;
        if (!byte(b)) return false;
        opened = is_array(b);
        if (is_bin(b)) return length_of(b, n) && n == 0;
        return opened && length_of(b, n) && open();
    }

    // `data`: a sequence of rows.
    bool read_list(Rows& rows) {
        std::uint64_t n = 0;
        bool opened = false;
        if (!sequence_head(n, opened)) return false;
        // `n` is only a claim of up to 2^32 - 1, so nothing is reserved for it. Each row needs at
        // least one byte, so a false count fails once the input runs out.
        for (std::uint64_t k = 0; k < n; ++k) {
            rows.emplace_back();
            if (!read_row(rows.back())) return false;
        }
        if (opened) close();
        return true;
    }

    // A row: a sequence of change points.
    bool read_row(std::vector<tovik_mask::ChangePoint>& points) {
        std::uint64_t n = 0;
        bool opened = false;
        if (!sequence_head(n, opened)) return false;
        for (std::uint64_t k = 0; k < n; ++k) {
            tovik_mask::ChangePoint point{};
            if (!read_point(point)) return false;
            points.push_back(point);
        }
        if (opened) close();
        return true;
    }

    bool read_point(tovik_mask::ChangePoint& point) {
        std::uint8_t b = 0;
        if (!byte(b)) return false;
        std::uint64_t n = 0;
        if (is_bin(b)) {
            // Two bytes are the minimum and extras are passed over: 0xc4 0x03 0x05 0x07 0xc1 is
            // column 5, value 7.
            if (!length_of(b, n) || n > input_.size() - pos_ || n < 2) return false;
            point.column = static_cast<std::uint8_t>(input_[pos_]);
            point.value = static_cast<std::uint8_t>(input_[pos_ + 1]);
            pos_ += static_cast<std::size_t>(n);
            return true;
        }
        if (!is_array(b)) return false;
        if (!length_of(b, n) || !open()) return false;
        if (n == 0) return false;
        if (!read_coordinate(point.column)) return false;
        if (n == 1) return false;
        if (!read_coordinate(point.value)) return false;
        if (n > 2) return false;
        close();
        return true;
    }

    bool read_coordinate(std::uint16_t& out) {
        std::uint8_t b = 0;
        if (!byte(b)) return false;
        std::int64_t v = 0;
        // The value decides, not its width: 5 written as uint 64 is accepted, 65536 as uint 32 is
        // not.
        if (is_unsigned(b)) {
            std::uint64_t u = 0;
            if (!unsigned_value(b, u)) return false;
            if (u > 65535) return false;
            out = static_cast<std::uint16_t>(u);
            return true;
        }
        if (b >= 0xd0 && b <= 0xd3) {
            const unsigned bytes = 1u << (b - 0xd0);
            std::uint64_t u = 0;
            if (!number(bytes, u)) return false;
            // Tests the sign bit at the encoded width: 0xd0 0xff gives 255 >> 7 = 1, refused. For
            // 8 bytes the cast below brings out the sign instead.
            if (bytes < 8 && (u >> (8 * bytes - 1)) != 0) return false;  // negative
            v = static_cast<std::int64_t>(u);
            if (v < 0 || v > 65535) return false;
            out = static_cast<std::uint16_t>(v);
            return true;
        }
        return false;
    }

    // One complete value of any kind.
    bool skip() {
        std::uint8_t b = 0;
        if (!byte(b)) return false;
        if (b <= 0x7f || b >= 0xe0 || b == 0xc0 || b == 0xc2 || b == 0xc3) return true;
        if (b == 0xc1) return false;
        if (b >= 0xca && b <= 0xd3) {
            // Indexed from 0xca: 0xcd is entry 3, two bytes.
            static constexpr unsigned payload[] = {4, 8, 1, 2, 4, 8, 1, 2, 4, 8};
            return skip_bytes(payload[b - 0xca]);
        }
        if (is_str(b) || is_bin(b)) {
            std::uint64_t n = 0;
            return length_of(b, n) && skip_bytes(n);
        }
        if ((b >= 0xc7 && b <= 0xc9) || (b >= 0xd4 && b <= 0xd8)) {
            // An ext value uses up a nesting level although nothing inside it is parsed.
            if (!open()) return false;
            std::uint64_t n = 0;
            if (b >= 0xd4) {
                n = std::uint64_t{1} << (b - 0xd4);
            } else if (!number(1u << (b - 0xc7), n)) {
                return false;
            }
            // The ext type byte is not counted in `n`, so it is skipped separately.
            if (!skip_bytes(1) || !skip_bytes(n)) return false;
            close();
            return true;
        }
        std::uint64_t n = 0;
        if (!length_of(b, n) || !open()) return false;
        // A map holds a key and a value per entry. `n` is at most 2^32 - 1, so doubling cannot
        // overflow.
        const std::uint64_t values = is_map(b) ? 2 * n : n;
        for (std::uint64_t k = 0; k < values; ++k) {
            if (!skip()) return false;
        }
        close();
        return true;
    }

    std::span<const std::byte> input_;
    std::size_t pos_ = 0;
    // Cannot wrap below zero: the `open` that reaches 0 fails, and that ends the read. It also
    // bounds the recursion of `skip`.
    std::uint16_t budget_ = 1024;
};

inline std::optional<ReferenceRecord> reference_read(std::span<const std::byte> input) {
    return ReferenceReader{input}.read();
}

}  // namespace fuzz
