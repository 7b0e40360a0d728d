#pragma once
// What a record's first bytes say about how much of an output its rows will write: enough to
// choose the output's memory before the rows are read, never to judge the record.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tovik_mask {

// Whether the record, as far as its first rows show, writes (nearly) every row of an output
// `height` rows high: it comes in the array form or as a map whose only key is "data"; `data`
// lists at least 15/16 of the rows, with 4 bytes or more of input for each (a row with a
// change point takes at least that); and its first rows (up to 4) all have change points.
// Only the usual encodings are looked at; anything else answers false. A guess, which a
// record that thins out later defeats: the outcome of a call never depends on it.
bool rows_look_full(std::span<const std::byte> input, std::uint64_t height) noexcept;

}  // namespace tovik_mask
