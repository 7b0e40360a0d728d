"""Outputs the C library's heap serves again (128 KiB to 32 MiB) may be taken as they are,
holding what an earlier array left, when the record's first rows say that it writes every
row. Whatever the first rows say, every cell the record does not write must read zero: rows
that thin out after the first, unreached rows, rows of another encoding, counts that lie;
resized too, where output rows that select such rows must read zero."""

import msgpack
import numpy as np
import pytest

from conftest import is_internal_failure
from mask_reference import as_floats, expand, reference_resize

WIDTH, HEIGHT = 256, 256  # 256 KiB of float32: served by the heap


def full_row(seed: int, points: int = 60) -> list:
    rng = np.random.default_rng(seed)
    columns = np.sort(rng.choice(WIDTH, size=points, replace=False))
    return [[int(c), int(v)] for c, v in zip(columns, rng.integers(1, 256, points))]


def dense_rows(count: int) -> list:
    return [full_row(i) for i in range(count)]


def leave_garbage_behind(width: int, height: int) -> None:
    """Makes and frees arrays of the shape, all 1.0, whose blocks the next call may get."""
    import tovik_mask

    white = msgpack.packb([[[[0, 255]]] * height])
    for _ in range(3):
        tovik_mask.reconstruct_mask(white, width, height)


def hand_packed(rows: list, head: bytes) -> bytes:
    """The array form with `data`'s head written by hand: each row packed by msgpack."""
    return b"\x91" + head + b"".join(msgpack.packb(row) for row in rows)


def wide_values(row: list) -> bytes:
    """A row packed by hand with every value as a uint 16."""
    return b"\xdc" + len(row).to_bytes(2, "big") + b"".join(
        b"\x92" + msgpack.packb(c) + b"\xcd" + v.to_bytes(2, "big") for c, v in row)


THINNING = dense_rows(4) + [[] for _ in range(HEIGHT - 4)]
SHORT = dense_rows(HEIGHT - HEIGHT // 16)
CASES = {
    # The first rows are full, the rest listed but empty.
    "thins out after the first rows": msgpack.packb([THINNING]),
    # Full rows, but only 15/16 of them listed: the rest are not reached.
    "rows stop short of the height": msgpack.packb([SHORT]),
    "one row fewer than that": msgpack.packb([SHORT[:-1]]),
    "map form, only key data": msgpack.packb({"data": THINNING}),
    "data's head an array 32": hand_packed(THINNING, b"\xdd" + HEIGHT.to_bytes(4, "big")),
    # Empty rows between full ones, past the rows looked at first.
    "empty rows among full ones": msgpack.packb(
        [[row if i % 7 else [] for i, row in enumerate(dense_rows(HEIGHT))]]),
    # The first row's values come as uint 16s, the rest thin out.
    "first row in another encoding": hand_packed(
        THINNING[1:], b"\xdc" + HEIGHT.to_bytes(2, "big") + wide_values(THINNING[0])),
    # The first rows are full; bytes after the record make the input look long enough.
    "short record, long trailing bytes": msgpack.packb([dense_rows(1) + [[]] * (HEIGHT - 1)])
    + b"\x00" * (4 * HEIGHT),
}


# Resized outputs are written in several ways: rows expanded straight into the output and
# copied (0.5, 2.0, 0.75), rows expanded into a line of their own when narrower than a block
# (0.2), and rows gathered from a line of bytes when the output is short (0.05).
SCALES = [None, 0.5, 2.0, 0.75, 0.2, 0.05]


@pytest.mark.parametrize("scale", SCALES)
@pytest.mark.parametrize("name", CASES)
def test_cells_the_record_does_not_write_read_zero_in_a_reused_output(name, scale):
    import tovik_mask

    record = CASES[name]
    unpacker = msgpack.Unpacker()
    unpacker.feed(record)
    rows = next(unpacker)  # bytes after the record are not read
    rows = rows["data"] if isinstance(rows, dict) else rows[0]
    grid = expand(rows, WIDTH, HEIGHT)
    if scale is not None:
        grid = reference_resize(grid, WIDTH, HEIGHT, scale)
    expected = as_floats(grid)
    leave_garbage_behind(*expected.shape[::-1])
    got = tovik_mask.reconstruct_mask(record, WIDTH, HEIGHT,
                                      scale=None if scale is None else (scale,))
    assert got.shape == expected.shape and got.tobytes() == expected.tobytes()


@pytest.mark.parametrize("width, height", [(256, 256), (1024, 1024), (1024, 2048), (2048, 4095)])
def test_a_row_count_that_lies_is_refused_and_the_next_output_is_whole(width, height):
    # `data` declares every row but the bytes end after the first ones: refused; the call
    # after it, on a record that thins out, still reads zero where it writes nothing.
    import tovik_mask

    first = [[[c, 200] for c in range(0, width, 8)] for _ in range(4)]
    lying = b"\x91\xdc" + height.to_bytes(2, "big") + b"".join(msgpack.packb(r) for r in first)
    leave_garbage_behind(width, height)
    with pytest.raises(ValueError, match="Failed to deserialize CompactMaskModel"):
        tovik_mask.reconstruct_mask(lying, width, height)
    thinning = msgpack.packb([first + [[]] * (height - 4)])
    got = tovik_mask.reconstruct_mask(thinning, width, height)
    assert np.count_nonzero(got[4:]) == 0
    assert got[:4].tobytes() == as_floats(expand(first, width, 4)).tobytes()


def test_a_full_looking_record_with_a_row_past_the_height_is_the_index_failure():
    import tovik_mask

    record = msgpack.packb([dense_rows(HEIGHT) + [[[0, 1]]]])
    leave_garbage_behind(WIDTH, HEIGHT)
    with pytest.raises(BaseException) as caught:
        tovik_mask.reconstruct_mask(record, WIDTH, HEIGHT)
    assert is_internal_failure(caught.value) and str(caught.value) == "index out of bounds"
