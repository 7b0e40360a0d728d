#include "tovik_mask_tools/core/encode/mask_encoder.hpp"

#include <cstring>
#include <string_view>

#include "tovik_mask_tools/core/encode/msgpack_form.hpp"
#include "tovik_mask_tools/core/encode/row_changes.hpp"

namespace tovik_mask_tools {
namespace {

// The largest change point: fixarray 2, column as uint 16, value as uint 8.
constexpr std::size_t max_point_size = 1 + 3 + 2;

// Values are random from one change point to the next, so their form is chosen without a
// branch (by masks, which the compiler cannot turn back into one): both bytes are written,
// and the output moves on by one or two.
inline std::uint8_t* write_value(std::uint8_t* out, std::uint8_t value) noexcept {
    const unsigned wide = value >> 7u;  // 1 from 128 on: uint 8 instead of positive fixint
    const unsigned select = 0u - wide;
    out[0] = static_cast<std::uint8_t>(value ^ ((value ^ 0xCCu) & select));
    out[1] = value;
    return out + 1 + wide;
}

}  // namespace

bool MaskEncoder::add_row(std::span<const std::uint8_t> row) {
    if (columns_.size() < row.size() + change_slack) columns_.resize(row.size() + change_slack);
    const std::size_t count = find_row_changes(row, columns_);
    ++rows_seen_;
    if (count == 0) return true;  // written later, if a non-empty row follows
    if (rows_seen_ > max_array_count) return false;

    // Empty rows before this one are owed now.
    const std::size_t owed = static_cast<std::size_t>(rows_seen_ - 1 - rows_written_);
    std::uint8_t* out = body_.make_room(owed + array_header_size(count) + max_point_size * count);
    std::memset(out, 0x90, owed);
    out += owed;
    out = write_array_header(out, count);
    const std::uint16_t* columns = columns_.data();  // not reloaded through aliasing bytes
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint16_t column = columns[k];
        *out++ = 0x92;
        out = write_uint(out, column);  // columns rise along the row: the branch is predictable
        out = write_value(out, row[column]);
    }
    body_.commit(out);
    rows_written_ = rows_seen_;
    return true;
}

namespace {

constexpr std::string_view width_key = "width";
constexpr std::string_view height_key = "height";
constexpr std::string_view data_key = "data";

std::size_t size_keys_size(const MaskSize& size) noexcept {
    return 1 + fixstr_size(width_key) + wide_uint_size(size.width) + fixstr_size(height_key) +
           wide_uint_size(size.height) + fixstr_size(data_key);
}

}  // namespace

std::size_t MaskEncoder::record_size(std::optional<MaskSize> size) const noexcept {
    const std::size_t data = array_header_size(rows_written_) + body_.size();
    return (size ? size_keys_size(*size) : 1) + data;
}

void MaskEncoder::write_record(std::span<std::uint8_t> out,
                               std::optional<MaskSize> size) const noexcept {
    std::uint8_t* p = out.data();
    if (size) {
        *p++ = 0x83;  // fixmap of 3 entries
        p = write_fixstr(p, width_key);
        p = write_wide_uint(p, size->width);
        p = write_fixstr(p, height_key);
        p = write_wide_uint(p, size->height);
        p = write_fixstr(p, data_key);
    } else {
        *p++ = 0x91;  // fixarray of the one field
    }
    p = write_array_header(p, rows_written_);
    const std::span<const std::uint8_t> body = body_.bytes();
    if (!body.empty()) std::memcpy(p, body.data(), body.size());
}

}  // namespace tovik_mask_tools
