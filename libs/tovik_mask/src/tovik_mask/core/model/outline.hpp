#pragma once
// What a record holds, read without storing it: the rows it lists, their change points, the
// least width that fits them, and the size keys it carries. Refused bytes come with the reason.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

#include "tovik_mask/core/model/read_failure.hpp"

namespace tovik_mask {

struct RecordOutline {
    std::uint64_t rows = 0;
    std::uint64_t change_points = 0;
    std::uint64_t least_width = 0;  // 1 + the largest column, 0 without change points
    // The map form's keys "width" and "height", where they hold unsigned integers.
    std::optional<std::uint64_t> width;
    std::optional<std::uint64_t> height;
};

// Reads `input` as decode_mask_model does, accepting and refusing exactly the same bytes.
std::variant<RecordOutline, ReadFailure> outline_record(std::span<const std::byte> input);

// Why and where `input` is refused, read carefully; nullopt for bytes it accepts.
std::optional<ReadFailure> refusal_of(std::span<const std::byte> input);

}  // namespace tovik_mask
