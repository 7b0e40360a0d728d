"""The benchmark's inputs: masks with random change points, packed by the msgpack package.

Every record is built from a fixed seed, so each run measures the same bytes.
"""

from __future__ import annotations

from dataclasses import dataclass

import msgpack
import numpy as np

SEED = 20240611


@dataclass(frozen=True)
class Record:
    name: str
    data: bytes
    width: int
    height: int
    points_per_row: int


def random_rows(rng: np.random.Generator, width: int, height: int, points: int) -> list:
    """`height` rows of `points` change points at distinct rising columns, random values."""
    rows = np.empty((height, points, 2), dtype=np.int64)
    for i in range(height):
        rows[i, :, 0] = np.sort(rng.choice(width, size=points, replace=False))
    rows[:, :, 1] = rng.integers(0, 256, size=(height, points))
    return rows.tolist()


def change_point_record(name: str, width: int, height: int, points: int, seed: int) -> Record:
    rows = random_rows(np.random.default_rng(seed), width, height, points)
    return Record(name, msgpack.packb([rows]), width, height, points)


def empty_record(name: str, width: int, height: int) -> Record:
    return Record(name, msgpack.packb([[]]), width, height, 0)


def decode_only(record: Record) -> bytes:
    """The record in map form with a second, ignored key whose value is the never-used byte
    0xc1: the module decodes all of `data`, expanding it as it goes, then refuses the record,
    so a call costs the whole call but the hand-off (plus raising ValueError)."""
    assert record.data[0] == 0x91, "records are packed as a one-element fixarray"
    return b"\x82\xa4data" + record.data[1:] + b"\xa1x\xc1"


def dense() -> Record:
    return change_point_record("dense", 4096, 4096, 256, SEED)


def empty() -> Record:
    return empty_record("empty", 8192, 8192)


def small() -> Record:
    return change_point_record("small", 64, 64, 8, SEED + 1)


def upscale_source() -> Record:
    # The same run length as the dense mask (16 columns on average), at half the size.
    return change_point_record("upscale source", 2048, 2048, 128, SEED + 2)
