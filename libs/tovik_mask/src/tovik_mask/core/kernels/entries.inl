// The entries of one unit's part of its table of row kernels. No include guard: each unit of
// kernels/ includes this file last, inside its namespace and its target region, after its
// vectors (CellVector, broadcast, store_vector), its readers that take many elements at once
// (`ReadAhead`), the record reader (model/record_reader.inl) and the row writer
// (mask/row_writer.inl).
//
// Each entry is flattened: the reader, the sink and the writer become one function, so that
// a row's state stays in registers across the point loop. The reader's paths for encodings
// other than the usual one are kept out of line (noinline), so that flattening copies only
// the hot loops into each entry.

namespace {

template <class Cell, class CellOf, Prefetch prefetch>
[[gnu::flatten, gnu::noinline]] DecodeOutcome in_place_with(std::span<const std::byte> record,
                                                            Cell* cells, std::uint64_t width,
                                                            std::uint64_t height, Prefill prefill) {
    using Sink = ExpandingSink<Cell, CellOf, prefetch>;
    Sink sink{cells, width, height, CellOf{}, prefill};
    reader::Decoder<Sink, ReadAhead> decoder{record, sink};
    if (!decoder.record()) return DecodeOutcome::undecodable;
    return sink.finish() ? DecodeOutcome::written : DecodeOutcome::misfit;
}

// What the writer prefetches depends on the output's size (see Prefetch): one copy of the
// kernel for each.
template <class Cell, class CellOf>
DecodeOutcome in_place(std::span<const std::byte> record, Cell* cells, std::uint64_t width,
                       std::uint64_t height, Prefill prefill) {
    std::uint64_t count = 0;
    if (__builtin_mul_overflow(width, height, &count) || count >= prefetch_runs_from / sizeof(Cell))
        return in_place_with<Cell, CellOf, Prefetch::runs>(record, cells, width, height, prefill);
    if (count < prefetch_points_from / sizeof(Cell))
        return in_place_with<Cell, CellOf, Prefetch::none>(record, cells, width, height, prefill);
    return in_place_with<Cell, CellOf, Prefetch::points>(record, cells, width, height, prefill);
}

// The record's rows one at a time, each wanted row expanded by `expander` and handed to
// `rows`, which finishes the output once every row lay inside it.
template <class Expander, class Rows>
[[gnu::flatten]] DecodeOutcome row_by_row(std::span<const std::byte> record, Expander expander,
                                          std::uint64_t width, std::uint64_t height, Rows& rows) {
    RowByRowSink<Expander, Rows> sink{expander, width, height, rows};
    reader::Decoder<RowByRowSink<Expander, Rows>, ReadAhead> decoder{record, sink};
    if (!decoder.record()) return DecodeOutcome::undecodable;
    if (sink.out_of_bounds()) return DecodeOutcome::misfit;
    if constexpr (requires { rows.finish(); }) rows.finish();
    return DecodeOutcome::written;
}

// Lines stay in the cache, so they are not prefetched.
template <class Cell, class CellOf>
DecodeOutcome placed(std::span<const std::byte> record, Cell* line, std::uint64_t width,
                     std::uint64_t height, PlacedRows<Cell>& rows) {
    return row_by_row(record, RowExpander<Cell, CellOf, Prefetch::none>{line, width, 1, CellOf{}},
                      width, height, rows);
}

template <class Cell, class CellOf>
DecodeOutcome mapped(std::span<const std::byte> record, Cell* line, std::uint64_t width,
                     std::uint64_t height, const std::uint32_t* to, MappedRows<Cell>& rows) {
    return row_by_row(record, MappedRowExpander<Cell, CellOf>{line, width, to, CellOf{}}, width,
                      height, rows);
}

template <class Cell, class CellOf>
DecodeOutcome gathered(std::span<const std::byte> record, std::uint8_t* line, std::uint64_t width,
                       std::uint64_t height, GatheredRows<Cell, CellOf>& rows) {
    return row_by_row(record,
                      RowExpander<std::uint8_t, SameByte, Prefetch::none>{line, width, 1, SameByte{}},
                      width, height, rows);
}

// A template only so that the units that do not use it compile none.
template <class = void>
DecodeOutcome check(std::span<const std::byte> record, std::uint64_t width, std::uint64_t height) {
    NoRows rows;
    return row_by_row(record,
                      RowExpander<std::uint8_t, SameByte, Prefetch::none>{nullptr, width, 1, SameByte{}},
                      width, height, rows);
}

template <class Cell, class CellOf>
constexpr CellKernels<Cell, CellOf> cell_kernels() noexcept {
    return {
        .in_place = in_place<Cell, CellOf>,
        .placed = placed<Cell, CellOf>,
        .mapped = mapped<Cell, CellOf>,
        .gathered = gathered<Cell, CellOf>,
    };
}

}  // namespace
