"""Memory of sparse masks whose results are all kept: resident and peak growth per result.

A caller that keeps many masks with few rows in use should not have their empty rows
resident. In a fresh child process, one call's result is made and freed first (so that the
C library's heap holds a freed block of the output's size and serves it again, and its
threshold for mapping blocks of their own has risen past it), then `KEPT` results are made
and kept alive together; VmRSS and VmHWM are read before and after. The mask is 2048x2048
with change points in one row of every 100 (16 MiB of output, about 0.3 % of whose rows
hold points).

Run alone: python benchmarks/kept_memory.py
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import msgpack  # noqa: E402
import numpy as np  # noqa: E402

from memory import reset_peak, status_kib  # noqa: E402

MIB = 1 << 20
KEPT = 16
SIZE = 2048
EVERY = 100  # rows with points: one of every EVERY


def sparse_record() -> bytes:
    rng = np.random.default_rng(20240612)
    rows: list = []
    for i in range(SIZE):
        if i % EVERY:
            rows.append([])
            continue
        columns = np.sort(rng.choice(SIZE, size=16, replace=False))
        rows.append([[int(c), int(v)] for c, v in zip(columns, rng.integers(1, 256, 16))])
    return msgpack.packb([rows])


def child(path: str) -> None:
    import gc

    import tovik_mask

    with open(path, "rb") as f:
        data = f.read()
    first = tovik_mask.reconstruct_mask(data, SIZE, SIZE)
    del first
    gc.collect()
    if not reset_peak():
        raise RuntimeError("the peak resident memory cannot be reset here")
    before = status_kib("VmRSS")
    kept = [tovik_mask.reconstruct_mask(data, SIZE, SIZE) for _ in range(KEPT)]
    print(json.dumps({"rss_kib": status_kib("VmRSS") - before,
                      "peak_kib": status_kib("VmHWM") - before,
                      "output_bytes": kept[0].nbytes}))


def table() -> list[str]:
    with tempfile.TemporaryDirectory(prefix="tovik-kept-") as directory:
        path = os.path.join(directory, "record.bin")
        with open(path, "wb") as f:
            f.write(sparse_record())
        done = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", path],
                              capture_output=True, text=True, timeout=300)
    lines = [f"memory: {KEPT} kept results of a {SIZE}x{SIZE} mask, points in 1 row in {EVERY}"]
    out = done.stdout.strip().splitlines()
    if done.returncode != 0 or not out:
        return lines + [f"  not available: child failed ({done.returncode}): "
                        f"{done.stderr.strip()[-300:]}"]
    got = json.loads(out[-1])
    output = got["output_bytes"]
    for name in ("rss", "peak"):
        per_result = got[f"{name}_kib"] * 1024 / KEPT
        lines.append(f"  {name + ' growth per result':<30} {per_result / MIB:>7.2f} MiB  "
                     f"{per_result / output:>6.1%} of its {output / MIB:.0f} MiB output")
    return lines


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        child(sys.argv[2])
    else:
        print("\n".join(table()))
