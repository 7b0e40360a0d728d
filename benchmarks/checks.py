"""Equality of every peer's output with the module's, checked before anything is timed; a
difference is printed loudly and makes the benchmark end with a non-zero status."""

from __future__ import annotations

import argparse
from collections.abc import Callable

import numpy as np


class Checks:
    def __init__(self) -> None:
        self.mismatches: list[str] = []

    def compare(self, what: str, mine: object, theirs: np.ndarray) -> None:
        comparable = (isinstance(mine, np.ndarray) and mine.shape == theirs.shape
                      and mine.dtype == theirs.dtype)
        if isinstance(mine, np.ndarray) and comparable and np.array_equal(mine, theirs):
            print(f"check  {what}: equal, shape {theirs.shape}")
            return
        if isinstance(mine, np.ndarray) and comparable:
            wrong = np.argwhere(mine != theirs)
            first = tuple(int(i) for i in wrong[0])
            detail = (f"{len(wrong)} cells differ, first at {first}: module {mine[first]!r}, "
                      f"peer {theirs[first]!r}")
        else:
            detail = (f"module gives {getattr(mine, 'shape', None)} "
                      f"{getattr(mine, 'dtype', type(mine).__name__)}, "
                      f"peer {theirs.shape} {theirs.dtype}")
        print(f"!!!!!! MISMATCH {what}: {detail}")
        self.mismatches.append(what)


def run_alone(run: Callable[[bool, Checks], list[str]], doc: str) -> None:
    """A benchmark's table run from its own command line ([--quick]); the status is 1 when a
    peer disagreed with the module."""
    parser = argparse.ArgumentParser(description=doc.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    found = Checks()
    print("\n".join(run(parser.parse_args().quick, found)))
    raise SystemExit(1 if found.mismatches else 0)
