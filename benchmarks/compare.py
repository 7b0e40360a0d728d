"""Two installations timed against each other: python benchmarks/compare.py --before PYTHON
--after PYTHON [--rounds N] [--samples N] [--quick] [--cases PATTERN ...] [--save FILE]

Each side is the interpreter of a virtual environment with the package installed. Two builds
of one module cannot share a process, so every round runs a short worker process for each
side (compare_worker.py), in alternating order (before, after, after, before, ...); each
worker times every case a few times through the public calls and prints its medians. The
table gives, for each case, the median over the rounds of each side and their ratio (after /
before); the paired ratio, the median of the rounds' own ratios; and the noise, half the
interquartile range of the rounds' ratios. A case whose paired ratio lies above 1 + noise is
marked "slower", below 1 - noise "faster". The verdict reads the paired ratio: on a shared
machine whole workers run in fast or slow spells, and a spell of the before worker raises a
round's ratio as often as one of the after worker lowers it, while a side's median jumps from
one spell to the other when each holds about half of its rounds.
Before any figure counts, both sides' outputs must be equal, bit for bit, on every case.

The cases (compare_cases.py): the main table's dense 4096^2, small 64^2 (per call), upscale
and downscale; every case of the size and density sweep, resized and reading alone; the batch
table's small masks on 1 to 8 threads, dense masks fresh and into `out`, and uint8 and bool.
--cases keeps those whose names match a regular expression; --quick is a smoke run: two
rounds, one sample, a few cases. The status is 1 when the outputs differ or a side fails, 2
when the options are wrong.
This driver needs only the standard library; the records are built once, by the "after"
interpreter.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

from table import format_seconds

HERE = Path(__file__).resolve().parent
SIDES = ("before", "after")
# Fewer rounds say too little about the spread of their ratios to tell noise from a change.
ROUNDS_FOR_A_VERDICT = 5


@dataclass
class Side:
    name: str
    python: str
    rounds: list[dict[str, float]] = field(default_factory=list)  # seconds a call, by case
    digests: dict[str, str] = field(default_factory=dict)
    about: str = ""


@dataclass(frozen=True)
class Figures:
    before: float  # the median over the rounds, seconds a call
    after: float
    ratio: float  # after / before, of the medians
    paired: float  # the median of the rounds' own ratios
    noise: float  # half the interquartile range of the rounds' ratios

    @property
    def verdict(self) -> str:
        """Read from the paired ratio, which the workers' fast and slow spells move up as
        often as down, where a side's median can jump between spells."""
        if self.paired > 1 + self.noise:
            return "slower"
        if self.paired < 1 - self.noise:
            return "faster"
        return ""


class WorkerFailed(Exception):
    pass


class CasesRefused(Exception):
    """compare_cases.py refused the options (a filter that matches nothing, say)."""


def child_environment() -> dict[str, str]:
    return dict(os.environ, OPENBLAS_NUM_THREADS="1")


def write_records(python: str, directory: Path, quick: bool, patterns: list[str] | None) -> None:
    command = [python, str(HERE / "compare_cases.py"), str(directory)]
    command += ["--quick"] if quick else []
    command += ["--cases", *patterns] if patterns else []
    done = subprocess.run(command, capture_output=True, text=True, timeout=900,
                          env=child_environment())
    if done.returncode == 2:
        raise CasesRefused(done.stderr.strip())
    if done.returncode != 0:
        raise WorkerFailed(done.stderr.strip()[-2000:] or f"exit status {done.returncode}")


def run_worker(side: Side, directory: Path, samples: int, digests: bool) -> dict:
    command = [side.python, str(HERE / "compare_worker.py"), str(directory),
               "--samples", str(samples)] + (["--digests"] if digests else [])
    done = subprocess.run(command, capture_output=True, text=True, timeout=900,
                          env=child_environment())
    lines = done.stdout.strip().splitlines()
    if done.returncode != 0 or not lines:
        raise WorkerFailed(f"the {side.name} side's worker ({side.python}) ended with exit "
                           f"status {done.returncode}: {done.stderr.strip()[-2000:]}")
    return json.loads(lines[-1])


def noise_of(ratios: list[float]) -> float:
    """Half the interquartile range of the rounds' ratios (of their range, for two)."""
    if len(ratios) < 2:
        return 0.0
    lower, _, upper = statistics.quantiles(ratios, n=4, method="inclusive")
    return (upper - lower) / 2


def figures_of(case: str, before: Side, after: Side) -> Figures:
    befores = [r[case] for r in before.rounds]
    afters = [r[case] for r in after.rounds]
    median_before, median_after = statistics.median(befores), statistics.median(afters)
    ratios = [a / b for a, b in zip(afters, befores)]
    return Figures(median_before, median_after, median_after / median_before,
                   statistics.median(ratios), noise_of(ratios))


