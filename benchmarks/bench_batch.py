"""The batch benchmark: python benchmarks/bench_batch.py [--quick]

Median times of tovik_mask_tools.reconstruct_masks, measured side by side with what it is
judged against in the same run, and their ratios:

7. 1000 small 64 x 64 records (8 change points a row) on 1, 2, 4, 8 threads (as the machine
   allows) against one thread and against 1000 reconstruct_mask calls; with min(8, cores)
   threads the target is at least 0.5 x T times one thread's speed.
8. 64 dense 1024 x 1024 records (64 change points a row), into a fresh output and into a
   reused `out`, against numpy.copyto of a float32 array of the same size in slices on a
   thread pool of the same size (memory bound; it lets the interpreter lock go too); target
   into `out`: within 1.5 x of that.
9. One dense 4096 x 4096 record (256 change points a row) as uint8 and as bool against the
   float32 call (target at least 1.5 x faster), and against the same uint8 mask stored with
   zstd (level 3) and decompressed into a NumPy array (target: faster).
10. The 64 dense masks of 8 as binary COCO RLEs decoded by pycocotools.mask.decode in one
   call on the list, against reconstruct_masks(..., dtype=bool): target at least 10 x faster.

Every output is first checked against reconstruct_mask and the peers.
"""

from __future__ import annotations

import argparse
import os
import sys
from concurrent.futures import ThreadPoolExecutor

# No linear algebra here; idle BLAS threads would only add noise.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

from checks import Checks  # noqa: E402
from records import pack_rows, random_rows_array  # noqa: E402
from table import Row, Target, print_table  # noqa: E402
from timing import side_by_side  # noqa: E402
from tovik_mask import reconstruct_mask  # noqa: E402
from tovik_mask_tools import reconstruct_masks  # noqa: E402

SEED = 20261218


def records_of(count: int, width: int, height: int, points: int, seed: int,
               quick: bool = False) -> list[bytes]:
    """`count` records drawn from one seed; with `quick`, by the faster rule of quick runs."""
    rng = np.random.default_rng(seed)
    return [pack_rows(random_rows_array(rng, width, height, points, quick))
            for _ in range(count)]


def levels_of(floats: np.ndarray) -> np.ndarray:
    return np.rint(floats.astype(np.float64) * 255).astype(np.uint8)


def cores() -> int:
    return len(os.sched_getaffinity(0))


def small_batch(checks: Checks, repetitions: int, batch: list[bytes]) -> list[Row]:
    expected = np.stack([reconstruct_mask(r, 64, 64) for r in batch])
    checks.compare("1000 small, 8 threads, against reconstruct_mask",
                   reconstruct_masks(batch, 64, 64, threads=8).view(np.uint32),
                   expected.view(np.uint32))
    counts = [t for t in (1, 2, 4, 8) if t <= cores()]
    aimed = min(8, cores())
    if aimed not in counts:
        counts.append(aimed)
    calls = [lambda t=t: reconstruct_masks(batch, 64, 64, threads=t) for t in counts]
    one_by_one = lambda: [reconstruct_mask(r, 64, 64) for r in batch]  # noqa: E731
    times = side_by_side(calls + [one_by_one], repetitions)
    single, loop = times[0], times[-1]
    rows = []
    for t, seconds in zip(counts, times):
        target = Target(1 / (0.5 * t)) if t == aimed and t > 1 else None
        rows.append(Row(f"7 1000 small, threads={t}", seconds, "threads=1", single, target))
    for t, seconds in zip(counts, times):
        rows.append(Row(f"7 1000 small, threads={t}", seconds, "1000 reconstruct_mask", loop,
                        None))
    return rows


def dense_batch(checks: Checks, repetitions: int,
                batch: list[bytes]) -> list[Row]:
    threads = min(cores(), len(batch))
    expected = np.stack([reconstruct_mask(r, 1024, 1024) for r in batch])
    out = np.empty_like(expected)
    checks.compare("64 dense into out, against reconstruct_mask",
                   reconstruct_masks(batch, 1024, 1024, out=out).view(np.uint32),
                   expected.view(np.uint32))
    source = np.full(expected.shape, 0.5, np.float32)
    target = np.empty_like(source)
    pool = ThreadPoolExecutor(threads)

    def copy_in_slices() -> None:
        list(pool.map(lambda k: np.copyto(target[k], source[k]), range(len(batch))))

    fresh, into_out, copied = side_by_side([
        lambda: reconstruct_masks(batch, 1024, 1024, threads=threads),
        lambda: reconstruct_masks(batch, 1024, 1024, out=out, threads=threads),
        copy_in_slices,
    ], repetitions)
    pool.shutdown()
    label = f"copyto, {threads} threads"
    return [Row("8 64 dense 1024^2, fresh", fresh, label, copied, None),
            Row("8 64 dense 1024^2, into out", into_out, label, copied, Target(1.5))]


