"""The benchmark: python benchmarks/run.py [--quick]

Prints a table of median times of tovik_mask.reconstruct_mask beside references and peers,
all measured side by side in this run, with their ratios and targets; then where the time
of a call goes, a sweep of sizes and densities against numpy.full (and its sparse masks
with evenly spaced points), the peak memory of one call and of sparse results kept alive,
and the figures of the encoder benchmark (benchmarks/bench_encode.py) and of the batch
benchmark (benchmarks/bench_batch.py).
Absolute times vary from machine to machine and from run to run; read the ratios.

--quick is a smoke run: every table prints its rows, every peer is still checked, but on the
main table's masks at a quarter of the side, with records drawn by a faster rule, few
repetitions and the companion benchmarks running beside this one; its figures are not to be
trusted.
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


def build_cases(quick: bool) -> dict[str, tuple[records.Record, float | None]]:
    dense = records.dense(quick)
    return {
        "dense": (dense, None),
        "empty": (records.empty(quick), None),
        "small": (records.small(quick), None),
        "upscale": (records.upscale_source(quick), 2.0),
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

    dense, empty, small, up = (cases[name][0] for name in ("dense", "empty", "small", "upscale"))
    compare(f"1 dense {dense.width}x{dense.height}", "dense",
            full_call(dense.height, dense.width), Target(1.3), e.repetitions)
    compare(f"2 empty {empty.width}x{empty.height}", "empty",
            zeros_call(empty.height, empty.width), Target(1.5), e.tiny_repetitions)
    compare(f"3 small {small.width}x{small.height} (per call)", "small",
            zeros_call(small.height, small.width), Target(3.0), e.repetitions,
            loops=e.small_loops)
    compare(f"4 upscale {up.width} x2.0", "upscale", full_call(2 * up.height, 2 * up.width),
            Target(1.5), e.repetitions)
    compare(f"5 downscale {dense.width} x0.5", "downscale",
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


# Benchmarks of their own, run from here so that this one command prints every figure.
COMPANIONS = [("encoder", "bench_encode.py"), ("batch", "bench_batch.py")]


class Companion:
    """A companion benchmark in a child process. In a quick run every companion starts at
    once, beside the tables of this process, and its printout is kept to be shown in its
    place; in a full run each runs alone at its place, so that nothing else takes the
    machine while it times."""

    def __init__(self, what: str, script: str, quick: bool, started_early: bool) -> None:
        self.what, self.script = what, script
        self.command = [sys.executable, str(HERE / script)] + (["--quick"] if quick else [])
        self.process: subprocess.Popen[str] | None = None
        if started_early and (HERE / script).exists():
            self.process = subprocess.Popen(self.command, stdout=subprocess.PIPE,
                                            stderr=subprocess.STDOUT, text=True)

    def finish(self) -> int:
        """Shows the companion's figures (running it now unless it started early); its
        exit status."""
        if not (HERE / self.script).exists():
            print(f"{self.what} benchmark: benchmarks/{self.script} does not exist yet (it "
                  "runs here once it does)")
            return 0
        print(f"{self.what} benchmark (benchmarks/{self.script}):", flush=True)
        if self.process is None:
            status = subprocess.run(self.command, timeout=600).returncode
        else:
            try:
                printout, _ = self.process.communicate(timeout=600)
            except subprocess.TimeoutExpired:
                self.process.kill()
                printout, _ = self.process.communicate()
            print(printout, end="", flush=True)
            status = self.process.returncode
        if status != 0:
            print(f"{self.what} benchmark ended with exit status {status}")
        return status


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="a fast smoke run: few repetitions, figures not to be trusted")
    quick = parser.parse_args().quick
    effort = QUICK if quick else FULL
    started = time.perf_counter()
    companions = [Companion(what, script, quick, started_early=quick)
                  for what, script in COMPANIONS]

    print(f"tovik_mask benchmark{' (quick: few repetitions)' if quick else ''}: "
          f"Python {platform.python_version()}, NumPy {np.__version__}, "
          f"{os.cpu_count()} CPUs, {platform.machine()}")
    print(f"module: {tovik_mask.__file__}")
    cases = build_cases(quick)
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
    print("\n".join(memory.table(memory.standard_cases(quick))))
    print("\n".join(kept_memory.table()))
    statuses = []
    for companion in companions:
        print()
        statuses.append(companion.finish())

    print(f"\ndone in {time.perf_counter() - started:.0f} s")
    if checks.mismatches:
        print("!!!!!! MISMATCH: the module and a peer disagree on: " + ", ".join(checks.mismatches))
        return 1
    return next((status for status in statuses if status != 0), 0)


if __name__ == "__main__":
    sys.exit(main())
