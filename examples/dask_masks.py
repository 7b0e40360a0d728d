"""Decoding a dataset of records on Dask's distributed scheduler.

    python examples/dask_masks.py [--workers 2] [--masks 2000] [--size 256]

A local cluster of worker processes stands in for a real one (give the Client a
scheduler's address instead). The records are split into partitions, each partition is
decoded on a worker with one reconstruct_masks call (on that worker's share of the cores),
and only a small result per mask travels back: its area and its bounding box. The same
figures are then computed with a plain loop of reconstruct_mask calls, and the two compared.
"""

from __future__ import annotations

import argparse
import os
import sys
from typing import NamedTuple

import msgpack
import numpy as np
import numpy.typing as npt

from tovik_mask import reconstruct_mask
from tovik_mask_tools import reconstruct_masks


class MaskStats(NamedTuple):
    area: int  # cells whose level is not 0
    box: tuple[int, int, int, int] | None  # first row, first column, last row, last column


def make_dataset(count: int, size: int, seed: int = 7) -> list[bytes]:
    """Records of discs and rings at random places, as a dataset of instance masks might
    hold; some masks are empty."""
    rng = np.random.default_rng(seed)
    records = []
    for _ in range(count):
        rows: list[list[list[int]]] = []
        if rng.random() >= 0.1:
            cy, cx = rng.integers(0, size, 2)
            radius = int(rng.integers(2, size // 4))
            level = int(rng.integers(1, 256))
            for y in range(min(size, cy + radius + 1)):
                half = radius * radius - (y - cy) ** 2
                if half < 0:
                    rows.append([])
                    continue
                reach = int(half ** 0.5)
                start, stop = max(0, cx - reach), min(size, cx + reach + 1)
                rows.append([[int(start), level]] + ([[int(stop), 0]] if stop < size else []))
        records.append(msgpack.packb([rows]))
    return records


def stats_of(masks: npt.NDArray[np.bool_]) -> list[MaskStats]:
    stats = []
    for mask in masks:
        rows = np.flatnonzero(mask.any(axis=1))
        if rows.size == 0:
            stats.append(MaskStats(0, None))
            continue
        columns = np.flatnonzero(mask.any(axis=0))
        stats.append(MaskStats(int(mask.sum()), (int(rows[0]), int(columns[0]),
                                                 int(rows[-1]), int(columns[-1]))))
    return stats


def decode_partition(records: list[bytes], size: int,
                     threads: int | None = None) -> list[MaskStats]:
    """What one worker does with its partition: one batch call, then the figures."""
    return stats_of(reconstruct_masks(records, size, size, dtype=np.bool_, threads=threads))


def decode_on_cluster(records: list[bytes], size: int, workers: int,
                      partitions: int) -> list[MaskStats]:
    from dask.distributed import Client, LocalCluster

    # The workers share this machine's cores; on a real cluster each has its own.
    threads = max(1, len(os.sched_getaffinity(0)) // workers)
    bounds = np.linspace(0, len(records), partitions + 1).astype(int)
    parts = [records[a:b] for a, b in zip(bounds[:-1], bounds[1:])]
    with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        scattered = client.scatter(parts)
        futures = client.map(decode_partition, scattered, size=size, threads=threads)
        results = client.gather(futures)
    return [stats for part in results for stats in part]


def decode_locally(records: list[bytes], size: int) -> list[MaskStats]:
    return stats_of(np.stack([reconstruct_mask(r, size, size) != 0 for r in records])
                    if records else np.zeros((0, size, size), np.bool_))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--workers", type=int, default=2, help="worker processes (default 2)")
    parser.add_argument("--masks", type=int, default=2000, help="records in the dataset")
    parser.add_argument("--size", type=int, default=256, help="masks are SIZE x SIZE")
    parser.add_argument("--partitions", type=int, default=8, help="partitions of the records")
    args = parser.parse_args(argv)

    records = make_dataset(args.masks, args.size)
    on_cluster = decode_on_cluster(records, args.size, args.workers, args.partitions)
    locally = decode_locally(records, args.size)
    covered = sum(stats.area for stats in on_cluster)
    print(f"{len(on_cluster)} masks decoded on {args.workers} workers in {args.partitions} "
          f"partitions: {sum(s.box is None for s in on_cluster)} empty, {covered} cells set")
    if on_cluster != locally:
        print("the cluster's figures differ from the local loop's", file=sys.stderr)
        return 1
    print("the same figures as a local loop of reconstruct_mask")
    return 0


if __name__ == "__main__":
    sys.exit(main())
