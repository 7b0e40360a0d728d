"""The size and density sweep: unscaled calls from 256x256 to 8192x8192 and from 16 to 1024
change points a row, each timed beside numpy.full of the same float32 shape, with the time per
change point. Repeated calls free each output before the next, so the outputs the C
library's heap keeps (up to 32 MiB) are served again, as they are to a caller that decodes
one mask after another. Beside them, the reading alone: the same record resized to 1x1, so
that every row is read and its columns checked but (nearly) nothing is written. Then a few
resized calls, each beside numpy.full of its output's shape.

Run alone: python benchmarks/sweep.py [--quick]
"""

from __future__ import annotations

import os
from dataclasses import dataclass

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import peers  # noqa: E402
import records  # noqa: E402
from calls import full_call, module_call  # noqa: E402
from checks import Checks, run_alone  # noqa: E402
from table import Target, format_seconds  # noqa: E402
from timing import side_by_side  # noqa: E402


@dataclass(frozen=True)
class SweepCase:
    size: int  # a square mask
    points: int  # change points a row
    target: Target | None  # the call against numpy.full of the same shape


SWEEP = [
    SweepCase(256, 16, Target(2.0)),
    SweepCase(512, 16, Target(1.5)),
    SweepCase(1024, 16, Target(1.3)),
    SweepCase(2048, 16, Target(1.3)),
    SweepCase(2048, 256, Target(2.0)),
    SweepCase(2048, 1024, Target(4.0)),
    SweepCase(4096, 16, Target(1.0)),
    SweepCase(8192, 16, Target(1.0)),
]


@dataclass(frozen=True)
class ResizedCase:
    size: int  # a square source mask
    points: int  # change points a row
    scale: float


# Resized calls whose outputs the heap serves again (128 KiB to 32 MiB), each beside
# numpy.full of the output's shape: shrinking and enlarging, straight into the output rows.
RESIZED = [
    ResizedCase(4096, 256, 0.5),
    ResizedCase(2048, 64, 0.5),
    ResizedCase(1024, 64, 0.75),
    ResizedCase(1024, 64, 2.0),
    ResizedCase(512, 32, 2.0),
]


def seed_of(case: SweepCase | ResizedCase) -> int:
    """The seed of the case's random rows."""
    return records.SEED + 100 + case.size + case.points


def record_of(case: SweepCase | ResizedCase, quick: bool = False) -> records.Record:
    return records.change_point_record(f"{case.size}^2 {case.points} a row", case.size,
                                       case.size, case.points, seed_of(case), quick)


def peer_checks(case: SweepCase | ResizedCase, quick: bool) -> bool:
    """Whether the case is checked against the plain peer: up to 2048^2 (beyond, the peer
    takes a second or more), and in a quick run only where it has 2^16 points or fewer."""
    return case.size <= 2048 and (not quick or case.size * case.points <= 1 << 16)


def loops_for(size: int, quick: bool) -> int:
    """Calls per timed sample, so that a sample lasts a millisecond or more."""
    loops = max(1, (1024 * 1024) // (size * size) * 4)
    return max(1, loops // 10) if quick else loops


def repetitions_for(quick: bool) -> int:
    return 1 if quick else 21


def run(quick: bool = False, checks: Checks | None = None) -> list[str]:
    repetitions = repetitions_for(quick)
    checks = checks if checks is not None else Checks()
    lines = [f"{'sweep: unscaled, square':<30} {'median':>10}  {'numpy.full':>10} {'ratio':>7} "
             f"{'target':>8}  {'per point':>9}  result  {'reading alone':>13} {'ratio':>7}"]
    for case in SWEEP:
        record = record_of(case, quick)
        call = module_call(record)
        if peer_checks(case, quick):
            checks.compare(f"sweep {record.name} against the python+numpy peer", call.run(),
                           peers.reconstruct_mask(record.data, case.size, case.size, None))
        loops = loops_for(case.size, quick)
        full_call_here = full_call(case.size, case.size)
        mine, full = side_by_side([call.run, full_call_here.run], repetitions, loops)
        reading, full_again = side_by_side(
            [module_call(record, 1 / case.size).run, full_call_here.run], repetitions, loops)
        ratio = mine / full
        per_point = mine / (case.size * case.points) * 1e9
        verdict = "-" if case.target is None else ("PASS" if case.target.met(ratio) else "MISS")
        target = "" if case.target is None else str(case.target)
        lines.append(f"{record.name:<30} {format_seconds(mine):>10}  {format_seconds(full):>10} "
                     f"{ratio:>7.3f} {target:>8}  {per_point:>6.2f} ns  {verdict:<6}  "
                     f"{format_seconds(reading):>13} {reading / full_again:>7.3f}")
    return lines + resized_lines(quick, checks)


def resized_lines(quick: bool, checks: Checks) -> list[str]:
    repetitions = repetitions_for(quick)
    lines = [f"{'sweep: resized, square':<30} {'median':>10}  {'numpy.full':>10} {'ratio':>7}  "
             f"output"]
    for case in RESIZED:
        record = record_of(case, quick)
        side = int(case.size * case.scale)
        call = module_call(record, case.scale)
        if peer_checks(case, quick):
            checks.compare(f"sweep {record.name} x{case.scale} against the python+numpy peer",
                           call.run(), peers.reconstruct_mask(record.data, case.size, case.size,
                                                              (case.scale,)))
        loops = loops_for(side, quick)
        mine, full = side_by_side([call.run, full_call(side, side).run], repetitions, loops)
        name = f"{record.name} x{case.scale}"
        lines.append(f"{name:<30} {format_seconds(mine):>10}  {format_seconds(full):>10} "
                     f"{mine / full:>7.3f}  {side}^2")
    return lines


if __name__ == "__main__":
    run_alone(run, __doc__)
