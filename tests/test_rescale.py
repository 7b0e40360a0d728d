"""Resizing by a factor: nearest-neighbour selection in single precision, bit for bit.

Every output sample copies one grid cell: output (x, y) = grid (sel(x, W, W'), sel(y, H, H'))
with sel(i, n, n') = clamp(floor((f32(i) + 0.5) * (f32(n) / f32(n'))), 0, n - 1), each step
rounded to single precision. The reference in mask_reference.py spells that out with
numpy.float32.
"""

import random

import msgpack
import numpy as np
import pytest

import tovik_mask

from conftest import is_internal_failure
from mask_reference import as_floats, expand, reference_resize

f32 = np.float32
EMPTY_MODEL = msgpack.packb([[]])


# --- records, built with msgpack --------------------------------------------------------------

def record(rows):
    """rows: one list of (column, value) change points per row."""
    return msgpack.packb([[[list(p) for p in row] for row in rows]])


def rows_of(grid):
    """Change points of a grid: one at column 0 and one wherever the value changes."""
    rows = []
    for line in grid:
        points = [(0, int(line[0]))] if len(line) else []
        points += [(j, int(line[j])) for j in range(1, len(line)) if line[j] != line[j - 1]]
        rows.append(points)
    return rows


def resize(rows, width, height, factor):
    return tovik_mask.reconstruct_mask(record(rows), width, height, scale=(factor,))


def assert_matches_reference(rows, width, height, factor):
    out = resize(rows, width, height, factor)
    expected = as_floats(reference_resize(expand(rows, width, height), width, height, factor))
    assert out.dtype == np.float32
    assert out.shape == expected.shape
    np.testing.assert_array_equal(out, expected)
    return out


def numbered_rows(height):
    """Row r holds r + 1 throughout, so a column of the output names the chosen rows."""
    return [[(0, r + 1)] for r in range(height)]


# --- selection of rows ------------------------------------------------------------------------

@pytest.mark.parametrize(
    "height, factor, chosen",
    [
        (2, 2.0, [0, 0, 1, 1]),
        (4, 0.5, [1, 3]),          # centres, not the first row of each pair
        (6, 2 / 3, [0, 2, 3, 5]),
        (3, 2 / 3, [0, 2]),
        (10, 0.3, [1, 5, 8]),      # 1.5 * f32(10 / 3) rounds up to exactly 5
        (5, 1.5, [0, 1, 1, 2, 3, 3, 4]),
    ],
)
def test_rows_are_taken_at_output_centres(height, factor, chosen):
    out = assert_matches_reference(numbered_rows(height), height, height, factor)
    assert list(np.rint(out[:, 0] * 255).astype(int) - 1) == chosen


def test_single_precision_centre_falls_short_of_the_next_row():
    # 20.5 * (2 / 41) is just below 1 in single precision, though exactly 1 in real numbers.
    out = assert_matches_reference(numbered_rows(2), 1, 2, 20.5)
    assert out.shape == (41, 20)
    chosen = np.rint(out[:, 0] * 255).astype(int) - 1
    assert list(chosen[19:22]) == [0, 0, 1]


# --- new sizes --------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "width, height, factor, shape",
    [
        (7, 1, 0.3, (0, 2)),         # 7 * 0.3 = 2.1000001
        (10, 10, 0.1, (1, 1)),       # 10 * 0.1 rounds to exactly 1
        (1, 10, 0.5, (5, 0)),
        (3, 4, 0.0, (0, 0)),
        (3, 4, -0.0, (0, 0)),
        (3, 4, -2.0, (0, 0)),
        (3, 4, float("nan"), (0, 0)),
        (3, 4, float("-inf"), (0, 0)),
        (0, 5, 2.0, (10, 0)),
        (5, 0, 2.0, (0, 10)),
        (0, 0, 3.0, (0, 0)),
        (2**32, 0, 1.0, (0, 4294967295)),   # saturated; nothing to hold
        (3, 2, 1e-30, (0, 0)),
    ],
)
def test_new_size(width, height, factor, shape):
    rows = [[(0, 9)]] * height if width else []
    out = resize(rows, width, height, factor)
    assert out.dtype == np.float32
    assert out.shape == shape
    assert np.all(out == f32(9) / f32(255))


# --- unchanged sizes --------------------------------------------------------------------------

