"""Running the tovik-mask command line in a child process, as a user would, and reading
back what it wrote."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import msgpack  # type: ignore[import-untyped]
import numpy as np
from PIL import Image

from record_reference import change_points

COMMAND = [sys.executable, "-m", "tovik_mask_tools.cli"]


def tovik_mask(*args: object, cwd: Path, **options: object) -> subprocess.CompletedProcess[str]:
    return subprocess.run([*COMMAND, *map(str, args)], capture_output=True, text=True,
                          cwd=cwd, timeout=120, **options)  # type: ignore[call-overload]


def png_levels(path: Path) -> np.ndarray:
    with Image.open(path) as image:
        assert image.mode == "L"
        return np.asarray(image)


def leftovers(folder: Path) -> list[str]:
    """Files a run must never leave behind: temporary or hidden ones, anywhere below."""
    return sorted(str(p.relative_to(folder)) for p in folder.rglob(".*"))


def sized_record(mask: np.ndarray) -> bytes:
    """The record ``encode`` writes: the smallest one in the map form that also carries the
    mask's size, keys in the order width, height, data."""
    height, width = np.asarray(mask).shape
    return msgpack.packb({"width": width, "height": height, "data": change_points(mask)})
