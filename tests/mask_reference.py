"""A plainly written reference of how rows of change points become a mask, for tests."""

import numpy as np

f32 = np.float32


class OutOfBounds(Exception):
    """The reference's form of the module's index failure."""


def expand(rows, width, height):
    """The uint8 grid that `rows` (lists of (column, value)) describe, following the rule
    cell by cell: a gap before a change point copies the cell just before the gap (column 0
    when the gap starts the row), the point writes its own cell, and the last value runs to
    the end of the row."""
    grid = np.zeros((height, width), np.uint8)
    for i, row in enumerate(rows):
        if not row:
            if width and i >= height:
                raise OutOfBounds
            continue
        if i >= height:
            raise OutOfBounds
        cursor = 0
        for column, value in row:
            if cursor < column:
                source = cursor - 1 if cursor else 0
                for j in range(cursor, column):
                    if j >= width or source >= width:
                        raise OutOfBounds
                    grid[i, j] = grid[i, source]
            if column >= width:
                raise OutOfBounds
            grid[i, column] = value % 256
            cursor = column + 1
        for j in range(cursor, width):
            grid[i, j] = row[-1][1] % 256
    return grid


def as_floats(grid):
    """value / 255 in single precision, as reconstruct_mask returns it."""
    return np.asarray(grid).astype(np.float32) / np.float32(255)


# Resizing by a factor: nearest-neighbour selection, each step rounded to single precision.

def scaled_size(count, factor):
    # Counts used here stay below 2^53, so float(count) is exact and f32 rounds only once.
    with np.errstate(all="ignore"):
        product = f32(float(count)) * f32(factor)
    if np.isnan(product) or product < 0:
        return 0
    if product > f32(4294967040.0):
        return 4294967295
    return int(product)


def selection(n_out, n):
    if n_out == 0:
        return np.zeros(0, np.int64)
    ratio = f32(n) / f32(n_out)
    centre = np.arange(n_out, dtype=np.uint32).astype(np.float32) + f32(0.5)
    t = centre * ratio
    assert t.dtype == np.float32
    return np.clip(np.floor(t).astype(np.int64), 0, n - 1)


def reference_resize(grid, width, height, factor):
    """The resized byte grid; `grid` is the height x width unscaled mask."""
    new_width, new_height = scaled_size(width, factor), scaled_size(height, factor)
    w, h = width % 2**32, height % 2**32
    if w == 0 or h == 0:
        return np.zeros((new_height, new_width), np.uint8)
    view = grid.reshape(-1)[: w * h].reshape(h, w)
    if (new_width, new_height) == (w, h):
        return view.copy()
    return view[np.ix_(selection(new_height, h), selection(new_width, w))]
