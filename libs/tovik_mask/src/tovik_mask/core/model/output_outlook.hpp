#pragma once
// What a record's first rows say of how much of its output they fill, before it is decoded.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tovik_mask {

// Whether the record in `input` looks like it writes (nearly) every row of a mask of
// `height` rows: `data` lists at least 15/16 of them, with room for 4 bytes or more each, and
// its first rows (up to 4, or the first 1024 change points) all have change points. A guess
// that only decides how the output is taken: a record it is wrong about decodes all the same.
bool rows_look_full(std::span<const std::byte> input, std::uint64_t height) noexcept;

}  // namespace tovik_mask
