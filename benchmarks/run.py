"""The benchmark: python benchmarks/run.py [--quick]

Prints a table of median times of tovik_mask.reconstruct_mask beside references and peers,
all measured side by side in this run, with their ratios and targets; then where the time
of a call goes, a sweep of sizes and densities against numpy.full (and its sparse masks
with evenly spaced points), the peak memory of one call and of sparse results kept alive,
and the figures of the encoder benchmark (benchmarks/bench_encode.py), of the batch
benchmark (benchmarks/bench_batch.py) and of the batch pool's idle CPU
(benchmarks/bench_pool_idle.py).
Absolute times vary from machine to machine and from run to run; read the ratios.
"""

from __future__ import annotations

import argparse
import os
import platform
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

# The benchmark does no linear algebra; idle BLAS threads would only add noise.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import tovik_mask  # noqa: E402

import kept_memory  # noqa: E402
import memory  # noqa: E402
import peers  # noqa: E402
import png_peer  # noqa: E402
import records  # noqa: E402
import spacing  # noqa: E402
import sweep  # noqa: E402
from breakdown import print_breakdown  # noqa: E402
from calls import (Call, factor_of, full_call, module_call, peer_call, png_call,  # noqa: E402
                   try_call, zeros_call)
from checks import Checks  # noqa: E402
from table import Row, Target, print_table  # noqa: E402
from timing import side_by_side  # noqa: E402

HERE = Path(__file__).resolve().parent


@dataclass(frozen=True)
class Effort:
    repetitions: int  # for calls of milliseconds
    tiny_repetitions: int  # for calls of microseconds
    small_loops: int  # calls of the small case per timed sample
    peer_repetitions: int  # for the pure Python peer, about a second a call on dense
    peer_small_loops: int


FULL = Effort(repetitions=21, tiny_repetitions=301, small_loops=1000, peer_repetitions=5,
              peer_small_loops=100)
QUICK = Effort(repetitions=3, tiny_repetitions=21, small_loops=100, peer_repetitions=1,
               peer_small_loops=10)


def build_cases() -> dict[str, tuple[records.Record, float | None]]:
    dense = records.dense()
    return {
        "dense": (dense, None),
        "empty": (records.empty(), None),
        "small": (records.small(), None),
        "upscale": (records.upscale_source(), 2.0),
        "downscale": (dense, 0.5),
    }


def check_outputs(cases: dict, checks: Checks) -> tuple[dict[str, str], dict[str, bytes]]:
    """Compares the module with both peers on every case; returns the cases the module
    cannot do yet (with the reason) and the PNGs of the unscaled cases."""
    unavailable: dict[str, str] = {}
    for name, (record, scale) in cases.items():
        mine, reason = try_call(module_call(record, scale))
        if mine is None:
            unavailable[name] = reason
            print(f"note   {name}: not available: {reason}")
            continue
        checks.compare(f"{name} against the python+numpy peer", mine,
                       peers.reconstruct_mask(record.data, record.width, record.height,
                                              factor_of(scale)))
    pngs: dict[str, bytes] = {}
    if not png_peer.available():
        print("note   OpenCV (cv2) is not installed: the PNG peer is left out "
              "(pip install opencv-python-headless)")
        return unavailable, pngs
    for name in ("dense", "empty", "small"):
        record, _ = cases[name]
        grid = peers.fill_grid(peers.decode_rows(record.data), record.width, record.height)
        pngs[name] = png_peer.encode(grid)
        if name not in unavailable:
            checks.compare(f"{name} against the PNG peer", module_call(record).run(),
                           png_peer.decode(pngs[name]))
    print("sizes  PNG at OpenCV's default level: " + ", ".join(
        f"{name} {len(png) / 2**20:.2f} MiB" for name, png in pngs.items()))
    return unavailable, pngs


