"""Peak resident memory growth of one call, each measured in a fresh child process.

The child reads the record from a file (the lists that msgpack packed it from never exist
there), makes a tiny warm-up call so that NumPy and the module's once-per-process state are
in place, resets its peak RSS (VmHWM) and reads VmRSS, makes the one call and reads VmHWM
again while the result is still alive. The growth therefore counts the output itself.

Run alone: python benchmarks/memory.py
"""

from __future__ import annotations

import json
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

# No linear algebra here; idle BLAS threads would only add noise (a child inherits this).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

MIB = 1 << 20
# One row with the change point (0, 1), written out by hand.
TINY_RECORD = bytes.fromhex("91 91 91 92 00 01")


@dataclass(frozen=True)
class MemoryCase:
    label: str
    data: bytes
    width: int
    height: int
    scale: float | None = None
    numpy_full: bool = False  # measure numpy.full of the output shape instead, as a check


def status_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} missing from /proc/self/status")


def reset_peak() -> bool:
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
        return True
    except OSError:
        return False


def child(path: str, width: int, height: int, scale: str, numpy_full: bool) -> None:
    import gc

    import numpy as np
    import tovik_mask

    with open(path, "rb") as f:
        data = f.read()
    factor = None if scale == "none" else (float(scale),)
    try:
        tovik_mask.reconstruct_mask(TINY_RECORD, 4, 4, scale=factor)
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException:
        pass  # the real call below says why
    try:
        gc.collect()
        exact = reset_peak()
        before = status_kib("VmRSS") if exact else status_kib("VmHWM")
        if numpy_full:
            result = np.full((height, width), 0.5, np.float32)
        else:
            result = tovik_mask.reconstruct_mask(data, width, height, scale=factor)
        peak = status_kib("VmHWM")
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as failure:  # the module's internal failure is a BaseException
        print(json.dumps({"error": f"{type(failure).__name__}: {failure}"}))
        return
    print(json.dumps({"growth_kib": peak - before, "exact": exact,
                      "output_bytes": result.nbytes}))


def measure(case: MemoryCase, path: str) -> dict:
    with open(path, "wb") as f:
        f.write(case.data)
    scale = "none" if case.scale is None else repr(case.scale)
    command = [sys.executable, os.path.abspath(__file__), "--child", path, str(case.width),
               str(case.height), scale, "numpy" if case.numpy_full else "module"]
    done = subprocess.run(command, capture_output=True, text=True, timeout=300)
    lines = done.stdout.strip().splitlines()
    if done.returncode != 0 or not lines:
        return {"error": f"child failed ({done.returncode}): {done.stderr.strip()[-300:]}"}
    return json.loads(lines[-1])


def target_bytes(case: MemoryCase, output_bytes: int) -> float:
    """Unscaled: the float32 output + 10 %. Scaled: the source byte grid + the output + 10 %."""
    grid = 0 if case.scale is None else case.width * case.height
    return 1.1 * (grid + output_bytes)


def table(cases: list[MemoryCase]) -> list[str]:
    lines = [f"{'memory: one call':<34} {'growth':>10} {'output':>10} {'ratio':>7} "
             f"{'target':>8}  result"]
    # The children run at once: each measures its own peak, whatever the others hold.
    with tempfile.TemporaryDirectory(prefix="tovik-bench-") as directory, \
            ThreadPoolExecutor(len(cases) or 1) as pool:
        measured = pool.map(lambda k: measure(cases[k], os.path.join(directory, f"{k}.bin")),
                            range(len(cases)))
        for case, got in zip(cases, measured):
            if "error" in got:
                lines.append(f"{case.label:<34} not available: {got['error']}")
                continue
            growth = got["growth_kib"] * 1024
            output = got["output_bytes"]
            limit = target_bytes(case, output)
            verdict = "PASS" if growth <= limit else "MISS"
            if case.numpy_full:
                verdict = "(check)"
            note = "" if got["exact"] else "  (peak not resettable: lower bound)"
            lines.append(f"{case.label:<34} {growth / MIB:>6.1f} MiB {output / MIB:>6.1f} MiB "
                         f"{growth / output:>7.2f} {limit / output:>7.2f}x  {verdict}{note}")
    return lines


def standard_cases(quick: bool = False) -> list[MemoryCase]:
    """The main table's masks (a quick run's, with `quick`)."""
    import records

    dense, empty, up = records.dense(quick), records.empty(quick), records.upscale_source(quick)
    size = f"{dense.width}x{dense.height}"
    return [
        MemoryCase(f"1 dense {size}", dense.data, dense.width, dense.height),
        MemoryCase(f"  numpy.full {size}", b"", dense.width, dense.height, numpy_full=True),
        MemoryCase(f"2 empty {empty.width}x{empty.height}", empty.data, empty.width,
                   empty.height),
        MemoryCase(f"4 upscale {up.width}x{up.height} x2.0", up.data, up.width, up.height, 2.0),
        MemoryCase(f"5 downscale {size} x0.5", dense.data, dense.width, dense.height, 0.5),
    ]


if __name__ == "__main__":
    if len(sys.argv) == 7 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5],
              sys.argv[6] == "numpy")
    else:
        print("\n".join(table(standard_cases())))
