"""A plain Python and NumPy reconstruction of a mask, the peer the module is measured against.

Written from the rules of the record, not from the module: msgpack.unpackb, then the runs of
every row expanded with NumPy into a byte grid, then optional nearest-neighbour selection in
single precision, then value / 255 as float32. Sizes are taken to be below 2^32.
"""

from __future__ import annotations

import math

import msgpack
import numpy as np

F32 = np.float32
QUOTIENTS = np.arange(256, dtype=F32) / F32(255)


def decode_rows(record: bytes) -> list:
    """The list of rows, each a list of [column, value] pairs."""
    top = msgpack.unpackb(record, strict_map_key=False)
    if isinstance(top, dict):
        return top["data"] if "data" in top else top[0]
    (rows,) = top
    return rows


def expand_row_by_rule(line: np.ndarray, points: list) -> None:
    """The general rule, point by point, for rows whose columns do not strictly rise."""
    cursor, held = 0, 0
    for column, value in points:
        if column >= line.size:
            raise ValueError("column outside the mask")
        line[cursor:column] = held
        held = value & 0xFF
        line[column] = held
        cursor = column + 1
    line[cursor:] = held


def fill_grid(rows: list, width: int, height: int) -> np.ndarray:
    """The byte grid: each value holds from its column to the next change point, 0 before the
    first, the last to the end of the row; rows the record does not reach are 0."""
    grid = np.zeros((height, width), dtype=np.uint8)
    if len(rows) > height and (width > 0 or any(rows[height:])):
        raise ValueError("row outside the mask")
    counts = np.fromiter((len(r) for r in rows), dtype=np.int64, count=len(rows))
    if counts.sum() == 0:
        return grid
    points = np.array([p for r in rows for p in r], dtype=np.int64).reshape(-1, 2)
    columns, values = points[:, 0], (points[:, 1] & 0xFF).astype(np.uint8)
    if columns.max() >= width:
        raise ValueError("column outside the mask")
    row_of = np.repeat(np.arange(len(rows)), counts)
    rising = np.ones(len(rows), dtype=bool)
    same_row = row_of[1:] == row_of[:-1]
    rising[row_of[1:][same_row & (columns[1:] <= columns[:-1])]] = False

    # One run per point, from its column to the next point of its row or the row's end.
    flat_start = row_of * width + columns
    run_end = np.where(np.append(same_row, False), np.append(flat_start[1:], 0),
                       (row_of + 1) * width)
    keep = rising[row_of]
    flat = grid.reshape(-1)
    starts, ends = flat_start[keep], run_end[keep]
    lengths = ends - starts
    # Every cell of every run: run k covers starts[k] .. starts[k] + lengths[k] - 1.
    covered = np.repeat(starts - np.cumsum(np.append(0, lengths[:-1])), lengths)
    covered += np.arange(covered.size)
    flat[covered] = np.repeat(values[keep], lengths)

    for i in np.flatnonzero(~rising & (counts > 0)):
        expand_row_by_rule(grid[i], rows[i])
    return grid


def scaled_size(count: int, factor: float) -> int:
    product = F32(count) * F32(factor)
    if math.isnan(product) or product < 0:
        return 0
    if product > F32(4294967040.0):
        return 4294967295
    return int(product)


def select(n_out: int, n: int) -> np.ndarray:
    """Source index of each output index: floor((f32(i) + 0.5) * (f32(n) / f32(n_out))),
    clamped to 0 .. n - 1, every operation in single precision."""
    centres = np.arange(n_out, dtype=np.int64).astype(F32) + F32(0.5)
    t = centres * (F32(n) / F32(n_out))
    return np.clip(np.floor(t).astype(np.int64), 0, n - 1)


def rescale_grid(grid: np.ndarray, factor: float) -> np.ndarray:
    height, width = grid.shape
    new_width, new_height = scaled_size(width, factor), scaled_size(height, factor)
    if width == 0 or height == 0:
        return np.zeros((new_height, new_width), dtype=np.uint8)
    if (new_width, new_height) == (width, height):
        return grid.copy()
    if new_width == 0 or new_height == 0:
        return np.zeros((new_height, new_width), dtype=np.uint8)
    return grid[np.ix_(select(new_height, height), select(new_width, width))]


def reconstruct_mask(record: bytes, width: int, height: int, scale=None) -> np.ndarray:
    grid = fill_grid(decode_rows(record), width, height)
    if scale is not None:
        (factor,) = scale
        grid = rescale_grid(grid, factor)
    return QUOTIENTS[grid]
