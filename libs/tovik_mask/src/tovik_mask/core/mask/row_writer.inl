// The row writer, shared by every set of vector instructions. No include guard: each unit of
// kernels/ includes this file once, inside its namespace and its target region, after its
// vector primitives (CellVector, broadcast, store_vector).
//
// PERF NOTES
// - Runs are written in whole vector stores that spill past their end, never with a loop
//   whose exit would be mispredicted for nearly all runs; a row's own cells are all written
//   again later, and what spills into the rows after it is cleared where those stay empty.
// - A point's own cell is written with the run after it, once the next point tells its length.
// - Runs mostly short (short_run / 2 cells a point or fewer) take stores of short_run cells,
//   runs of up to short_run cells a point on average twice that; others a block, since a
//   branch on their length would be mispredicted.
// - The output is prefetched for writing prefetch_distance bytes ahead: rows go out at the
//   speed of memory, and a point's stores then rarely wait for their line. A point asks for
//   the line of its own column. In large outputs (prefetch_runs_from bytes or more), a run
//   longer than a block also asks for every line it covers, which the processor's own
//   prefetcher leaves sparse rows waiting for. Outputs that stay in the second-level cache
//   (below prefetch_points_from bytes) prefetch nothing: there the prefetches only cost.
// - The state of a row lives in small copyable objects (RowExpander, the sinks), which the
//   readers copy into locals around their hot loops: vector stores may alias anything, and
//   only locals whose address never escapes stay in registers across them.

// How far ahead of a point the output is prefetched for writing.
inline constexpr std::uintptr_t prefetch_distance = 16 * 1024;
// The smallest output (in bytes) whose points prefetch: a smaller one stays in the
// second-level cache as it is written.
inline constexpr std::uint64_t prefetch_points_from = std::uint64_t{1} << 20;
// The smallest output (in bytes) whose long runs prefetch every line.
inline constexpr std::uint64_t prefetch_runs_from = std::uint64_t{8} << 20;

// What the writer prefetches: nothing (outputs below prefetch_points_from), the line of each
// point, or also every line of each run longer than a block (outputs of prefetch_runs_from
// bytes or more).
enum class Prefetch { none, points, runs };

// The cells of stores a short run takes, at least.
inline constexpr std::uint64_t short_run_cells = 16;

// The cells one vector store writes.
template <class Cell>
inline constexpr std::uint64_t vector_cells = sizeof(CellVector) / sizeof(Cell);
static_assert(run_block % vector_cells<std::uint8_t> == 0);

// Writes `run_block` cells of g from p on. The stores' loops are unrolled whatever the
// compiler's heuristics say: a block of stores in a loop costs a branch a store.
template <class Cell>
inline void fill_block(Cell* p, CellVector g) noexcept {
#pragma GCC unroll 16
    for (std::uint64_t k = 0; k < run_block; k += vector_cells<Cell>) store_vector(p + k, g);
}

// Asks for the cache line prefetch_distance bytes past p, to be written. A hint only: an
// address past the buffer is never touched.
inline void prefetch_for_writing(const void* p) noexcept {
    __builtin_prefetch(
        reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(p) + prefetch_distance), 1);
}

// The same for each cache line of the block of cells from p on.
template <class Cell>
inline void prefetch_block_for_writing(const Cell* p) noexcept {
    constexpr std::uint64_t line = 64;
#pragma GCC unroll 16
    for (std::uint64_t k = 0; k < run_block * sizeof(Cell); k += line)
        prefetch_for_writing(reinterpret_cast<const std::byte*>(p) + k);
}

// Runs of up to this many cells are short: one vector, or as many as hold short_run_cells.
// They have stores of their own only where that saves three quarters of a block's, enough to
// pay for the branch on the length mispredicted now and then.
template <class Cell>
inline constexpr std::uint64_t short_run =
    std::max<std::uint64_t>(vector_cells<Cell>, short_run_cells);
template <class Cell>
inline constexpr bool short_runs_apart = 4 * short_run<Cell> <= run_block;
// Runs of up to twice that are middling: they take twice short_run cells of stores, where that
// saves half a block's.
template <class Cell>
inline constexpr std::uint64_t middle_run = 2 * short_run<Cell>;

