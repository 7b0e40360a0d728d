#pragma once
// Reads one CompactMaskModel record from MessagePack bytes.

#include <cstddef>
#include <optional>
#include <span>

#include "tovik_mask/core/model/mask_model.hpp"

namespace tovik_mask {

// One forward pass over `input`, which is not copied and is not referred to afterwards.
// Reading stops at the end of the record; whatever follows it is never looked at.
// Every refusal gives std::nullopt: callers answer all of them alike.
std::optional<MaskModel> decode_mask_model(std::span<const std::byte> input);

}  // namespace tovik_mask
