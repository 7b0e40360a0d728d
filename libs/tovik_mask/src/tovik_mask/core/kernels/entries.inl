// The entries of one unit's table of row kernels. No include guard: each unit of kernels/
// includes this file last, inside its namespace and its target region, after the record
// reader (model/record_reader.inl), the row writer (mask/row_writer.inl), its readers that
// take many elements at once (`ReadAhead`) and the set it is compiled for (`this_isa`).
//
// PERF NOTES
// - The reader is compiled inside this unit's target region (it is included here, not
//   shared from a header compiled for the baseline), so that its calls into the unit's sinks
//   and writer can be inlined. Before, with AVX2, every row cost calls between the two, and
//   a call on the small case (64 x 64, 8 points a row) took 3.3 us against the baseline's
//   2.7 us; now 2.3 us and 2.2 us.
// - Decoding straight into cells is flattened: the reader, the sink and the writer become
//   one function, which saves another 0.2 us on the small case and costs nothing on large
//   ones. The row-by-row entries, for resized outputs, are left to the compiler's inlining.
// - An output below prefetch_points_from bytes is written without the writer's prefetches,
//   which cost it more than they save (see there); within the prefetch distance they could
//   only land past its end. One more copy of the kernel, chosen per call (the small case:
//   2.19 -> 2.12 us with AVX2). Outputs of prefetch_runs_from bytes or more take a third
//   copy, whose long runs prefetch every line they cover (see Prefetch).

namespace {

template <class Cell, class CellOf>
void expand(const MaskModel& model, std::uint64_t width, std::uint64_t height, Cell* cells,
            Prefill prefill) {
    expand_model_rows(model, width, height, cells, CellOf{}, prefill);
}

template <class Cell, class CellOf, Prefetch prefetch>
[[gnu::flatten, gnu::noinline]] DecodeInto decode_with(std::span<const std::byte> input,
                                                        Cell* cells, std::uint64_t width,
                                                        std::uint64_t height, Prefill prefill) {
    using Sink = ExpandingSink<Cell, CellOf, prefetch>;
    Sink sink{cells, width, height, CellOf{}, prefill};
    reader::Decoder<Sink, ReadAhead> decoder{input, sink};
    if (!decoder.record()) return DecodeInto::undecodable;
    return sink.finish() ? DecodeInto::filled : DecodeInto::out_of_bounds;
}

template <class Cell, class CellOf>
DecodeInto decode(std::span<const std::byte> input, Cell* cells, std::uint64_t width,
                  std::uint64_t height, Prefill prefill) {
    std::uint64_t count = 0;
    if (__builtin_mul_overflow(width, height, &count) || count >= prefetch_runs_from / sizeof(Cell))
        return decode_with<Cell, CellOf, Prefetch::runs>(input, cells, width, height, prefill);
    if (count < prefetch_points_from / sizeof(Cell))
        return decode_with<Cell, CellOf, Prefetch::none>(input, cells, width, height, prefill);
    return decode_with<Cell, CellOf, Prefetch::points>(input, cells, width, height, prefill);
}

template <class Expander, class Rows>
DecodeInto decode_row_by_row(std::span<const std::byte> input, Expander expander,
                             std::uint64_t width, std::uint64_t height, Rows& rows) {
    RowByRowSink<Expander, Rows> sink{expander, width, height, rows};
    reader::Decoder<RowByRowSink<Expander, Rows>, ReadAhead> decoder{input, sink};
    if (!decoder.record()) return DecodeInto::undecodable;
    return sink.out_of_bounds() ? DecodeInto::out_of_bounds : DecodeInto::filled;
}

// Source rows of bytes expanded into one line, then gathered. The line stays in the cache,
// so it is not prefetched (nor are the lines of decode_lines).
DecodeInto decode_gathered_rows(std::span<const std::byte> input, std::uint8_t* line,
                                std::uint64_t width, std::uint64_t height, GatheredRows& rows) {
    return decode_row_by_row(
        input, RowExpander<std::uint8_t, SameByte, Prefetch::none>{line, width, 1, SameByte{}},
        width, height, rows);
}

// Source rows of floats expanded into one line resized by `to` (see MappedRowExpander).
DecodeInto decode_resized_rows(std::span<const std::byte> input, float* line,
                               std::uint64_t width, std::uint64_t height, const std::uint32_t* to,
                               CopiedRows& rows) {
    return decode_row_by_row(
        input, MappedRowExpander<float, QuotientOf>{line, width, to, QuotientOf{}}, width,
        height, rows);
}

// A batch's mask row by row into one line, plain or resized by `to`.
template <class Cell, class CellOf>
[[gnu::flatten]] DecodeInto decode_lines(std::span<const std::byte> input, Cell* line,
                                         std::uint64_t width, std::uint64_t height,
                                         LineRows& rows) {
    return decode_row_by_row(
        input, RowExpander<Cell, CellOf, Prefetch::none>{line, width, 1, CellOf{}}, width, height,
        rows);
}

template <class Cell, class CellOf>
[[gnu::flatten]] DecodeInto decode_resized_lines(std::span<const std::byte> input, Cell* line,
                                                 std::uint64_t width, std::uint64_t height,
                                                 const std::uint32_t* to, LineRows& rows) {
    return decode_row_by_row(input, MappedRowExpander<Cell, CellOf>{line, width, to, CellOf{}},
                             width, height, rows);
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
    .decode_booleans = decode<std::uint8_t, LevelIsSet>,
    .decode_byte_lines = decode_lines<std::uint8_t, SameByte>,
    .decode_float_lines = decode_lines<float, QuotientOf>,
    .decode_boolean_lines = decode_lines<std::uint8_t, LevelIsSet>,
    .decode_resized_byte_lines = decode_resized_lines<std::uint8_t, SameByte>,
    .decode_resized_float_lines = decode_resized_lines<float, QuotientOf>,
    .decode_resized_boolean_lines = decode_resized_lines<std::uint8_t, LevelIsSet>,
};