// Fills [p, p + n), and fewer than run_block cells past it (up to a block when n is 0), in
// whole vector stores, with no loop whose exit would be mispredicted for nearly all runs. A
// run of at most `short_limit` cells takes `short_limit` cells of stores; others a block, or
// more. Where runs are mostly short, `short_limit` is short_run, and each cell is written by
// as few stores as can be; where they are mostly middling, middle_run; elsewhere it is 0,
// since a branch on the length would be mispredicted. The branch on which of the two it is
// goes the same way for a whole row. Where `prefetch_lines`, a run of more than a block asks
// for the lines prefetch_distance bytes past each of its blocks.
template <bool prefetch_lines, class Cell>
inline void fill_run(Cell* p, std::uint64_t n, Cell v, std::uint64_t short_limit) noexcept {
    const CellVector g = broadcast(v);
    if (short_runs_apart<Cell> && n <= short_limit) {
        store_vector(p, g);
        if constexpr (short_run<Cell> > vector_cells<Cell>) {
#pragma GCC unroll 16
            for (std::uint64_t k = vector_cells<Cell>; k < short_run<Cell>; k += vector_cells<Cell>)
                store_vector(p + k, g);
        }
        if (short_limit > short_run<Cell>) {
#pragma GCC unroll 16
            for (std::uint64_t k = short_run<Cell>; k < middle_run<Cell>; k += vector_cells<Cell>)
                store_vector(p + k, g);
        }
    } else if (n <= run_block) {
        fill_block(p, g);
    } else {
        for (std::uint64_t k = 0; k < n; k += run_block) {
            fill_block(p + k, g);
            if constexpr (prefetch_lines) prefetch_block_for_writing(p + k);
        }
    }
}

// The `short_limit` for a row of `width` cells and `points` change points (a declared count,
// below 2^32): short_run when its runs are half that long on average or less, middle_run when
// they are half of that long or less.
template <class Cell>
constexpr std::uint64_t short_limit_for(std::uint64_t width, std::uint64_t points) noexcept {
    if (!short_runs_apart<Cell>) return 0;
    if (width <= points * (short_run<Cell> / 2)) return short_run<Cell>;
    return width <= points * (middle_run<Cell> / 2) ? middle_run<Cell> : 0;
}

// Expands rows, one change point at a time, into `cells`: height x width zero cells,
// row-major, with room for `run_block` cells after the last. `cell_of(v)` maps a value's
// low 8 bits to a cell. Each change point's value holds from its column up to the
// next change point; before the first it is 0, after the last the last value runs to the end
// of the row. A change point whose column is not above the previous one moves the cursor back
// behind itself, so the next run overwrites what earlier points set. Rows the model does not
// reach, and empty rows, read zero. Each step answers false when its row or column lies
// outside the grid, and nothing is written then.
//
// A point's own cell is written with the run that follows it, once the next point or the
// row's end tells how long that run is: the cell is the run's first, and nothing else writes
// it in between. When the next point's column is not above it, the run is empty and the cell
// is not written at all; the rule would write it, but the cursor then lies behind it, so the
// rule writes it again later, and so does this.
//
// Runs are written in whole vector stores, which spill past their end. Within a row that is
// safe: the cells from the cursor on are all written again, by the run that ends at the next
// point, a later one or the final run. Past the row's end the spill lands in the rows after it
// (or the room after the last), which are complete only once reached: a row with change points
// writes every cell of its own, and an empty or unreached row clears what was spilled into it,
// or all of itself where the cells were not zero-filled beforehand (the caller's `prefill`,
// not kept here: a member more would crowd the point loops' registers).
//
// `prefetch` says what is asked for prefetch_distance bytes ahead (see Prefetch).
template <class Cell, class CellOf, Prefetch prefetch = Prefetch::points>
class RowExpander {
public:
    RowExpander(Cell* cells, std::uint64_t width, std::uint64_t height, CellOf cell_of) noexcept
        : cells_{cells}, width_{width}, height_{height}, cell_of_{cell_of} {}

    // Row i starts, and declares `points` change points. An empty row must lie inside the
    // grid too, unless the grid has no columns at all.
    bool begin_row(std::uint64_t i, std::uint64_t points,
                   Prefill prefill = Prefill::zeros) noexcept {
        if (points == 0) return empty_rows(i, 1, prefill) == 1;
        line_ = nullptr;
        if (!row_fits(i, true, width_, height_)) return false;
        line_ = cells_ + i * width_;
        run_start_ = 0;
        run_value_ = Cell{};  // the cells before the first point are 0
        short_limit_ = short_limit_for<Cell>(width_, points);
        return true;
    }

    bool add_point(ChangePoint point) noexcept {
        // A column at or beyond the width fails, whether it would have been reached while
        // filling the gap before it or when the point itself is written.
        if (point.column >= width_) [[unlikely]]
            return false;
        // Columns rise along a row, so a run nearly always lies between two points.
        if (run_start_ < point.column) [[likely]]
            fill_run<prefetch == Prefetch::runs>(line_ + run_start_, point.column - run_start_,
                                                 run_value_, short_limit_);
        run_value_ = cell_of_(static_cast<std::uint8_t>(point.value & 0xFF));
        if constexpr (prefetch != Prefetch::none) prefetch_for_writing(line_ + point.column);
        run_start_ = point.column;
        return true;
    }

