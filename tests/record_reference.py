"""A plainly written reference of the smallest record of a mask, for tests: the runs are
found cell by cell in Python and packed by the msgpack package, which always picks the
shortest form of every number and array header."""

import msgpack  # type: ignore[import-untyped]
import numpy as np

from mask_reference import as_floats  # noqa: F401  (the one reference of v / 255)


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
