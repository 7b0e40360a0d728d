"""What unpredictable rows cost: the sweep's masks of 16 change points a row (256 to 2048
wide) beside the same masks with each row's points evenly spaced, every call timed beside
numpy.full of its shape. An evenly spaced row keeps its values; its points move to one column
in each stretch of width / 16, at the same place in every stretch, so that every run but the
first and last has the same length and the columns change encoding (fixint, uint 8, uint 16)
at the same point of every row. What the random rows take more is what the branches on run
lengths and column encodings cost, mispredicted where rows differ.

Run alone: python benchmarks/spacing.py [--quick]
"""

from __future__ import annotations

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import peers  # noqa: E402
import records  # noqa: E402
import sweep  # noqa: E402
from calls import full_call, module_call  # noqa: E402
from checks import Checks, run_alone  # noqa: E402
from table import format_seconds  # noqa: E402
from timing import side_by_side  # noqa: E402

CASES = [case for case in sweep.SWEEP if case.points == 16 and case.size <= 2048]


def evenly_spaced(case: sweep.SweepCase, quick: bool = False) -> records.Record:
    """The case's mask (the same values, row by row) with its points evenly spaced."""
    seed = sweep.seed_of(case)
    rows = records.random_rows_array(np.random.default_rng(seed), case.size, case.size,
                                     case.points, quick)
    stretch = case.size // case.points
    offsets = np.random.default_rng(seed + 1).integers(0, stretch, size=(case.size, 1))
    rows[:, :, 0] = np.arange(case.points) * stretch + offsets
    return records.Record(f"{case.size}^2 {case.points} a row, even",
                          records.pack_rows(rows), case.size, case.size, case.points)


def run(quick: bool = False, checks: Checks | None = None) -> list[str]:
    repetitions = sweep.repetitions_for(quick)
    checks = checks if checks is not None else Checks()
    lines = [f"{'spacing: 16 a row':<20} {'random':>10} {'ratio':>7}  {'even':>10} {'ratio':>7}"
             f"  {'even / random':>13}"]
    for case in CASES:
        random_record, even_record = sweep.record_of(case, quick), evenly_spaced(case, quick)
        even_call = module_call(even_record)
        checks.compare(f"spacing {even_record.name} against the python+numpy peer",
                       even_call.run(),
                       peers.reconstruct_mask(even_record.data, case.size, case.size, None))
        random_time, even_time, full = side_by_side(
            [module_call(random_record).run, even_call.run, full_call(case.size, case.size).run],
            repetitions, sweep.loops_for(case.size, quick))
        lines.append(f"{f'{case.size}^2':<20} {format_seconds(random_time):>10} "
                     f"{random_time / full:>7.3f}  {format_seconds(even_time):>10} "
                     f"{even_time / full:>7.3f}  {even_time / random_time:>13.3f}")
    return lines


if __name__ == "__main__":
    run_alone(run, __doc__)
