"""The work on one file, as the command line runs it, possibly in a worker process.

Every job returns an ``Outcome`` and never raises for a bad file: the file's failure is a
value carrying the message of whatever refused it, so that one bad file never stops the
others and nothing unpicklable (such as the module's internal-failure exception) has to
cross back from a worker.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from tovik_mask import reconstruct_mask
from tovik_mask_tools import describe_record, encode_mask


@dataclass(frozen=True)
class RecordInfo:
    rows: int
    change_points: int
    least_width: int
    record_bytes: int


@dataclass(frozen=True)
class Outcome:
    source: str
    error: str | None = None
    info: RecordInfo | None = None


def failure_text(error: BaseException) -> str:
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return str(error) or type(error).__name__


def levels_of(mask: npt.NDArray[np.float32]) -> npt.NDArray[np.uint8]:
    """The 8-bit values behind a reconstructed mask (exact: each element is some v / 255)."""
    return np.rint(mask.astype(np.float64) * 255.0).astype(np.uint8)


def write_mask(mask: npt.NDArray[np.float32], out: Path) -> None:
    """.npy keeps the module's float32 values as they are; anything else is an 8-bit PNG."""
    out.parent.mkdir(parents=True, exist_ok=True)
    if out.suffix.lower() == ".npy":
        np.save(out, mask)
        return
    from PIL import Image

    Image.fromarray(levels_of(mask)).save(out, format="PNG")


def read_image(source: Path) -> npt.NDArray[Any]:
    """A .npy array as stored, or an image Pillow reads as 8-bit grayscale: colour, palette,
    bilevel and alpha images are converted to it, 16- and 32-bit ones refused."""
    if source.suffix.lower() == ".npy":
        array: npt.NDArray[Any] = np.load(source, allow_pickle=False)
        return array
    from PIL import Image

    with Image.open(source) as image:
        if image.mode in ("I", "F") or image.mode.startswith("I;"):
            # Converting these to 8 bits clips rather than scales: refuse, don't guess.
            raise ValueError(f"a mask holds 8-bit values, and this image has mode {image.mode}; "
                             "save it as 8-bit grayscale PNG or as .npy")
        return np.asarray(image if image.mode == "L" else image.convert("L"))


def _run(source: str, work: Callable[[], Outcome]) -> Outcome:
    try:
        return work()
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as error:  # also the module's internal failure, a BaseException
        return Outcome(source, error=failure_text(error))


def decode_one(source: str, out: str, width: int, height: int, scale: float | None) -> Outcome:
    def work() -> Outcome:
        record = Path(source).read_bytes()
        mask = reconstruct_mask(record, width, height, None if scale is None else (scale,))
        write_mask(mask, Path(out))
        return Outcome(source)

    return _run(source, work)


def encode_one(source: str, out: str) -> Outcome:
    def work() -> Outcome:
        record = encode_mask(read_image(Path(source)))
        target = Path(out)
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(record)
        return Outcome(source)

    return _run(source, work)


def info_one(source: str) -> Outcome:
    def work() -> Outcome:
        record = Path(source).read_bytes()
        summary = describe_record(record)
        return Outcome(source, info=RecordInfo(*summary, record_bytes=len(record)))

    return _run(source, work)