def narrow_cells(checks: Checks, repetitions: int, record: bytes) -> list[Row]:
    levels = levels_of(reconstruct_mask(record, 4096, 4096))
    checks.compare("dense 4096^2 uint8, against reconstruct_mask",
                   reconstruct_masks([record], 4096, 4096, dtype=np.uint8)[0], levels)
    checks.compare("dense 4096^2 bool, against reconstruct_mask",
                   reconstruct_masks([record], 4096, 4096, dtype=np.bool_)[0], levels != 0)
    calls = {
        "uint8": lambda: reconstruct_masks([record], 4096, 4096, dtype=np.uint8),
        "bool": lambda: reconstruct_masks([record], 4096, 4096, dtype=np.bool_),
        "float32": lambda: reconstruct_masks([record], 4096, 4096),
    }
    try:
        import zstandard
    except ImportError:
        print("note   zstandard is not installed: the zstd peer is left out "
              "(pip install zstandard)")
        zstd = None
    else:
        stored = zstandard.ZstdCompressor(level=3).compress(levels.tobytes())
        decompressor = zstandard.ZstdDecompressor()
        print(f"sizes  dense 4096^2: record {len(record) / 2**20:.2f} MiB, "
              f"zstd level 3 {len(stored) / 2**20:.2f} MiB")

        def zstd() -> np.ndarray:
            return np.frombuffer(decompressor.decompress(stored), np.uint8).reshape(4096, 4096)

        checks.compare("zstd peer, against reconstruct_mask", zstd(), levels)
        calls["zstd"] = zstd
    times = dict(zip(calls, side_by_side(list(calls.values()), repetitions)))
    rows = []
    for kind in ("uint8", "bool"):
        rows.append(Row(f"9 dense 4096^2 {kind}", times[kind], "float32 call", times["float32"],
                        Target(1 / 1.5)))
    for kind in ("uint8", "bool"):
        rows.append(Row(f"9 dense 4096^2 {kind}", times[kind], "zstd level 3, decompressed",
                        times.get("zstd"), Target(1.0, strict=True)))
    return rows


def coco_peer(checks: Checks, repetitions: int, batch: list[bytes]) -> list[Row]:
    try:
        from pycocotools import mask as coco
    except ImportError:
        print("note   pycocotools is not installed: the COCO RLE peer is left out "
              "(pip install pycocotools)")
        return [Row("10 64 dense bool", None, "pycocotools RLE decode", None, Target(0.1))]
    binary = reconstruct_masks(batch, 1024, 1024, dtype=np.bool_)
    rles = coco.encode(np.asfortranarray(binary.transpose(1, 2, 0).astype(np.uint8)))
    checks.compare("COCO RLE peer, against reconstruct_masks",
                   np.ascontiguousarray(coco.decode(rles).transpose(2, 0, 1)).astype(np.bool_),
                   binary)
    mine, theirs = side_by_side([
        lambda: reconstruct_masks(batch, 1024, 1024, dtype=np.bool_),
        lambda: coco.decode(rles),
    ], repetitions)
    return [Row("10 64 dense bool", mine, "pycocotools RLE decode", theirs, Target(0.1))]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="a fast smoke run: few repetitions, figures not to be trusted")
    quick = parser.parse_args().quick
    repetitions = 3 if quick else 15
    print(f"batch benchmark: {cores()} cores this process may run on")
    checks = Checks()
    dense = records_of(64, 1024, 1024, 64, SEED + 2, quick)
    rows = small_batch(checks, repetitions, records_of(1000, 64, 64, 8, SEED, quick))
    rows += dense_batch(checks, repetitions, dense)
    rows += narrow_cells(checks, repetitions, records_of(1, 4096, 4096, 256, SEED + 1, quick)[0])
    rows += coco_peer(checks, repetitions, dense)
    print()
    print_table(rows)
    if checks.mismatches:
        print("!!!!!! MISMATCH: reconstruct_masks and a peer disagree on: "
              + ", ".join(checks.mismatches))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
