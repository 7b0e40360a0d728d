#pragma once
// The harness's own MessagePack writer for CompactMaskModel records. It shares nothing with
// the decoder, so a record it writes and the decoder reads back checks the two against each
// other. The style bits pick among the encodings a producer may legitimately use.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tovik_mask/core/model/mask_model.hpp"

namespace fuzz {

using Rows = std::vector<std::vector<tovik_mask::ChangePoint>>;

inline Rows rows_of(const tovik_mask::MaskModel& model) {
    Rows rows(model.row_count());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const tovik_mask::MaskRow row = model.row(i);
        rows[i].assign(row.begin(), row.end());
    }
    return rows;
}

struct Style {
    bool map_form = false;
    std::uint8_t key_kind = 0;     // map form: "data" as str, as bin, 0 as fixint, 0 as uint 64
    bool bin_points = false;       // points that fit two bytes as bins (with a spare byte)
    bool wide_numbers = false;     // numbers in wider families than they need
    bool wide_counts = false;      // array heads as array 16 / array 32
    bool empty_as_bin = false;     // empty data and empty rows as the empty bin
    bool ignored_keys = false;     // map form: ignored keys with awkward values around data

    static Style from_bits(std::uint8_t b) {
        return Style{(b & 1) != 0, static_cast<std::uint8_t>((b >> 1) & 3), (b & 8) != 0,
                     (b & 16) != 0, (b & 32) != 0, (b & 64) != 0, (b & 128) != 0};
    }
};

class RecordWriter {
public:
    explicit RecordWriter(Style style) : style_{style} {}

    std::vector<std::byte> write(const Rows& rows) {
        out_.clear();
        if (style_.map_form) {
            head_map(style_.ignored_keys ? 3 : 1);
            if (style_.ignored_keys) ignored_entry(0);
            data_key();
            data(rows);
            if (style_.ignored_keys) ignored_entry(1);
        } else {
            array_head(1);
            data(rows);
        }
        return out_;
    }

private:
    void byte(std::uint8_t b) { out_.push_back(static_cast<std::byte>(b)); }
    void be(std::uint64_t v, int width) {
        for (int k = width - 1; k >= 0; --k) byte(static_cast<std::uint8_t>(v >> (8 * k)));
    }
    void bytes(const char* text, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) byte(static_cast<std::uint8_t>(text[k]));
    }

    void array_head(std::uint64_t n) {
        if (style_.wide_counts) {
            ++turn_;
            if (n <= 0xffff && turn_ % 2 == 0) { byte(0xdc); be(n, 2); }
            else { byte(0xdd); be(n, 4); }
        } else if (n < 16) {
            byte(static_cast<std::uint8_t>(0x90 | n));
        } else if (n <= 0xffff) {
            byte(0xdc); be(n, 2);
        } else {
            byte(0xdd); be(n, 4);
        }
    }

    void head_map(std::uint64_t n) { byte(static_cast<std::uint8_t>(0x80 | n)); }

    // A number 0..65535 in a family chosen by turn among those the reader must take.
    void number(std::uint16_t v) {
        if (!style_.wide_numbers) {
            if (v < 128) byte(static_cast<std::uint8_t>(v));
            else if (v <= 0xff) { byte(0xcc); be(v, 1); }
            else { byte(0xcd); be(v, 2); }
            return;
        }
        switch (++turn_ % 6) {
            case 0: byte(0xce); be(v, 4); break;                 // uint 32
            case 1: byte(0xcf); be(v, 8); break;                 // uint 64
            case 2: byte(0xd2); be(v, 4); break;                 // int 32
            case 3: byte(0xd3); be(v, 8); break;                 // int 64
            case 4:
                if (v <= 0x7fff) { byte(0xd1); be(v, 2); }       // int 16
                else { byte(0xcd); be(v, 2); }                   // uint 16
                break;
            default:
                if (v <= 0x7f) { byte(0xd0); be(v, 1); }         // int 8
                else { byte(0xcd); be(v, 2); }
                break;
        }
    }

    void point(const tovik_mask::ChangePoint& p) {
        if (style_.bin_points && p.column <= 0xff && p.value <= 0xff) {
            byte(0xc4); byte(3);
            byte(static_cast<std::uint8_t>(p.column));
            byte(static_cast<std::uint8_t>(p.value));
            byte(0xc1);  // bytes after the second are not read
            return;
        }
        array_head(2);
        number(p.column);
        number(p.value);
    }

    void sequence_head(std::size_t n) {
        if (n == 0 && style_.empty_as_bin) { byte(0xc4); byte(0); return; }
        array_head(n);
    }

    void data(const Rows& rows) {
        sequence_head(rows.size());
        for (const auto& row : rows) {
            sequence_head(row.size());
            for (const auto& p : row) point(p);
        }
    }

    void data_key() {
        switch (style_.key_kind) {
            case 0: byte(0xa4); bytes("data", 4); break;
            case 1: byte(0xc4); byte(4); bytes("data", 4); break;
            case 2: byte(0x00); break;
            default: byte(0xcf); be(0, 8); break;
        }
    }

    // An ignored key and a value the reader must skip whole: nested containers, an ext
    // value, a string that is not UTF-8 and a map keyed by a map.
    void ignored_entry(int which) {
        if (which == 0) {
            byte(0xa4); bytes("Data", 4);
            byte(0x93);
            byte(0x91); byte(0x91); byte(0x90);
            byte(0xc7); byte(2); byte(0x05); byte(0xc1); byte(0xc1);  // ext 8 holding 0xc1s
            byte(0xa2); byte(0xff); byte(0xfe);
        } else {
            byte(0xcf); be(~std::uint64_t{0}, 8);                    // key 2^64 - 1
            byte(0x81); byte(0x81); byte(0xc0); byte(0xc3); byte(0xd8); byte(0x01);
            for (int k = 0; k < 16; ++k) byte(0xc1);                 // fixext 16 body
        }
    }

    Style style_;
    std::vector<std::byte> out_;
    unsigned turn_ = 0;
};

}  // namespace fuzz
