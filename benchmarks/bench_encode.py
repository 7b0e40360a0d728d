"""The encoder benchmark: python benchmarks/bench_encode.py [--quick]

Median time of tovik_mask_tools.encode_mask against a plainly written NumPy encoder on a
4096 x 4096 uint8 mask with 256 runs in every row, and their ratio (the target is at least
20). The same mask as float32, int64, big-endian uint16 and bool (the mask > 0) is timed too,
each against the uint8 mask it stands for. Both encoders are first checked to give the same
record. A quick run takes a 1024 x 1024 mask with 64 runs a row.
"""

from __future__ import annotations

import argparse
import os
import statistics
import time
from typing import Callable

# No linear algebra here; idle BLAS threads would only add noise.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import msgpack  # noqa: E402
import numpy as np  # noqa: E402

from tovik_mask_tools import encode_mask  # noqa: E402

SIDE, RUNS_PER_ROW = 4096, 256
# A quick run's mask: a quarter of the side, the same run lengths.
QUICK_SIDE, QUICK_RUNS_PER_ROW = 1024, 64
TARGET = 20.0


def runs_mask(side: int, runs: int, seed: int = 1) -> np.ndarray:
    """Every row: `runs` runs at random places, each a value 1 to 255 unlike the one before,
    so that each row has exactly `runs` change points."""
    rng = np.random.default_rng(seed)
    mask = np.empty((side, side), np.uint8)
    for i in range(side):
        cuts = np.sort(rng.choice(np.arange(1, side), size=runs - 1, replace=False))
        lengths = np.diff(np.concatenate([[0], cuts, [side]]))
        steps = rng.integers(1, 255, size=runs)
        values = (np.cumsum(steps) % 255 + 1).astype(np.uint8)  # neighbours always differ
        mask[i] = np.repeat(values, lengths)
    return mask


def numpy_encode(mask: np.ndarray) -> bytes:
    """The plain way: the change points of all rows at once with NumPy, then lists of
    [column, value] per row packed by msgpack."""
    before = np.zeros_like(mask)
    before[:, 1:] = mask[:, :-1]
    rows, columns = np.nonzero(mask != before)
    pairs = np.stack([columns, mask[rows, columns]], axis=1).tolist()
    bounds = np.searchsorted(rows, np.arange(mask.shape[0] + 1)).tolist()
    data = [pairs[bounds[i]:bounds[i + 1]] for i in range(mask.shape[0])]
    while data and not data[-1]:
        data.pop()
    return msgpack.packb([data])


def median_seconds(fn: Callable[[], object], repetitions: int) -> float:
    fn()  # warm-up
    samples = []
    for _ in range(repetitions):
        start = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="a fast smoke run: few repetitions, figures not to be trusted")
    quick = parser.parse_args().quick
    repetitions = (3, 1) if quick else (15, 5)
    side, runs = (QUICK_SIDE, QUICK_RUNS_PER_ROW) if quick else (SIDE, RUNS_PER_ROW)

    mask = runs_mask(side, runs)
    floats = mask.astype(np.float32) / np.float32(255)
    flags = mask > 0
    others = {"float32": floats, "int64": mask.astype(np.int64),
              "uint16, big-endian": mask.astype(">u2")}
    record = encode_mask(mask)
    if record != numpy_encode(mask) or any(encode_mask(m) != record for m in others.values()) \
            or encode_mask(flags) != encode_mask(flags.astype(np.uint8) * np.uint8(255)):
        print("encoder benchmark: the encoders disagree; no figures")
        return 1

    native = median_seconds(lambda: encode_mask(mask), repetitions[0])
    plain = median_seconds(lambda: numpy_encode(mask), repetitions[1])
    ratio = plain / native
    print(f"  mask {side} x {side} uint8, {runs} runs per row: record of "
          f"{len(record):,} bytes ({len(record) / mask.nbytes:.3f} of raw)")
    print(f"  {'encode_mask, uint8':<34}{native * 1e3:10.2f} ms")
    for name, other in others.items():
        seconds = median_seconds(lambda: encode_mask(other), repetitions[0])
        print(f"  {'encode_mask, ' + name:<34}{seconds * 1e3:10.2f} ms"
              f"   {seconds / native:5.2f} x uint8")
    bools = median_seconds(lambda: encode_mask(flags), repetitions[0])
    print(f"  {'encode_mask, bool':<34}{bools * 1e3:10.2f} ms")
    print(f"  {'plain NumPy encoder, uint8':<34}{plain * 1e3:10.2f} ms")
    verdict = "meets" if ratio >= TARGET else "MISSES"
    print(f"  ratio plain / encode_mask: {ratio:.1f}x ({verdict} the target of "
          f"{TARGET:.0f}x){' (quick run)' if quick else ''}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
