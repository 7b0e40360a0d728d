#pragma once
// Encodes a whole mask view: each row is read (and mapped to levels) into a contiguous row of
// levels unless it already is one, then handed to the encoder.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "tovik_mask_tools/core/encode/element_levels.hpp"
#include "tovik_mask_tools/core/encode/mask_encoder.hpp"
#include "tovik_mask_tools/core/encode/mask_view.hpp"

namespace tovik_mask_tools {

struct EncodeFault {
    // refused_value: an element that is no level (NaN, a float outside [0, 1], an integer
    // outside 0 to 255), at `row`, `column`, holding `value`.
    enum class Kind : std::uint8_t { refused_value, too_many_rows };
    Kind kind;
    std::size_t row;
    std::size_t column;
    ElementValue value;
};

// `view.width` is at most max_width. The first fault found ends the encoding.
std::optional<EncodeFault> encode_mask_view(const MaskView& view, MaskEncoder& encoder);

}  // namespace tovik_mask_tools
