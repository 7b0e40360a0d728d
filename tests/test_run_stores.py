"""A row's runs are written in whole stores whose size the row's density picks (its declared
points against its width): 16 cells a run in dense rows, 32 in middling ones, whole blocks of
64 in the sparsest. A run longer than its row's stores must still be written whole: here rows
of every density hold one run of each length around the vectors' and the stores' sizes, with
every row writer the processor runs, against the plain reference, and resized, against the
baseline's."""

import msgpack
import pytest

from mask_reference import as_floats, expand
from test_vector_fills import OUTCOMES, RESIZED_OUTCOMES, RUNNABLE, WRITERS

POINTS = 256
# Cells a point on average, from the densest rows to the sparsest.
AVERAGES = (1, 2, 4, 8, 16, 32, 64)
LONG_RUNS = (3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 129, 200)


def dense_row(width: int, long_run: int, tail: str) -> list[list[int]]:
    """POINTS points in `width` columns: runs of 1 cell, then one `long_run` cells long, then
    either (`tail` "same") the rest of the points all at one column, whose runs are empty, or
    ("rising") runs of 1 cell again; the last runs to the row's end."""
    first = list(range(16))
    after = long_run + 15
    rest = POINTS - len(first)
    columns = first + ([after] * rest if tail == "same" else list(range(after, after + rest)))
    assert columns[-1] < width
    return [[c, (k * 37 + 1) % 255 + 1] for k, c in enumerate(columns)]


def rows_for(width: int, long_run: int) -> list:
    """A dense row and an empty one (the stores spill into it), then a dense row again where
    its rising variant fits the width."""
    rows = [dense_row(width, long_run, "same"), []]
    if long_run + 15 + POINTS - 16 < width:
        rows.append(dense_row(width, long_run, "rising"))
    return rows


def cases() -> list[tuple[bytes, int, int, list]]:
    found = []
    for average in AVERAGES:
        width = POINTS * average
        for long_run in LONG_RUNS:
            if long_run + 15 >= width:
                continue
            rows = rows_for(width, long_run)
            found.append((msgpack.packb([rows]), width, len(rows), rows))
    return found


CASES = cases()
# Outputs of 8 MiB or more take a kernel whose runs longer than a block (64 cells) also
# prefetch each line they cover: rows with such runs, at the top of a grid of floats that large.
LARGE_OUTPUT = 8 << 20
TALL = [(msgpack.packb([rows]), width, -(-LARGE_OUTPUT // (4 * width)), rows)
        for width in (1024, 16384) for long_run in (65, 129, 200)
        for rows in [rows_for(width, long_run)]]


def outcomes(script: str, writer: str, writer_outcomes, cases=CASES) -> list:
    return writer_outcomes(script, [case[:3] for case in cases], writer, check_writer=True)


@pytest.mark.parametrize("writer", WRITERS)
def test_runs_longer_than_their_rows_stores_are_written_whole(writer, writer_outcomes):
    if writer not in RUNNABLE:
        pytest.skip(f"this processor does not run the {writer} kernels")
    got = outcomes(OUTCOMES, writer, writer_outcomes)
    assert len(got) == len(CASES)
    for (_, width, height, rows), outcome in zip(CASES, got):
        assert outcome == ("array", as_floats(expand(rows, width, height)).tobytes()), width


@pytest.mark.parametrize("writer", WRITERS)
def test_long_runs_of_large_outputs_are_written_whole(writer, writer_outcomes):
    if writer not in RUNNABLE:
        pytest.skip(f"this processor does not run the {writer} kernels")
    got = outcomes(OUTCOMES, writer, writer_outcomes, TALL)
    assert len(got) == len(TALL) == 6
    for (_, width, height, rows), outcome in zip(TALL, got):
        assert outcome == ("array", as_floats(expand(rows, width, height)).tobytes()), width


@pytest.mark.parametrize("writer", [w for w in WRITERS if w != "baseline"])
def test_resized_runs_end_as_with_the_baseline(writer, writer_outcomes):
    # Resizing is checked against the reference elsewhere with the kernels in use; each other
    # kernel must end exactly as the baseline does.
    if writer not in RUNNABLE:
        pytest.skip(f"this processor does not run the {writer} kernels")
    expected = outcomes(RESIZED_OUTCOMES, "baseline", writer_outcomes)
    got = outcomes(RESIZED_OUTCOMES, writer, writer_outcomes)
    assert len(got) == len(expected) == 3 * len(CASES)
    for k, (outcome, wanted) in enumerate(zip(got, expected)):
        assert outcome[0] == "array", outcome
        assert outcome == wanted, (CASES[k // 3][1], (2.0, 0.5, 0.3)[k % 3])
