"""The cases benchmarks/compare.py times, and the records it hands to its workers.

python benchmarks/compare_cases.py DIR [--quick] [--cases PATTERN ...]

writes into DIR the records of the chosen cases, one file for each set of records, and
manifest.json: the cases in their order, and for each set its file, the lengths of its
records and the mask's width and height. The records are those the benchmarks build, from the
same seeds: the main table's dense, small and upscale masks (records.py), every case of the
size and density sweep (sweep.py) and the batch table's masks (bench_batch.py), so that the
figures match theirs. compare.py runs this once, with the "after" interpreter, so that both
sides read the same bytes.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import sys
from collections.abc import Callable
from dataclasses import asdict, dataclass
from functools import partial
from pathlib import Path

# No linear algebra here; idle BLAS threads would only add noise.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")


@dataclass(frozen=True)
class Case:
    name: str
    records: str  # the key of its set of records
    # "mask": reconstruct_mask on the set's one record; "masks": one reconstruct_masks call on
    # the whole set; "loop": reconstruct_mask on every record of the set in turn.
    call: str
    scale: float | None = None
    loops: int = 1  # calls a timed sample, so that a sample lasts a millisecond or more
    threads: int | None = None
    dtype: str | None = None  # "uint8" or "bool"; None: float32
    into_out: bool = False  # into one `out` array made beforehand, reused by every call


@dataclass(frozen=True)
class RecordSet:
    records: list[bytes]
    width: int
    height: int


# The few cases of a quick run (a smoke run): a single call, a resized call each way, the
# reading alone and a batch call with a narrow dtype, on records that take a moment to build.
QUICK_CASES = ["small 64^2", "sweep 256^2 16 a row", "sweep 256^2 16 a row, reading",
               "sweep 1024^2 64 a row x0.75", "sweep 512^2 32 a row x2.0",
               "batch dense 4096^2 bool"]


def record_sets() -> dict[str, Callable[[], RecordSet]]:
    """How to build each set of records, by key."""
    import bench_batch
    import records
    import sweep

    def one(build: Callable[[], records.Record]) -> Callable[[], RecordSet]:
        def built() -> RecordSet:
            record = build()
            return RecordSet([record.data], record.width, record.height)
        return built

    def batch(count: int, side: int, points: int, seed: int) -> Callable[[], RecordSet]:
        return lambda: RecordSet(bench_batch.records_of(count, side, side, points, seed),
                                 side, side)

    sets = {"dense": one(records.dense), "small": one(records.small),
            "upscale": one(records.upscale_source)}
    sweep_cases: list[sweep.SweepCase | sweep.ResizedCase] = [*sweep.SWEEP, *sweep.RESIZED]
    for case in sweep_cases:
        sets[sweep_key(case.size, case.points)] = one(partial(sweep.record_of, case))
    # As bench_batch.main builds them.
    sets["batch small"] = batch(1000, 64, 8, bench_batch.SEED)
    sets["batch dense"] = batch(64, 1024, 64, bench_batch.SEED + 2)
    sets["batch narrow"] = batch(1, 4096, 256, bench_batch.SEED + 1)
    return sets


def sweep_key(size: int, points: int) -> str:
    return f"sweep {size} {points}"


def all_cases() -> list[Case]:
    import bench_batch
    import run
    import sweep

    cases = [
        Case("dense 4096^2", "dense", "mask"),
        Case("small 64^2", "small", "mask", loops=run.FULL.small_loops),
        Case("upscale 2048^2 x2.0", "upscale", "mask", scale=2.0),
        Case("downscale 4096^2 x0.5", "dense", "mask", scale=0.5),
    ]
    for case in sweep.SWEEP:
        name = f"sweep {case.size}^2 {case.points} a row"
        loops = sweep.loops_for(case.size, False)
        key = sweep_key(case.size, case.points)
        cases.append(Case(name, key, "mask", loops=loops))
        # The reading alone: resized to 1x1, every row read, (nearly) nothing written.
        cases.append(Case(f"{name}, reading", key, "mask", scale=1 / case.size, loops=loops))
    for resized in sweep.RESIZED:
        side = int(resized.size * resized.scale)
        cases.append(Case(f"sweep {resized.size}^2 {resized.points} a row x{resized.scale}",
                          sweep_key(resized.size, resized.points), "mask", scale=resized.scale,
                          loops=sweep.loops_for(side, False)))
    # The thread counts of bench_batch's row 7, and its dense batch on as many threads.
    cores = bench_batch.cores()
    counts = [t for t in (1, 2, 4, 8) if t <= cores]
    if min(8, cores) not in counts:
        counts.append(min(8, cores))
    for threads in counts:
        cases.append(Case(f"batch 1000 small, threads={threads}", "batch small", "masks",
                          threads=threads))
    cases.append(Case("batch 1000 small, 1000 reconstruct_mask", "batch small", "loop"))
    dense_threads = min(cores, 64)
    cases.append(Case("batch 64 dense 1024^2, fresh", "batch dense", "masks",
                      threads=dense_threads))
    cases.append(Case("batch 64 dense 1024^2, into out", "batch dense", "masks",
                      threads=dense_threads, into_out=True))
    for dtype in ("uint8", "bool", None):
        cases.append(Case(f"batch dense 4096^2 {dtype or 'float32'}", "batch narrow", "masks",
                          dtype=dtype))
    return cases


def chosen(cases: list[Case], patterns: list[str] | None, quick: bool) -> list[Case]:
    """The cases whose names match one of the patterns (regular expressions, searched); with
    no patterns, every case, or a quick run's few."""
    if patterns:
        expressions = [re.compile(pattern) for pattern in patterns]
        return [case for case in cases if any(e.search(case.name) for e in expressions)]
    if quick:
        return [case for case in cases if case.name in QUICK_CASES]
    return cases


def write(directory: Path, cases: list[Case]) -> None:
    builders = record_sets()
    sets: dict[str, dict] = {}
    for key in dict.fromkeys(case.records for case in cases):
        built = builders[key]()
        path = directory / f"set{len(sets)}.bin"
        path.write_bytes(b"".join(built.records))
        sets[key] = {"file": path.name, "lengths": [len(r) for r in built.records],
                     "width": built.width, "height": built.height}
    manifest = {"cases": [asdict(case) for case in cases], "sets": sets}
    (directory / "manifest.json").write_text(json.dumps(manifest))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("directory", type=Path)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--cases", nargs="+", metavar="PATTERN")
    args = parser.parse_args()
    try:
        cases = chosen(all_cases(), args.cases, args.quick)
    except re.error as error:
        print(f"compare: --cases: {error}", file=sys.stderr)
        return 2
    if not cases:
        print(f"compare: no case matches {' '.join(args.cases)}", file=sys.stderr)
        return 2
    write(args.directory, cases)
    return 0


if __name__ == "__main__":
    sys.exit(main())