def print_table(cases: list[str], before: Side, after: Side, judged: bool) -> list[str]:
    """The table (with verdicts if `judged`); the cases slower beyond noise."""
    width = max(len(case) for case in cases)
    print(f"{'case':<{width}} {'before':>10} {'after':>10} {'ratio':>7} {'paired':>7} "
          f"{'noise':>7}  verdict")
    slower = []
    for case in cases:
        figures = figures_of(case, before, after)
        print(f"{case:<{width}} {format_seconds(figures.before):>10} "
              f"{format_seconds(figures.after):>10} {figures.ratio:>7.3f} "
              f"{figures.paired:>7.3f} {figures.noise:>7.3f}  "
              f"{figures.verdict if judged else '-'}")
        if judged and figures.verdict == "slower":
            slower.append(case)
    return slower


def compare_outputs(cases: list[str], before: Side, after: Side) -> list[str]:
    """The cases whose outputs differ (or whose digest is missing on a side)."""
    return [case for case in cases
            if case not in before.digests or before.digests[case] != after.digests.get(case)]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", required=True, metavar="PYTHON",
                        help="the interpreter of the installation before the change")
    parser.add_argument("--after", required=True, metavar="PYTHON",
                        help="the interpreter of the installation after the change")
    parser.add_argument("--rounds", type=int, help="worker pairs to run (default 30, quick 2)")
    parser.add_argument("--samples", type=int,
                        help="timed samples of each case in a worker (default 3, quick 1)")
    parser.add_argument("--quick", action="store_true",
                        help="a smoke run: few rounds and cases, figures not to be trusted")
    parser.add_argument("--cases", nargs="+", metavar="PATTERN",
                        help="only the cases whose names match one of these regular "
                             "expressions")
    parser.add_argument("--save", type=Path, metavar="FILE",
                        help="write every round's figures of both sides there, as JSON")
    args = parser.parse_args()
    rounds = args.rounds or (2 if args.quick else 30)
    samples = args.samples or (1 if args.quick else 3)
    if rounds < 1 or samples < 1:
        parser.error("--rounds and --samples must be at least 1")
    started = time.perf_counter()
    sides = {name: Side(name, getattr(args, name)) for name in SIDES}

    with tempfile.TemporaryDirectory(prefix="tovik-compare-") as scratch:
        directory = Path(scratch)
        try:
            write_records(args.after, directory, args.quick, args.cases)
        except CasesRefused as refusal:
            print(refusal, file=sys.stderr)
            return 2
        except WorkerFailed as failure:
            print(f"compare: the records could not be built: {failure}", file=sys.stderr)
            return 1
        cases = [c["name"] for c in json.loads((directory / "manifest.json").read_text())
                 ["cases"]]
        print(f"compare: {len(cases)} cases, {rounds} rounds of {samples} samples, records "
              f"built in {time.perf_counter() - started:.0f} s", flush=True)
        for k in range(rounds):
            for name in SIDES if k % 2 == 0 else reversed(SIDES):
                side = sides[name]
                try:
                    got = run_worker(side, directory, samples, digests=not side.rounds)
                except WorkerFailed as failure:
                    print(f"compare: {failure}", file=sys.stderr)
                    return 1
                if got["errors"]:
                    for case, error in got["errors"].items():
                        print(f"compare: {name}: {case}: {error}", file=sys.stderr)
                    return 1
                if not side.rounds:
                    side.digests = got["digests"]
                    side.about = (f"Python {got['python']}, NumPy {got['numpy']}, "
                                  f"{got['module']}")
                side.rounds.append(got["times"])
            print(f"compare: round {k + 1} of {rounds} done", file=sys.stderr, flush=True)

    before, after = sides["before"], sides["after"]
    if args.save:
        args.save.write_text(json.dumps(
            {side.name: {"python": side.python, "about": side.about, "rounds": side.rounds}
             for side in (before, after)}, indent=1))
    print(f"before: {before.python}: {before.about}")
    print(f"after:  {after.python}: {after.about}")
    differing = compare_outputs(cases, before, after)
    if not differing:
        print(f"outputs: equal on both sides, bit for bit, in all {len(cases)} cases")
    print()
    judged = rounds >= ROUNDS_FOR_A_VERDICT
    slower = print_table(cases, before, after, judged)
    print()
    if judged:
        print(f"{len(slower)} of {len(cases)} cases slower beyond noise"
              + (f": {', '.join(slower)}" if slower else ""))
    else:
        print(f"no verdicts: {rounds} rounds are too few to tell noise from a change "
              f"({ROUNDS_FOR_A_VERDICT} or more are)")
    print(f"done in {time.perf_counter() - started:.0f} s")
    if differing:
        print("!!!!!! MISMATCH: the two sides' outputs differ on: " + ", ".join(differing))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
