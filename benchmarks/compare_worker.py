"""One side's timing run for benchmarks/compare.py.

python benchmarks/compare_worker.py DIR [--samples N] [--digests]

reads the cases and records compare_cases.py wrote into DIR, times every case through the
public calls only (tovik_mask.reconstruct_mask, tovik_mask_tools.reconstruct_masks), so that
two builds run the same road whatever their insides, and prints one JSON line: the median
seconds a call of each case over N samples (each after one warm-up call), with --digests the
BLAKE2b digest of each case's output (its dtype, shape and bytes), and the cases that failed.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import statistics
import sys
from collections.abc import Callable
from pathlib import Path

# No linear algebra here; idle BLAS threads would only add noise.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import tovik_mask  # noqa: E402
import tovik_mask_tools  # noqa: E402

from timing import time_once  # noqa: E402


def load_sets(directory: Path, sets: dict) -> dict[str, tuple[list[bytes], int, int]]:
    loaded = {}
    for key, where in sets.items():
        data = (directory / where["file"]).read_bytes()
        records, start = [], 0
        for length in where["lengths"]:
            records.append(data[start:start + length])
            start += length
        loaded[key] = (records, where["width"], where["height"])
    return loaded


def call_of(case: dict, records: list[bytes], width: int, height: int) -> Callable[[], object]:
    """The case's call, ready to be timed."""
    factor = None if case["scale"] is None else (case["scale"],)
    if case["call"] == "mask":
        (record,) = records
        return lambda: tovik_mask.reconstruct_mask(record, width, height, scale=factor)
    if case["call"] == "loop":
        return lambda: [tovik_mask.reconstruct_mask(r, width, height) for r in records]
    options: dict = {}
    if case["threads"] is not None:
        options["threads"] = case["threads"]
    if case["dtype"] is not None:
        options["dtype"] = np.dtype(case["dtype"])
    if case["into_out"]:
        options["out"] = np.empty((len(records), height, width), np.float32)
    return lambda: tovik_mask_tools.reconstruct_masks(records, width, height, **options)


def digest_of(result: object) -> str:
    arrays = result if isinstance(result, list) else [result]
    digest = hashlib.blake2b(digest_size=32)
    for array in arrays:
        if not isinstance(array, np.ndarray):
            raise TypeError(f"the call gave {type(array).__name__}, not a NumPy array")
        digest.update(f"{array.dtype.str} {array.shape};".encode())
        digest.update(np.ascontiguousarray(array).view(np.uint8).data)
    return digest.hexdigest()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("directory", type=Path)
    parser.add_argument("--samples", type=int, default=3)
    parser.add_argument("--digests", action="store_true")
    args = parser.parse_args()
    manifest = json.loads((args.directory / "manifest.json").read_text())
    sets = load_sets(args.directory, manifest["sets"])

    times: dict[str, float] = {}
    digests: dict[str, str] = {}
    errors: dict[str, str] = {}
    for case in manifest["cases"]:
        name = case["name"]
        try:
            fn = call_of(case, *sets[case["records"]])
            result = fn()  # the warm-up call
            if args.digests:
                digests[name] = digest_of(result)
            del result
            times[name] = statistics.median(time_once(fn, case["loops"])
                                            for _ in range(args.samples))
        except (KeyboardInterrupt, SystemExit):
            raise
        except BaseException as failure:  # the module's internal failure is a BaseException
            errors[name] = f"{type(failure).__name__}: {failure}"
    print(json.dumps({"python": sys.version.split()[0], "numpy": np.__version__,
                      "module": tovik_mask.__file__, "times": times, "digests": digests,
                      "errors": errors}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
