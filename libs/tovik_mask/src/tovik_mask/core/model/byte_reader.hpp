#pragma once
// A forward-only, bounds-checked cursor over borrowed bytes, and the MessagePack value
// heads read through it. Private to the decoder.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tovik_mask::detail {

class ByteReader {
public:
    explicit ByteReader(std::span<const std::byte> input) noexcept : input_{input} {}

    std::size_t remaining() const noexcept { return input_.size() - pos_; }
    std::size_t position() const noexcept { return pos_; }
    std::size_t size() const noexcept { return input_.size(); }
    // The byte at `at`, or 0 past the end: for telling what was refused.
    std::uint8_t byte_at(std::size_t at) const noexcept {
        return at < input_.size() ? static_cast<std::uint8_t>(input_[at]) : 0;
    }
    // Whether the next value is an unsigned integer (positive fixint, uint 8/16/32/64).
    bool next_is_unsigned() const noexcept {
        if (pos_ == input_.size()) return false;
        const auto b = static_cast<std::uint8_t>(input_[pos_]);
        return b <= 0x7f || (b >= 0xcc && b <= 0xcf);
    }

    bool read_u8(std::uint8_t& out) noexcept {
        if (remaining() < 1) return false;
        out = static_cast<std::uint8_t>(input_[pos_]);
        ++pos_;
        return true;
    }

    // A big-endian unsigned number of `width` bytes (1, 2, 4 or 8).
    bool read_be(std::size_t width, std::uint64_t& out) noexcept {
        if (remaining() < width) return false;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i) {
            v = (v << 8) | static_cast<std::uint8_t>(input_[pos_ + i]);
        }
        pos_ += width;
        out = v;
        return true;
    }

    // The next `n` bytes, in place; `n` may be anything up to 2^64 - 1.
    bool take(std::uint64_t n, std::span<const std::byte>& out) noexcept {
        if (n > remaining()) return false;
        out = input_.subspan(pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return true;
    }

    // Every byte not read yet, without moving on.
    std::span<const std::byte> rest() const noexcept { return input_.subspan(pos_); }

    bool skip(std::uint64_t n) noexcept {
        if (n > remaining()) return false;
        pos_ += static_cast<std::size_t>(n);
        return true;
    }

private:
    std::span<const std::byte> input_;
    std::size_t pos_ = 0;  // never above input_.size()
};

// What a format byte announces, after its fixed-size fields have been read.
enum class Family : std::uint8_t {
    nil,
    boolean,
    unsigned_int,  // positive fixint, uint 8/16/32/64; `arg` is the value
    signed_int,    // negative fixint, int 8/16/32/64; `arg` is the value in two's complement
    floating,      // float 32/64; the payload has been consumed
    str,           // `arg` is the length; the body follows
    bin,           // `arg` is the length; the body follows
    array,         // `arg` is the element count
    map,           // `arg` is the entry count
    ext,           // `arg` is the data length; the type byte and the data follow
    never_used,    // 0xc1
};

struct Head {
    Family family;
    std::uint64_t arg;
};

// Reads a format byte and its length, count or number payload. Fails only when the input
// ends first.
inline bool read_head(ByteReader& r, Head& head) noexcept {
    std::uint8_t b = 0;
    if (!r.read_u8(b)) return false;

    if (b <= 0x7f) { head = {Family::unsigned_int, b}; return true; }
    if (b >= 0xe0) {
        head = {Family::signed_int, static_cast<std::uint64_t>(static_cast<std::int64_t>(
                                        static_cast<std::int8_t>(b)))};
        return true;
    }
    if (b <= 0x8f) { head = {Family::map, b & 0x0fu}; return true; }
    if (b <= 0x9f) { head = {Family::array, b & 0x0fu}; return true; }
    if (b <= 0xbf) { head = {Family::str, b & 0x1fu}; return true; }

    std::uint64_t v = 0;
    const auto field = [&](std::size_t width, Family family) {
        if (!r.read_be(width, v)) return false;
        head = {family, v};
        return true;
    };
    const auto sign_extend = [](std::uint64_t x, unsigned bits) {
        const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
        return (x ^ sign) - sign;  // well defined in unsigned arithmetic
    };
    switch (b) {
        case 0xc0: head = {Family::nil, 0}; return true;
        case 0xc1: head = {Family::never_used, 0}; return true;
        case 0xc2: head = {Family::boolean, 0}; return true;
        case 0xc3: head = {Family::boolean, 1}; return true;
        case 0xc4: return field(1, Family::bin);
        case 0xc5: return field(2, Family::bin);
        case 0xc6: return field(4, Family::bin);
        case 0xc7: return field(1, Family::ext);
        case 0xc8: return field(2, Family::ext);
        case 0xc9: return field(4, Family::ext);
        case 0xca: return field(4, Family::floating);
        case 0xcb: return field(8, Family::floating);
        case 0xcc: return field(1, Family::unsigned_int);
        case 0xcd: return field(2, Family::unsigned_int);
        case 0xce: return field(4, Family::unsigned_int);
        case 0xcf: return field(8, Family::unsigned_int);
        case 0xd0:
            if (!field(1, Family::signed_int)) return false;
            head.arg = sign_extend(head.arg, 8);
            return true;
        case 0xd1:
            if (!field(2, Family::signed_int)) return false;
            head.arg = sign_extend(head.arg, 16);
            return true;
        case 0xd2:
            if (!field(4, Family::signed_int)) return false;
            head.arg = sign_extend(head.arg, 32);
            return true;
        case 0xd3: return field(8, Family::signed_int);
        case 0xd4: head = {Family::ext, 1}; return true;
        case 0xd5: head = {Family::ext, 2}; return true;
        case 0xd6: head = {Family::ext, 4}; return true;
        case 0xd7: head = {Family::ext, 8}; return true;
        case 0xd8: head = {Family::ext, 16}; return true;
        case 0xd9: return field(1, Family::str);
        case 0xda: return field(2, Family::str);
        case 0xdb: return field(4, Family::str);
        case 0xdc: return field(2, Family::array);
        case 0xdd: return field(4, Family::array);
        case 0xde: return field(2, Family::map);
        default:   return field(4, Family::map);  // 0xdf: every other byte is handled above
    }
}

}  // namespace tovik_mask::detail