    void end_row() noexcept {
        if (line_ == nullptr) return;
        fill_run<prefetch == Prefetch::runs>(line_ + run_start_, width_ - run_start_, run_value_,
                                             short_limit_);
        row_written();
    }

    std::uint64_t width() const noexcept { return width_; }

    // Rows i to i + n - 1 (n at least 1) begin and end empty, as far as they lie inside the
    // grid; how many do. An empty row must lie inside it too, unless it has no columns at all.
    std::uint64_t empty_rows(std::uint64_t i, std::uint64_t n, Prefill prefill) noexcept {
        line_ = nullptr;
        if (width_ == 0) return n;  // rows without cells may lie anywhere
        const std::uint64_t fit = i >= height_ ? 0 : std::min(n, height_ - i);
        if (fit != 0) clear_rows(i, i + fit, prefill);
        return fit;
    }

    // After the last of `rows` rows: the rows not reached read zero.
    void finish(std::uint64_t rows, Prefill prefill = Prefill::zeros) noexcept {
        if (width_ != 0) clear_rows(rows, std::max(rows, height_), prefill);
    }

private:
    // The row begun last is written: its spill reaches up to a block past its end.
    void row_written() noexcept {
        spill_end_ = static_cast<std::uint64_t>(line_ - cells_) + width_ + run_block - 1;
    }

    // Rows [from, to) of the grid, which has columns, read zero (and the spill past them).
    void clear_rows(std::uint64_t from, std::uint64_t to, Prefill prefill) noexcept {
        if (prefill == Prefill::nothing && to > from)  // a grid without rows has no cells at all
            std::memset(cells_ + from * width_, 0, (to - from) * width_ * sizeof(Cell));
        clear_spill(from * width_);
    }

    // Zeroes what rows before `start` spilled from it on.
    void clear_spill(std::uint64_t start) noexcept {
        if (spill_end_ > start) std::memset(cells_ + start, 0, (spill_end_ - start) * sizeof(Cell));
        spill_end_ = 0;
    }

    Cell* cells_;
    std::uint64_t width_;
    std::uint64_t height_;
    CellOf cell_of_;
    Cell* line_ = nullptr;
    std::uint64_t run_start_ = 0;  // the last point's column: its run is not yet written
    Cell run_value_{};
    std::uint64_t short_limit_ = 0;
    std::uint64_t spill_end_ = 0;  // cells from the last complete row's end up to this may hold spill
};

// A decoder sink that expands rows into cells; after a row or column outside the grid it
// writes nothing more and only remembers the failure, since the bytes may still not decode.
template <class Cell, class CellOf, Prefetch prefetch = Prefetch::points>
class ExpandingSink {
public:
    // A copy may stand in for it over a run of rows (see reader::Decoder).
    static constexpr bool copied_for_rows = true;

    ExpandingSink(Cell* cells, std::uint64_t width, std::uint64_t height, CellOf cell_of,
                  Prefill prefill) noexcept
        : expander_{cells, width, height, cell_of}, prefill_{prefill} {}

    void reserve_more(std::size_t, std::size_t) noexcept {}
    // Whether the row's points are still written: false after a row or column outside.
    bool begin_row(std::uint64_t declared) noexcept {
        if (!out_of_bounds_ && !expander_.begin_row(row_, declared, prefill_)) out_of_bounds_ = true;
        return !out_of_bounds_;
    }
    bool add_point(ChangePoint point) noexcept {
        if (!out_of_bounds_ && !expander_.add_point(point)) out_of_bounds_ = true;
        return !out_of_bounds_;
    }
    void end_row() noexcept {
        if (!out_of_bounds_) expander_.end_row();
        ++row_;
    }

    detail::PointsWanted points_wanted() const noexcept {
        return out_of_bounds_ ? detail::PointsWanted::skipped : detail::PointsWanted::written;
    }
    RowExpander<Cell, CellOf, prefetch>& point_writer() noexcept { return expander_; }
    std::uint64_t column_limit() const noexcept { return expander_.width(); }
    void refuse() noexcept { out_of_bounds_ = true; }

    // After a record that decoded: whether every row and column lay inside the grid, which
    // is then complete.
    bool finish() noexcept {
        if (out_of_bounds_) return false;
        expander_.finish(row_, prefill_);
        return true;
    }

private:
    RowExpander<Cell, CellOf, prefetch> expander_;
    Prefill prefill_;
    std::uint64_t row_ = 0;
    bool out_of_bounds_ = false;
};

