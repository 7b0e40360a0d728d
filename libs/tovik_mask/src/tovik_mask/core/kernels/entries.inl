// The entries of one unit's table of row kernels. No include guard: each unit of kernels/
// includes this file last, inside its namespace and its target region, after the row writer
// (mask/row_writer.inl), its readers that take many elements at once (`ReadAhead`) and the
// set it is compiled for (`this_isa`).
//
// PERF NOTES
// - Every entry is flattened: the record's reader (model/decoder.hpp) is a template defined
//   outside the target region, so it would be compiled for the baseline, and a call from it
//   into this unit's sinks could not be inlined. Flattened, the reader, the sinks and the
//   writer become one function compiled for this set, with the row's state in registers
//   (with AVX2, the small case's core went from 2.9 to 1.8 us by this alone).

namespace {

template <class Cell, class CellOf>
[[gnu::flatten]] void expand(const MaskModel& model, std::uint64_t width, std::uint64_t height,
                             Cell* cells, Prefill prefill) {
    expand_model_rows(model, width, height, cells, CellOf{}, prefill);
}

template <class Cell, class CellOf>
[[gnu::flatten]] DecodeInto decode(std::span<const std::byte> input, Cell* cells,
                                   std::uint64_t width, std::uint64_t height, Prefill prefill) {
    ExpandingSink<Cell, CellOf> sink{cells, width, height, CellOf{}, prefill};
    detail::Decoder<ExpandingSink<Cell, CellOf>, ReadAhead> decoder{input, sink};
    if (!decoder.record()) return DecodeInto::undecodable;
    return sink.finish() ? DecodeInto::filled : DecodeInto::out_of_bounds;
}

template <class Expander, class Rows>
DecodeInto decode_row_by_row(std::span<const std::byte> input, Expander expander,
                             std::uint64_t width, std::uint64_t height, Rows& rows) {
    RowByRowSink<Expander, Rows> sink{expander, width, height, rows};
    detail::Decoder<RowByRowSink<Expander, Rows>, ReadAhead> decoder{input, sink};
    if (!decoder.record()) return DecodeInto::undecodable;
    return sink.out_of_bounds() ? DecodeInto::out_of_bounds : DecodeInto::filled;
}

// Source rows of bytes expanded into one line, then gathered.
[[gnu::flatten]] DecodeInto decode_gathered_rows(std::span<const std::byte> input,
                                                 std::uint8_t* line, std::uint64_t width,
                                                 std::uint64_t height, GatheredRows& rows) {
    return decode_row_by_row(input, RowExpander<std::uint8_t, SameByte>{line, width, 1, SameByte{}},
                             width, height, rows);
}

// Source rows of floats expanded into one line resized by `to` (see MappedRowExpander).
[[gnu::flatten]] DecodeInto decode_resized_rows(std::span<const std::byte> input, float* line,
                                                std::uint64_t width, std::uint64_t height,
                                                const std::uint32_t* to, CopiedRows& rows) {
    return decode_row_by_row(
        input, MappedRowExpander<float, QuotientOf>{line, width, to, QuotientOf{}}, width,
        height, rows);
}

}  // namespace

constexpr RowKernels table{
    .isa = this_isa,
    .expand_bytes = expand<std::uint8_t, SameByte>,
    .expand_floats = expand<float, QuotientOf>,
    .decode_bytes = decode<std::uint8_t, SameByte>,
    .decode_floats = decode<float, QuotientOf>,
    .decode_gathered_rows = decode_gathered_rows,
    .decode_resized_rows = decode_resized_rows,
};
