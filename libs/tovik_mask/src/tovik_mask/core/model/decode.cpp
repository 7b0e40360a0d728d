#include "tovik_mask/core/model/decode.hpp"

#include "tovik_mask/core/model/decoder.hpp"

namespace tovik_mask {

std::optional<MaskModel> decode_mask_model(std::span<const std::byte> input) {
    MaskModel model;
    detail::Decoder<MaskModel> decoder{input, model};
    if (!decoder.record()) return std::nullopt;
    return model;
}

}  // namespace tovik_mask