// Expands source rows of `width` cells straight into rows resized to `out_width` cells
// (room for run_block more): source cell c stands for the resized cells [to[c], to[c + 1]),
// with to[0] = 0 and to[width] = out_width, never falling. Every write RowExpander makes to a
// run of source cells becomes one to their run of resized cells, in the same order, so each
// resized cell ends as the source cell it stands for would, whatever the order of the points.
// Runs spill as RowExpander's do, and the same reasoning makes that safe. One row at a time:
// row indices are the caller's to check.
template <class Cell, class CellOf>
class MappedRowExpander {
public:
    MappedRowExpander(Cell* line, std::uint64_t width, const std::uint32_t* to, CellOf cell_of) noexcept
        : line_{line}, width_{width}, to_{to}, cell_of_{cell_of} {}

    // Expands the rows that follow into `line` (to[width] cells, room for run_block more).
    void move_to(Cell* line) noexcept { line_ = line; }

    bool begin_row(std::uint64_t, std::uint64_t points) noexcept {
        run_start_ = 0;
        run_value_ = Cell{};
        short_limit_ = short_limit_for<Cell>(to_[width_], points);
        return true;
    }

    bool add_point(ChangePoint point) noexcept {
        if (point.column >= width_) return false;
        if (run_start_ < point.column) fill(to_[run_start_], to_[point.column], run_value_);
        run_value_ = cell_of_(static_cast<std::uint8_t>(point.value & 0xFF));
        run_start_ = point.column;
        return true;
    }

    void end_row() noexcept { fill(to_[run_start_], to_[width_], run_value_); }

    std::uint64_t width() const noexcept { return width_; }  // of the source rows

private:
    // A run of source cells may stand for no resized cell at all; it then writes only spill.
    void fill(std::uint32_t from, std::uint32_t to, Cell v) noexcept {
        fill_run<false>(line_ + from, to - from, v, short_limit_);
    }

    Cell* line_;
    std::uint64_t width_;
    const std::uint32_t* to_;
    CellOf cell_of_;
    std::uint64_t run_start_ = 0;
    Cell run_value_{};
    std::uint64_t short_limit_ = 0;
};

// A decoder sink for rows that are used one at a time: each row `rows.wanted(i)` asks for is
// expanded by `expander` into its line (or into `rows.line_for(i)`, where both have a say in
// it), which `rows.take(i)` then reads; rows not asked for, and empty ones, are only checked
// against the grid's bounds. Bounds and failures are those of ExpandingSink on a grid of
// height x width.
template <class Expander, class Rows>
class RowByRowSink {
public:
    static constexpr bool copied_for_rows = false;  // it holds the rows by reference

    RowByRowSink(Expander expander, std::uint64_t width, std::uint64_t height, Rows& rows) noexcept
        : expander_{expander}, width_{width}, height_{height}, rows_{rows} {}

    void reserve_more(std::size_t, std::size_t) noexcept {}
    void begin_row(std::uint64_t declared) noexcept {
        expanding_ = false;
        if (out_of_bounds_) return;
        if (!row_fits(row_, declared != 0, width_, height_)) {
            out_of_bounds_ = true;
            return;
        }
        if (declared == 0) return;
        expanding_ = rows_.wanted(row_);
        if (!expanding_) return;
        if constexpr (requires { expander_.move_to(rows_.line_for(row_)); }) {
            expander_.move_to(rows_.line_for(row_));
        }
        expander_.begin_row(0, declared);
    }
    void add_point(ChangePoint point) noexcept {
        if (out_of_bounds_) return;
        if (expanding_ ? !expander_.add_point(point) : point.column >= width_) out_of_bounds_ = true;
    }
    detail::PointsWanted points_wanted() const noexcept {
        if (out_of_bounds_) return detail::PointsWanted::skipped;
        return expanding_ ? detail::PointsWanted::written : detail::PointsWanted::checked;
    }
    Expander& point_writer() noexcept { return expander_; }
    std::uint64_t column_limit() const noexcept { return width_; }
    void refuse() noexcept { out_of_bounds_ = true; }
    void end_row() noexcept {
        if (!out_of_bounds_ && expanding_) {
            expander_.end_row();
            rows_.take(row_);
        }
        ++row_;
    }
    bool out_of_bounds() const noexcept { return out_of_bounds_; }

private:
    Expander expander_;
    std::uint64_t width_;
    std::uint64_t height_;
    Rows& rows_;
    std::uint64_t row_ = 0;
    bool expanding_ = false;
    bool out_of_bounds_ = false;
};
