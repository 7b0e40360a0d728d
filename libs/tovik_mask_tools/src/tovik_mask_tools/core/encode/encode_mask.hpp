#pragma once
// Encodes a whole mask view: each row is read (and, for floats, mapped to levels) into a
// contiguous row of levels unless it already is one, then handed to the encoder.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "tovik_mask_tools/core/encode/mask_encoder.hpp"
#include "tovik_mask_tools/core/encode/mask_view.hpp"

namespace tovik_mask_tools {

struct EncodeFault {
    enum class Kind : std::uint8_t { not_a_number, out_of_range, too_many_rows };
    Kind kind;
    std::size_t row;
    std::size_t column;
    double value;  // the offending float, exactly (a float32 widens without loss)
};

// `view.width` is at most max_width. The first fault found ends the encoding.
std::optional<EncodeFault> encode_mask_view(const MaskView& view, MaskEncoder& encoder);

}  // namespace tovik_mask_tools
