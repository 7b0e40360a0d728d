"""The benchmark's inputs: masks with random change points, in the record's MessagePack form.

Every record is built from a fixed seed, so each run measures the same bytes. The rows are
drawn one at a time, as they always were (so the bytes stay those of earlier runs), but packed
by `pack_rows`, which writes with NumPy what msgpack.packb writes for the same lists, byte for
byte, without building the lists, which is what takes the time for large records.
"""

from __future__ import annotations

from dataclasses import dataclass

import msgpack
import numpy as np

SEED = 20240611


@dataclass(frozen=True)
class Record:
    name: str
    data: bytes
    width: int
    height: int
    points_per_row: int


def random_rows_array(rng: np.random.Generator, width: int, height: int, points: int,
                      quick: bool = False) -> np.ndarray:
    """`height` rows of `points` change points at distinct rising columns, random values:
    an int64 array of shape (height, points, 2) holding (column, value) pairs.

    The columns of each row are a uniform choice drawn row by row. With `quick`, they are
    drawn for all rows at once by a faster rule (sorted draws with repeats, spread apart by
    their rank), which gives other records with runs of much the same lengths: what a quick
    run measures is not comparable with a full run anyway."""
    rows = np.empty((height, points, 2), dtype=np.int64)
    if quick:
        draws = rng.integers(0, width - points + 1, size=(height, points))
        rows[:, :, 0] = np.sort(draws, axis=1) + np.arange(points)
    else:
        for i in range(height):
            rows[i, :, 0] = np.sort(rng.choice(width, size=points, replace=False))
    rows[:, :, 1] = rng.integers(0, 256, size=(height, points))
    return rows


def random_rows(rng: np.random.Generator, width: int, height: int, points: int) -> list:
    """The rows of `random_rows_array` as lists of [column, value] lists."""
    return random_rows_array(rng, width, height, points).tolist()


def _array_header(count: int) -> bytes:
    if count < 16:
        return bytes([0x90 | count])
    if count < 1 << 16:
        return b"\xdc" + count.to_bytes(2, "big")
    return b"\xdd" + count.to_bytes(4, "big")


def _uint_lengths(values: np.ndarray) -> np.ndarray:
    """The length of each value's shortest MessagePack form: fixint 1, uint 8 2, uint 16 3 and
    uint 32 5 bytes."""
    return 1 + (values >= 0x80) + (values >= 0x100) + 2 * (values >= 0x10000).astype(np.int64)


def pack_rows(rows: np.ndarray) -> bytes:
    """The record [rows] for an integer array of shape (rows, points, 2) of (column, value)
    pairs, each below 2^32: the bytes msgpack.packb([rows.tolist()]) gives."""
    height, points, _ = rows.shape
    rows = rows.astype(np.int64)
    if np.any(rows < 0) or np.any(rows >= 1 << 32):
        raise ValueError("pack_rows: every column and value must lie in 0 .. 2^32 - 1")
    if rows.size < 1 << 13:  # for a few pairs, building the lists is quicker
        return msgpack.packb([rows.tolist()])
    row_header = np.frombuffer(_array_header(points), dtype=np.uint8)
    # Every row is its header, then for each pair the two-element array marker 0x92 and the
    # two numbers: a token of one to five bytes each, written at its offset.
    values = rows.reshape(height, 2 * points)
    lengths = np.empty((height, 1 + 3 * points), dtype=np.int64)
    lengths[:, 0] = len(row_header)
    lengths[:, 1::3] = 1
    lengths[:, 2::3] = _uint_lengths(values[:, 0::2])
    lengths[:, 3::3] = _uint_lengths(values[:, 1::2])
    starts = (np.cumsum(lengths) - lengths.reshape(-1)).reshape(lengths.shape)
    out = np.empty(int(lengths.sum()), dtype=np.uint8)
    for k, byte in enumerate(row_header):
        out[starts[:, 0] + k] = byte
    out[starts[:, 1::3]] = 0x92
    number_starts = np.empty((height, 2 * points), dtype=np.int64)
    number_starts[:, 0::2], number_starts[:, 1::2] = starts[:, 2::3], starts[:, 3::3]
    write_numbers(out, number_starts.reshape(-1), values.reshape(-1))
    return b"\x91" + _array_header(height) + out.tobytes()


def write_numbers(out: np.ndarray, starts: np.ndarray, values: np.ndarray) -> None:
    """Each value in its shortest MessagePack form at its start in `out`: a fixint is its own
    byte; otherwise a marker (0xcc, 0xcd, 0xce by size) and the value's bytes, big-endian,
    written from the last byte back, one pass per byte position."""
    lengths = _uint_lengths(values)
    out[starts] = np.where(values < 0x80, values,
                           0xCC + (values >= 0x100) + (values >= 0x10000))
    ends = starts + lengths
    for position, least_length in enumerate((2, 3, 5, 5)):
        chosen = lengths >= least_length
        out[ends[chosen] - 1 - position] = (values[chosen] >> (8 * position)) & 0xFF


def change_point_record(name: str, width: int, height: int, points: int, seed: int,
                        quick: bool = False) -> Record:
    rows = random_rows_array(np.random.default_rng(seed), width, height, points, quick)
    return Record(name, pack_rows(rows), width, height, points)


def empty_record(name: str, width: int, height: int) -> Record:
    return Record(name, msgpack.packb([[]]), width, height, 0)


def decode_only(record: Record) -> bytes:
    """The record in map form with a second, ignored key whose value is the never-used byte
    0xc1: the module decodes all of `data`, expanding it as it goes, then refuses the record,
    so a call costs the whole call but the hand-off (plus raising ValueError)."""
    assert record.data[0] == 0x91, "records are packed as a one-element fixarray"
    return b"\x82\xa4data" + record.data[1:] + b"\xa1x\xc1"


# The main table's masks. A quick run's are a quarter of the side, with the same run lengths
# (16 columns on average), so that the plain peer's checks and timings take a moment.

def dense(quick: bool = False) -> Record:
    side, points = (1024, 64) if quick else (4096, 256)
    return change_point_record("dense", side, side, points, SEED, quick)


def empty(quick: bool = False) -> Record:
    side = 2048 if quick else 8192
    return empty_record("empty", side, side)


def small(quick: bool = False) -> Record:
    return change_point_record("small", 64, 64, 8, SEED + 1, quick)


def upscale_source(quick: bool = False) -> Record:
    # The same run length as the dense mask, at half the size.
    side, points = (512, 32) if quick else (2048, 128)
    return change_point_record("upscale source", side, side, points, SEED + 2, quick)
