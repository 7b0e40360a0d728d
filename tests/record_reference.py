"""A plainly written reference of the smallest record of a mask, for tests: the runs are
found cell by cell in Python and packed by the msgpack package, which always picks the
shortest form of every number and array header."""

import msgpack  # type: ignore[import-untyped]
import numpy as np


def change_points(mask: np.ndarray) -> list[list[list[int]]]:
    """Each row's [column, value] where the value differs from the one before (0 before the
    first column); rows after the last one with a change point are dropped."""
    rows = []
    for row in np.asarray(mask).tolist():
        points, before = [], 0
        for column, value in enumerate(row):
            if value != before:
                points.append([column, value])
                before = value
        rows.append(points)
    while rows and not rows[-1]:
        rows.pop()
    return rows


def reference_record(mask: np.ndarray) -> bytes:
    return msgpack.packb([change_points(mask)])


def as_floats(levels: np.ndarray) -> np.ndarray:
    """v / 255 in single precision, as reconstruct_mask returns it."""
    return np.asarray(levels).astype(np.float32) / np.float32(255)
