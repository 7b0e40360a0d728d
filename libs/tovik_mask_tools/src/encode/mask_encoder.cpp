/*
 * Encodes a mask row by row as MessagePack, each row an array of column and value pairs. add_row
 * appends to a body buffer, and write_record later puts the headers in front, since the row count
 * is known only at the end. Empty rows are held back until a non-empty one follows, so trailing
 * ones are never stored.
 */
#include "encode/mask_encoder.hpp"

#include <cstring>

#include "encode/msgpack_form.hpp"
#include "encode/row_changes.hpp"

namespace tovik_mask_tools {
namespace {

// The largest change point: fixarray 2, column as uint 16, value as uint 8.
constexpr std::size_t max_point_size = 1 + 3 + 2;

}  // namespace

bool MaskEncoder::add_row(std::span<const std::uint8_t> row) {
    find_row_changes(row, changes_);
    ++rows_seen_;
    if (changes_.empty()) return true;  // written later, if a non-empty row follows
    // Checked only for non-empty rows, so empty rows past the limit do no harm.
    if (rows_seen_ > max_array_count) return false;

    // Empty rows before this one are owed now.
    const std::size_t owed = static_cast<std::size_t>(rows_seen_ - 1 - rows_written_);
    // If row 0 was written, rows 1 and 2 were empty and row 3 is not, owed is 4 - 1 - 1 = 2.
    std::uint8_t* out = body_.make_room(owed + array_header_size(changes_.size()) +
                                        max_point_size * changes_.size());
    std::memset(out, 0x90, owed);
    out += owed;
    out = write_array_header(out, changes_.size());
    for (const tovik_mask::ChangePoint& point : changes_) {
        *out++ = 0x92;
        out = write_uint(out, point.column);
        out = write_uint(out, point.value);
    }
    body_.commit(out);
    rows_written_ = rows_seen_;
    return true;
}

std::size_t MaskEncoder::record_size() const noexcept {
    return 1 + array_header_size(rows_written_) + body_.size();
}

// The span must hold at least record_size() bytes; its length is not checked here.
void MaskEncoder::write_record(std::span<std::uint8_t> out) const noexcept {
    std::uint8_t* p = out.data();
    *p++ = 0x91;
    p = write_array_header(p, rows_written_);
    const std::span<const std::uint8_t> body = body_.bytes();
    if (!body.empty()) std::memcpy(p, body.data(), body.size());
}

}  // namespace tovik_mask_tools
