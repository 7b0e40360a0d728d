"""Rows of change points expanded into the mask."""

import random
import struct

import msgpack
import numpy as np
import pytest

from conftest import is_internal_failure
from mask_reference import OutOfBounds, as_floats, expand
from tovik_mask import reconstruct_mask


def record(rows):
    return msgpack.packb([rows])


def levels(mask):
    """The 8-bit values behind a float mask (exact, since every value is v / 255)."""
    return np.rint(mask * 255).astype(np.uint8)


@pytest.mark.parametrize(
    "width, points, expected",
    [
        (8, [(5, 7), (2, 9)], [0, 0, 9, 9, 9, 9, 9, 9]),
        (6, [(3, 4), (3, 6)], [0, 0, 0, 6, 6, 6]),
        (5, [(0, 5)], [5, 5, 5, 5, 5]),
        (5, [(4, 1)], [0, 0, 0, 0, 1]),
        (10, [(2, 3), (6, 0)], [0, 0, 3, 3, 3, 3, 0, 0, 0, 0]),
        (4, [(1, 300)], [0, 44, 44, 44]),
        (4, [(0, 256), (2, 65535)], [0, 0, 255, 255]),
        (6, [(4, 9), (1, 2), (2, 3)], [0, 2, 3, 3, 3, 3]),
        (3, [(2, 1)], [0, 0, 1]),
        (7, [(1, 10), (1, 20), (0, 30)], [30, 30, 30, 30, 30, 30, 30]),
    ],
)
def test_row_expansion(width, points, expected):
    mask = reconstruct_mask(record([[list(p) for p in points]]), width, 1)
    assert levels(mask).tolist() == [expected]
    assert mask.tobytes() == as_floats(np.array([expected], np.uint8)).tobytes()


def test_rows_follow_their_stored_order_and_the_rest_stay_zero():
    rows = [[[1, 10]], [], [[0, 20], [2, 30]]]
    mask = reconstruct_mask(record(rows), 4, 5)
    assert levels(mask).tolist() == [
        [0, 10, 10, 10], [0, 0, 0, 0], [20, 20, 30, 30], [0, 0, 0, 0], [0, 0, 0, 0],
    ]


def test_a_model_without_rows_gives_zeros():
    mask = reconstruct_mask(record([]), 3, 2)
    assert mask.shape == (2, 3) and not mask.any()


@pytest.mark.parametrize(
    "rows, width, height",
    [
        ([[[3, 1]]], 3, 1),                  # column equal to the width
        ([[[1, 1], [5, 2]]], 4, 1),          # a column beyond a gap
        ([[[0, 1]], [[0, 1]]], 2, 1),        # more rows than the height
        ([[], []], 2, 1),                    # a surplus empty row while width > 0
        ([[]], 2, 0),                        # height 0 takes no row at all
        ([[[0, 1]]], 0, 1),                  # width 0 takes no change point
    ],
)
def test_points_outside_the_grid_are_internal_failures(rows, width, height):
    with pytest.raises(BaseException) as caught:
        reconstruct_mask(record(rows), width, height)
    assert is_internal_failure(caught.value)
    assert str(caught.value) == "index out of bounds"
    with pytest.raises(OutOfBounds):
        expand(rows, width, height)


def test_width_zero_accepts_surplus_empty_rows():
    mask = reconstruct_mask(record([[], [], []]), 0, 1)
    assert mask.shape == (1, 0)


def test_a_point_at_the_last_column_leaves_no_final_run():
    mask = reconstruct_mask(record([[[0, 1], [4, 2]]]), 5, 1)
    assert levels(mask).tolist() == [[1, 1, 1, 1, 2]]


@pytest.mark.parametrize("width, height", [(2**63, 0), (0, 2**63), (2**32, 2**31), (2**64 - 1, 2)])
def test_a_shape_too_large_fails_even_without_cells(width, height):
    with pytest.raises(BaseException) as caught:
        reconstruct_mask(record([]), width, height)
    assert is_internal_failure(caught.value)
    assert "shape" in str(caught.value) and "too large" in str(caught.value)


@pytest.mark.parametrize("max_width, max_points", [(12, 5), (300, 40)])
def test_random_rows_match_the_reference(max_width, max_points):
    # Wide rows too, where gaps of every length up to and past the block fills occur,
    # with columns in any order.
    rng = random.Random(1234 + max_width)
    for _ in range(300):
        width, height = rng.randint(0, max_width), rng.randint(0, 6)
        rows = [
            [[rng.randint(0, max(width - 1, 0)), rng.choice([0, 1, 51, 255, 256, 300, 65535])]
             for _ in range(rng.randint(0, max_points))]
            for _ in range(rng.randint(0, height + 1))
        ]
        try:
            expected = expand(rows, width, height)
        except OutOfBounds:
            with pytest.raises(BaseException) as caught:
                reconstruct_mask(record(rows), width, height)
            assert is_internal_failure(caught.value)
            continue
        mask = reconstruct_mask(record(rows), width, height)
        assert mask.tobytes() == as_floats(expected).tobytes(), (rows, width, height)


def test_every_level_is_the_exact_single_precision_quotient():
    rows = [[[v, v]] for v in range(256)]
    mask = reconstruct_mask(record(rows), 256, 256)
    diagonal = mask[np.arange(256), np.arange(256)]
    assert diagonal.tobytes() == (np.arange(256, dtype=np.float32) / np.float32(255)).tobytes()
    assert struct.unpack("<I", mask[51, 51].tobytes())[0] == 0x3E4CCCCD
