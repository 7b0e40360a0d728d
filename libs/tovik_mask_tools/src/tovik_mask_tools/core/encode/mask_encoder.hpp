#pragma once
// Builds the smallest array-form record of a mask, row by row: `[data]`, where data holds
// one row per mask row up to the last row that is not all zero, and each row holds one
// change point [column, value] wherever the value changes. All-zero rows are empty and
// cost one byte each; rows after the last non-zero one are left out.
//
// Written with its size, the record is the map {"width": W, "height": H, "data": data}
// instead: readers skip keys other than "data", and data is the same bytes as above.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tovik_mask_tools/core/encode/byte_sink.hpp"

namespace tovik_mask_tools {

struct MaskSize {
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

class MaskEncoder {
public:
    // Adds the next row (at most 65536 levels). False when the record cannot hold it: a
    // record lists at most 4294967295 rows.
    bool add_row(std::span<const std::uint8_t> row);

    // The array form without a size, the map form with one.
    std::size_t record_size(std::optional<MaskSize> size = std::nullopt) const noexcept;
    // `out` holds exactly record_size(size) bytes.
    void write_record(std::span<std::uint8_t> out,
                      std::optional<MaskSize> size = std::nullopt) const noexcept;

private:
    std::vector<std::uint16_t> columns_;  // of the current row's change points
    ByteSink body_;               // the rows written so far, without the header of data
    std::uint64_t rows_seen_ = 0;
    std::uint64_t rows_written_ = 0;  // up to and including the last non-empty row
};

}  // namespace tovik_mask_tools
