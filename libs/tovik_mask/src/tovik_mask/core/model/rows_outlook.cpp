#include "tovik_mask/core/model/rows_outlook.hpp"

#include <algorithm>
#include <cstring>

#include "tovik_mask/core/model/usual_points.hpp"
#include "tovik_mask/core/model/usual_rows.hpp"

namespace tovik_mask {
namespace {

constexpr std::uint64_t rows_looked_at = 4;
// Points read past before the answer is taken as yes: rows that long write their cells.
constexpr std::uint64_t points_looked_at = 1024;
// The fewest bytes of a row with a change point: its head, 0x92, a column and a value.
constexpr std::uint64_t least_row_bytes = 4;

// The bytes after the record's head and the key "data", when it is one of the two forms.
bool skip_to_data(std::span<const std::byte>& rest) noexcept {
    static constexpr unsigned char map_form[] = {0x81, 0xa4, 'd', 'a', 't', 'a'};
    if (!rest.empty() && static_cast<unsigned char>(rest[0]) == 0x91) {
        rest = rest.subspan(1);
        return true;
    }
    if (rest.size() >= sizeof map_form && std::memcmp(rest.data(), map_form, sizeof map_form) == 0) {
        rest = rest.subspan(sizeof map_form);
        return true;
    }
    return false;
}

// The count of `data` when its head is an array, and the bytes after the head.
bool data_rows(std::span<const std::byte>& rest, std::uint64_t& rows) noexcept {
    if (rest.empty()) return false;
    const auto at = [&](std::size_t k) { return std::uint64_t{static_cast<unsigned char>(rest[k])}; };
    std::size_t head = 1;
    if ((at(0) & 0xf0) == 0x90) {
        rows = at(0) & 0x0f;
    } else if (at(0) == 0xdc && rest.size() >= 3) {
        rows = at(1) << 8 | at(2);
        head = 3;
    } else if (at(0) == 0xdd && rest.size() >= 5) {
        rows = at(1) << 24 | at(2) << 16 | at(3) << 8 | at(4);
        head = 5;
    } else {
        return false;
    }
    rest = rest.subspan(head);
    return true;
}

}  // namespace

bool rows_look_full(std::span<const std::byte> input, std::uint64_t height) noexcept {
    std::span<const std::byte> rest = input;
    std::uint64_t rows = 0;
    if (height == 0 || !skip_to_data(rest) || !data_rows(rest, rows)) return false;
    if (rows < height - height / 16 || rest.size() / least_row_bytes < rows) return false;

    detail::UsualRows common{rest, std::min(rows, rows_looked_at)};
    std::uint64_t points_seen = 0;
    std::uint64_t count = 0;
    while (common.begin_row(count)) {
        if (count == 0) return false;
        detail::UsualPoints points{common.rest(), count};
        ChangePoint point{};
        while (points.next(point)) {
            if (++points_seen >= points_looked_at) return true;
        }
        if (points.left() != 0) return false;  // a point in another encoding, or the end
        common.took_points(points);
    }
    return common.rows_left() == 0;
}

}  // namespace tovik_mask
