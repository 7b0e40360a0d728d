"""The idle-CPU benchmark of the batch's pool: python benchmarks/bench_pool_idle.py [--quick]

The process's CPU time (user + system, all its threads) over 120 calls of
tovik_mask_tools.reconstruct_masks with a pause after each, the pauses included: what the
pool's workers spend while they wait. Each figure is measured in a fresh interpreter (so that
no pool from another measurement runs meanwhile), the default thread count and threads=1
alternately, and the median of the rounds is printed: the default's CPU seconds beside
those of threads=1.

11. 64 tiny 16 x 16 records (3 change points a row), 5 ms apart: the default thread count
    (the cores this process may run on) against threads=1; ceiling 3 x.
12. 64 records of 256 x 256 (work enough for helpers), 5 ms apart, and back to back: what
    the helpers' waiting costs when they are woken, and when calls come close together.
"""

from __future__ import annotations

import argparse
import os
import resource
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

# No linear algebra here; BLAS threads would only add noise (and CPU time).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

from table import Row, Target, print_table  # noqa: E402

HERE = Path(__file__).resolve().parent
SEED = 20261220
CALLS = 120


@dataclass(frozen=True)
class Case:
    label: str
    size: int  # width and height of every mask
    count: int  # masks a call
    gap: float  # seconds between calls
    target: Target | None


CASES = [
    Case("11 64 tiny, 5 ms apart", 16, 64, 0.005, Target(3.0)),
    Case("12 64 256^2, 5 ms apart", 256, 64, 0.005, None),
    Case("12 64 256^2, back to back", 256, 64, 0.0, None),
]


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def measure(size: int, count: int, threads: int | None, gap: float) -> float:
    """In this interpreter: the CPU seconds of CALLS calls `gap` apart, after one call that
    starts the pool and warms the caches up."""
    import msgpack
    import numpy as np

    from records import random_rows
    from tovik_mask_tools import reconstruct_masks

    rng = np.random.default_rng(SEED)
    records = [msgpack.packb([random_rows(rng, size, size, 3)]) for _ in range(count)]
    out = reconstruct_masks(records, size, size, threads=threads)
    started = cpu_seconds()
    for _ in range(CALLS):
        reconstruct_masks(records, size, size, out=out, threads=threads)
        if gap:
            time.sleep(gap)
    return cpu_seconds() - started


def measured(case: Case, threads: int | None) -> float:
    command = [sys.executable, str(Path(__file__).resolve()), "--measure", str(case.size),
               str(case.count), str(threads), str(case.gap)]
    done = subprocess.run(command, capture_output=True, text=True, timeout=300, check=True)
    return float(done.stdout)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="a fast smoke run: one round, figures not to be trusted")
    parser.add_argument("--measure", nargs=4, metavar=("SIZE", "COUNT", "THREADS", "GAP"),
                        help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.measure:
        size, count, threads, gap = arguments.measure
        print(measure(int(size), int(count), None if threads == "None" else int(threads),
                      float(gap)))
        return 0
    rounds = 1 if arguments.quick else 5
    cores = len(os.sched_getaffinity(0))
    print(f"pool idle benchmark: CPU seconds of {CALLS} calls and the pauses between them, "
          f"median of {rounds} round(s); default threads: {cores} cores this process may "
          "run on")
    rows = []
    for case in CASES:
        samples: dict[int | None, list[float]] = {None: [], 1: []}
        for k in range(rounds):
            for threads in ((None, 1) if k % 2 == 0 else (1, None)):
                samples[threads].append(measured(case, threads))
        default, single = (statistics.median(samples[t]) for t in (None, 1))
        rows.append(Row(case.label, default, "threads=1", single, case.target))
    print()
    print_table(rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())
