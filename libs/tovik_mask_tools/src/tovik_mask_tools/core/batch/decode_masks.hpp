#pragma once
// Many records decoded into one output of masks, on several threads: each record read and
// expanded as reconstruct_mask does it, written straight into its own slice of the output
// as float32 quotients v / 255, 8-bit levels, or booleans (level != 0). No Python.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>

namespace tovik_mask_tools {

enum class CellKind : std::uint8_t { quotient, level, is_set };  // float32, uint8, bool

// The size of every mask of a batch.
struct MaskSize {
    std::uint64_t rows = 0;
    std::uint64_t columns = 0;
};

// Why masks of a size are not decoded: width x height does not fit 2^63 - 1 cells, or a
// resize is asked of a mask of 2^32 or more rows or columns.
enum class SizeRefusal : std::uint8_t { shape_too_large, resize_too_large };

// The masks' size for records of width x height, resized by `scale` when it is given.
std::variant<MaskSize, SizeRefusal> mask_size(std::uint64_t width, std::uint64_t height,
                                              std::optional<float> scale) noexcept;

struct RecordFault {
    enum class Kind : std::uint8_t { undecodable, misfit, out_of_memory };
    std::size_t index = 0;
    Kind kind = Kind::undecodable;
};

struct MaskBatch {
    std::span<const std::span<const std::byte>> records;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::optional<float> scale;  // mask_size must have accepted it
    CellKind kind = CellKind::quotient;
    void* out = nullptr;  // records.size() masks of mask_size's cells, row-major, end to end
};

// Decodes record k into mask k, on the calling thread and up to `threads` - 1 workers.
// Returns the first record that does not decode, does not fit the size, or whose working
// memory could not be had, if any: then every mask before it is complete, and the others
// hold anything. Writes nothing outside the output.
std::optional<RecordFault> decode_masks(const MaskBatch& batch, unsigned threads) noexcept;

}  // namespace tovik_mask_tools