def time_cases(cases: dict, unavailable: dict[str, str], pngs: dict[str, bytes],
               e: Effort) -> list[Row]:
    rows: list[Row] = []

    def compare(case: str, name: str, reference: Call, target: Target | None,
                repetitions: int, loops: int = 1, warm_up: bool = True) -> None:
        if name in unavailable:
            rows.append(Row(case, None, reference.label, None, target))
            return
        record, scale = cases[name]
        mine, theirs = side_by_side([module_call(record, scale).run, reference.run],
                                    repetitions, loops, warm_up)
        rows.append(Row(case, mine, reference.label, theirs, target))

    dense, _ = cases["dense"]
    compare("1 dense 4096x4096", "dense", full_call(4096, 4096), Target(1.3), e.repetitions)
    compare("2 empty 8192x8192", "empty", zeros_call(8192, 8192), Target(1.5),
            e.tiny_repetitions)
    compare("3 small 64x64 (per call)", "small", zeros_call(64, 64), Target(3.0),
            e.repetitions, loops=e.small_loops)
    compare("4 upscale 2048 x2.0", "upscale", full_call(4096, 4096), Target(1.5),
            e.repetitions)
    compare("5 downscale 4096 x0.5", "downscale",
            Call("case 1 (dense, unscaled)", module_call(dense).run), Target(0.6),
            e.repetitions)
    # At least 20 times faster than the plain peer wherever there are change points.
    for name, target in (("dense", Target(0.05)), ("empty", None), ("small", Target(0.05)),
                         ("upscale", Target(0.05)), ("downscale", Target(0.05))):
        record, scale = cases[name]
        if name == "small":
            compare(f"6 {name} vs python peer", name, peer_call(record, scale), target,
                    e.repetitions, loops=e.peer_small_loops)
        else:  # calls of a second: the check above has warmed both up already
            compare(f"6 {name} vs python peer", name, peer_call(record, scale), target,
                    e.peer_repetitions, warm_up=False)
    for name, target in (("dense", Target(1.0, strict=True)), ("empty", None), ("small", None)):
        if name in pngs:
            compare(f"6 {name} vs PNG peer", name, png_call(pngs[name]), target, e.repetitions,
                    loops=e.small_loops if name == "small" else 1)
    return rows


def run_companion_benchmark(what: str, script: str, quick: bool) -> int:
    """A benchmark of its own, so that this one command prints every figure; its status."""
    path = HERE / script
    if not path.exists():
        print(f"{what} benchmark: benchmarks/{script} does not exist yet (it runs here "
              "once it does)")
        return 0
    print(f"{what} benchmark (benchmarks/{script}):", flush=True)
    command = [sys.executable, str(path)] + (["--quick"] if quick else [])
    done = subprocess.run(command, timeout=600)
    if done.returncode != 0:
        print(f"{what} benchmark ended with exit status {done.returncode}")
    return done.returncode


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="a fast smoke run: few repetitions, figures not to be trusted")
    quick = parser.parse_args().quick
    effort = QUICK if quick else FULL
    started = time.perf_counter()

    print(f"tovik_mask benchmark{' (quick: few repetitions)' if quick else ''}: "
          f"Python {platform.python_version()}, NumPy {np.__version__}, "
          f"{os.cpu_count()} CPUs, {platform.machine()}")
    print(f"module: {tovik_mask.__file__}")
    cases = build_cases()
    print("records: " + ", ".join(
        f"{name} {len(record.data):,} bytes" for name, (record, _) in cases.items()
        if name != "downscale") + f" (built in {time.perf_counter() - started:.1f} s)")

    checks = Checks()
    unavailable, pngs = check_outputs(cases, checks)
    print()
    print_table(time_cases(cases, unavailable, pngs, effort))
    print()
    print_breakdown(cases, unavailable, effort.repetitions, effort.small_loops)
    print()
    print("\n".join(sweep.run(quick, checks)))
    print("\n".join(spacing.run(quick, checks)))
    print()
    print("\n".join(memory.table(memory.standard_cases())))
    print("\n".join(kept_memory.table()))
    print()
    run_companion_benchmark("encoder", "bench_encode.py", quick)
    print()
    batch_status = run_companion_benchmark("batch", "bench_batch.py", quick)
    print()
    idle_status = run_companion_benchmark("pool idle", "bench_pool_idle.py", quick)

    print(f"\ndone in {time.perf_counter() - started:.0f} s")
    if checks.mismatches:
        print("!!!!!! MISMATCH: the module and a peer disagree on: " + ", ".join(checks.mismatches))
        return 1
    return batch_status or idle_status


if __name__ == "__main__":
    sys.exit(main())
