"""Median timings of calls measured side by side, so that their ratio holds on a noisy
machine: the calls alternate within every repetition, in turned order each time."""

from __future__ import annotations

import statistics
import time
from typing import Callable


def time_once(fn: Callable[[], object], loops: int) -> float:
    """Seconds per call of `loops` calls; a single call's result lives until the clock has
    stopped, so freeing it is not counted (in a loop each result is freed by the next)."""
    if loops == 1:
        start = time.perf_counter()
        result = fn()
        elapsed = time.perf_counter() - start
        del result
        return elapsed
    start = time.perf_counter()
    for _ in range(loops):
        fn()
    return (time.perf_counter() - start) / loops


def side_by_side(fns: list[Callable[[], object]], repetitions: int, loops: int = 1,
                 warm_up: bool = True) -> list[float]:
    """The median seconds per call of each function, measured alternately, after one
    warm-up call each unless told otherwise (for calls of seconds, already made once)."""
    if warm_up:
        for fn in fns:
            fn()
    samples: list[list[float]] = [[] for _ in fns]
    for rep in range(repetitions):
        order = range(len(fns)) if rep % 2 == 0 else reversed(range(len(fns)))
        for k in order:
            samples[k].append(time_once(fns[k], loops))
    return [statistics.median(s) for s in samples]
