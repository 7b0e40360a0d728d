"""Instructions one call executes, counted by valgrind's callgrind, for the small mask and the
size and density sweep's unscaled cases, with each set of vector instructions valgrind runs
(it has no AVX-512). A count stays within a few instructions from run to run for the same
build and record, whatever else the machine is doing, where times on a shared machine swing
by half; and at four instructions a cycle, the most these cores issue, it bounds how fast
the call can be: the last column is that bound at the clock given.

Each count is the difference between a process that makes three calls and one that makes
one, so that neither the start nor a first call's setup is in it; the processes run side by
side, one for each core. Needs valgrind.

Run alone: python benchmarks/instructions.py [--quick] [--ghz 2.3]
"""

from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import records
import sweep
from table import format_seconds

# The sets valgrind can run of those the module has.
VALGRIND_ISAS = ("baseline", "avx2")
ISSUE_WIDTH = 4  # instructions a cycle, at most

# What runs under valgrind: the calls on the record in a file, and no more imports than they
# need.
CALLS = """\
import sys, tovik_mask
data, size = open(sys.argv[1], "rb").read(), int(sys.argv[2])
for _ in range(int(sys.argv[3])):
    tovik_mask.reconstruct_mask(data, size, size)
"""


def counted(record_path: Path, size: int, calls: int, isa: str) -> int:
    """The instructions of a whole process that makes `calls` calls with the set `isa`."""
    with tempfile.TemporaryDirectory() as scratch:
        out = Path(scratch) / "callgrind.out"
        env = dict(os.environ, TOVIK_MASK_VECTOR_ISA=isa, PYTHONHASHSEED="0")
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                        sys.executable, "-c", CALLS, str(record_path), str(size), str(calls)],
                       env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        found = re.search(r"^(?:summary|totals): (\d+)", out.read_text(), re.MULTILINE)
        if found is None:
            raise SystemExit(f"instructions: callgrind wrote no count for {record_path}")
        return int(found.group(1))


def cases(quick: bool) -> list[records.Record]:
    """The small mask and the sweep's unscaled cases, built as the timed benchmarks build
    them; with `quick`, the two smallest."""
    sweep_cases = sweep.SWEEP[:1] if quick else sweep.SWEEP
    return [records.small()] + [sweep.record_of(case) for case in sweep_cases]


def run(quick: bool, ghz: float) -> list[str]:
    if shutil.which("valgrind") is None:
        return ["instructions: valgrind is not installed here, so nothing was counted"]
    lines = [f"instructions a call (callgrind; at most {ISSUE_WIDTH} a cycle at {ghz:g} GHz)",
             f"{'case':<24} {'kernel':<9} {'a call':>12} {'a point':>8} {'bound':>11}"]
    with tempfile.TemporaryDirectory() as scratch, ThreadPoolExecutor(os.cpu_count()) as pool:
        jobs = []
        for k, record in enumerate(cases(quick)):
            path = Path(scratch) / f"record{k}.msgpack"
            path.write_bytes(record.data)
            for isa in VALGRIND_ISAS:
                jobs.append((record, isa, [pool.submit(counted, path, record.width, calls, isa)
                                           for calls in (3, 1)]))
        for record, isa, (three, one) in jobs:
            per_call = (three.result() - one.result()) / 2
            points = record.height * record.points_per_row
            bound = per_call / ISSUE_WIDTH / (ghz * 1e9)
            lines.append(f"{record.name:<24} {isa:<9} {per_call:>12,.0f} "
                         f"{per_call / points:>8.1f} {format_seconds(bound):>11}")
    return lines


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="the two smallest cases only")
    parser.add_argument("--ghz", type=float, default=2.3,
                        help="the clock for the bound (2.3 GHz on the machine first measured)")
    args = parser.parse_args()
    print("\n".join(run(args.quick, args.ghz)))