@pytest.mark.parametrize(
    "width, height, factor",
    [(13, 7, 1.0), (10, 10, 1.05), (1000, 3, 1.0), (255, 2, 1.0001)],
)
def test_unchanged_size_equals_the_unscaled_mask(width, height, factor):
    rng = np.random.default_rng(width * 31 + height)
    grid = rng.integers(0, 256, (height, width), dtype=np.uint8)
    grid[:, width // 2 :] = 77
    data = record(rows_of(grid))
    out = tovik_mask.reconstruct_mask(data, width, height, scale=(factor,))
    np.testing.assert_array_equal(out, tovik_mask.reconstruct_mask(data, width, height))
    np.testing.assert_array_equal(out, as_floats(grid))


@pytest.fixture(scope="module")
def tall_column():
    """One column of 2^24 + 2 rows, empty but for distinct values around 2^23 and in the last
    rows, where f32(i) + 0.5 no longer tells neighbouring rows apart."""
    height = 2**24 + 2
    marked = [*range(2**23 - 4, 2**23 + 12), *range(height - 5, height)]
    rows = [[]] * height
    grid = np.zeros((height, 1), np.uint8)
    for value, r in enumerate(marked, 1):
        rows[r] = [[0, value]]
        grid[r] = value
    return msgpack.packb([rows]), grid


# Row i of the output must be row i of the source: the selection rule, which takes rows
# 8388610, 8388610, 8388612, ... from 2^23 on, must not run when the sizes stay the same.
def test_unchanged_size_past_2_23_is_a_copy(tall_column):
    data, grid = tall_column
    height = grid.shape[0]
    out = tovik_mask.reconstruct_mask(data, 1, height, scale=(1.0,))
    assert out.shape == (height, 1)
    wrong = np.flatnonzero(out[:, 0] != as_floats(grid)[:, 0])
    assert wrong.size == 0, f"rows {wrong[:8]} differ"
    np.testing.assert_array_equal(out, tovik_mask.reconstruct_mask(data, 1, height))


# --- indices past 2^23 ------------------------------------------------------------------------

def tall_record(height, marked):
    """A mask of `height` rows, empty except row r = marked[r] throughout. Written by hand as
    one array32 of rows, since millions of empty rows are slow to pack one by one."""
    rows = bytearray()
    previous = 0
    for r in sorted(marked):
        rows += b"\x90" * (r - previous) + msgpack.packb([[0, marked[r]]])
        previous = r + 1
    rows += b"\x90" * (height - previous)
    return b"\x91\xdd" + height.to_bytes(4, "big") + bytes(rows)


def test_tall_record_encodes_like_msgpack():
    marked = {1: 7, 2: 9, 5: 100}
    rows = [[[0, marked[r]]] if r in marked else [] for r in range(7)]
    assert msgpack.unpackb(tall_record(7, marked)) == [rows]


@pytest.mark.parametrize(
    "height, factor, new_height, source",
    [
        # f32(16777217) is 16777216: a factor of 1 drops a row, so the general path runs with
        # a row ratio of exactly 1. From 2^23 on, f32(i) + 0.5 rounds to even (an odd row
        # reads the next one), and the last output row reads the last source row.
        (16777217, 1.0, 16777216,
         {8388607: 8388607, 8388608: 8388608, 8388609: 8388610, 8388610: 8388610,
          8388611: 8388612, 16777214: 16777214, 16777215: 16777216}),
        # One row more, ratio 1 - 2^-23: centre 8388609.5 rounds to 8388610, whose product
        # rounds to 8388609 (exact arithmetic gives 8388608.5...); the last centre's product
        # reaches the height itself and is clamped back to the last row.
        (8388611, 1 + 2**-23, 8388612,
         {8388607: 8388606, 8388608: 8388607, 8388609: 8388609, 8388610: 8388609,
          8388611: 8388610}),
    ],
)
def test_indices_past_2_23(height, factor, new_height, source):
    width = 1
    marked = {r: r - 8388599 for r in range(8388600, min(height, 8388621))}
    marked.update({r: 40 + r - height for r in range(height - 3, height)})
    data = tall_record(height, marked)
    out = tovik_mask.reconstruct_mask(data, width, height, scale=(factor,))
    assert out.shape == (new_height, 1)
    grid = np.zeros((height, width), np.uint8)
    for r, v in marked.items():
        grid[r] = v
    np.testing.assert_array_equal(out, as_floats(reference_resize(grid, width, height, factor)))
    for out_row, source_row in source.items():
        assert round(float(out[out_row, 0]) * 255) == marked[source_row], out_row


@pytest.mark.parametrize(
    "width, height, factor, new_width, first_values",
    [
        # Across, too, the width's single-precision value is the new width.
        (16777217, 1, 1.0, 16777216, [1, 2, 3, 4, 5]),
        # The ratio is f32(16777219) / 8388610 = 2 exactly, not 16777219 / 8388610 rounded.
        (16777219, 2, 0.5, 8388610, [2, 4, 6, 8, 10]),
    ],
)
def test_wide_rows(width, height, factor, new_width, first_values):
    # Columns take 16-bit indices, so only the first 65536 can be told apart.
    pattern = [(c, c + 1) for c in range(10)] + [(65535, 200)]
    rows = [[(0, 99)]] * (height - 1) + [pattern]
    out = assert_matches_reference(rows, width, height, factor)
    assert out.shape == (1, new_width)
    assert list(np.rint(out[0, :5] * 255).astype(int)) == first_values


# --- many small resizes against the model -----------------------------------------------------

FACTORS = [1 / 3, 0.5, 1.5, 2.7, 2.0, 0.25, 0.9, 1.1, 3.0, 1.0, 0.7, 5.0, 0.999, 20.5]


def random_grid(rng, width, height):
    grid = np.zeros((height, width), np.uint8)
    for line in grid:
        for column in sorted(rng.sample(range(width), rng.randint(0, width))):
            line[column:] = rng.choice([0, 1, 128, 254, 255, rng.randrange(256)])
    return grid


def test_random_grids_and_factors_match_the_model():
    rng = random.Random(20240611)
    for case in range(400):
        width, height = rng.randint(0, 24), rng.randint(0, 24)
        if case % 10 == 0:
            width = rng.randint(100, 600)
        factor = rng.choice(FACTORS) if case % 2 else rng.uniform(0.05, 4.0)
        grid = random_grid(rng, width, height)
        out = resize(rows_of(grid), width, height, factor)
        expected = as_floats(reference_resize(grid, width, height, factor))
        assert out.shape == expected.shape, (width, height, factor)
        assert np.array_equal(out, expected), (width, height, factor)


def test_rows_in_any_order_are_resized_as_their_cells():
    # Columns that fall back, repeat, and gaps of every length: each output cell is the
    # source cell it selects, whatever road the resize takes (tall outputs expand each row
    # straight into its resized form, flat ones gather from the row's cells).
    rng = random.Random(1218)
    for case in range(300):
        width, height = rng.choice([1, 5, 33, 64, 100, 300]), rng.randint(1, 40)
        factor = rng.choice(FACTORS) if case % 2 else rng.uniform(0.05, 4.0)
        rows = [[(rng.randrange(width), rng.choice([0, 9, 200, 255, 300]))
                 for _ in range(rng.randint(0, 12))] for _ in range(rng.randint(0, height))]
        grid = expand(rows, width, height)
        out = resize(rows, width, height, factor)
        expected = as_floats(reference_resize(grid, width, height, factor))
        assert out.shape == expected.shape and np.array_equal(out, expected), (rows, width, height, factor)


def long_row(width):
    """20 points in the usual encoding: with the rows after it, long enough to be read 64
    bytes at a time where no output row selects it and its points are only checked."""
    return [[c, 100 + c % 100] for c in range(0, width, width // 20)][:20]


@pytest.mark.parametrize("factor", [0.5, 0.25])  # of 4 rows: rows 1 and 3, or row 2 taken
@pytest.mark.parametrize(
    "width, at, column",
    [
        (200, 2, 200),    # a uint 8 column just past the width, in the first 64 bytes
        (200, 2, 255),
        (100, 3, 300),    # a uint 16 column
        (1000, 0, 1000),  # the row's first point
        (200, 17, 200),   # near the row's end, where the points are read one at a time
    ],
)
def test_a_column_outside_a_row_no_output_row_selects_is_an_internal_failure(
        width, at, column, factor):
    row = long_row(width)
    row[at] = [column, 1]
    data = record([row] + [[(1, 2)]] * 3)
    with pytest.raises(BaseException) as caught:
        tovik_mask.reconstruct_mask(data, width, 4, scale=(factor,))
    assert is_internal_failure(caught.value)


def test_bytes_after_the_record_that_look_like_points_are_not_read_with_its_last_row():
    # Row 3 is not taken by a quarter of 4 rows; the bytes after it would be points with
    # columns far outside the width.
    rows = [[(1, 2)], [(3, 4)], [(5, 6)], long_row(200)]
    data = record(rows) + bytes.fromhex("92 cd ff ff 05") * 20
    out = tovik_mask.reconstruct_mask(data, 200, 4, scale=(0.25,))
    expected = as_floats(reference_resize(expand(rows, 200, 4), 200, 4, 0.25))
    np.testing.assert_array_equal(out, expected)


# --- failures ---------------------------------------------------------------------------------

def internal_failure(width, height, factor):
    with pytest.raises(BaseException) as caught:
        tovik_mask.reconstruct_mask(EMPTY_MODEL, width, height, scale=(factor,))
    assert type(caught.value).__name__ == "InternalFailure"
    assert not isinstance(caught.value, Exception)
    return str(caught.value)


# The grids below are gigabytes of zeros from calloc and are never touched, so they cost no
# memory; the resampler's working image is W x H' samples of 16 bytes.
@pytest.mark.parametrize(
    "width, height, factor, message",
    [
        # W x H' = 2^62: the working image's length in floats overflows 64 bits.
        (2**31, 1, 2.0**31, "working buffer length overflows"),
        # That check comes first although the resized grid is oversized too.
        (2**31, 1, 2.0**31 + 256, "working buffer length overflows"),
        # W x H' from 2^59 to just below 2^62: 2^63 bytes or more.
        (2**31, 1, 2.0**28, "capacity overflow"),
        (2**31, 1, 2.0**31 - 128, "capacity overflow"),
        # No working image when the source view is empty (W = 0), but W' x H' >= 2^63.
        (2**32, 1, 2.0**31 + 256, "capacity overflow"),
    ],
)
def test_oversized_resizes_are_internal_failures(width, height, factor, message):
    assert internal_failure(width, height, factor) == message
