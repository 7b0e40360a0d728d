"""A plainly written reference of how rows of change points become a mask, for tests."""

import numpy as np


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
