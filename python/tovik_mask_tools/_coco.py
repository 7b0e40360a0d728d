"""COCO run-length masks in and out of records, through pycocotools.

A COCO RLE ``{"size": [h, w], "counts": ...}`` lists the runs of a mask of 0 and 1 in
column-major order, starting with a run of 0; ``counts`` is either the list of run lengths
(uncompressed) or pycocotools' compressed text of them (bytes or str). A record lists rows.
``from_coco`` turns the one into the other (255 where the RLE is set), ``to_coco`` the other
way (set where the level is not 0), so that ``to_coco(from_coco(rle), w, h)`` is the
compressed form of ``rle``.

pycocotools decodes and encodes; what is checked here is only what it does not check itself
and would read past its buffers for: the runs must add up to h × w, none may be negative,
and the compressed text must be text that it reads without overflow.
"""

from __future__ import annotations

import math
import operator
from collections.abc import Buffer, Mapping, Sequence
from typing import Any, SupportsIndex, TypedDict

import numpy as np
import numpy.typing as npt

from tovik_mask_tools._native import encode_mask

__all__ = ["CocoRle", "from_coco", "to_coco"]

INSTALL_HINT = "pip install 'tovik-mask[coco]'"
_WIDEST = 65536  # columns a record can address

# pycocotools keeps a count as a 32-bit unsigned number, and reads each number of the
# compressed text in C ``int`` chunks of 5 bits: the 7th chunk is shifted by 30 bits, so only
# 0 or 1 fits there without overflow. The numbers it reads exactly are those in
# [-2^29, 2^31), and so are the numbers its encoder writes for counts and for the
# differences between counts two apart that lie there.
_FEWEST_READ = -(2**29)
_MOST_READ = 2**31 - 1
_LARGEST_COUNT = 2**32 - 1


class CocoRle(TypedDict):
    """A compressed COCO RLE, as ``pycocotools.mask.encode`` returns it."""

    size: list[int]
    counts: bytes


def mask_api() -> Any:
    """``pycocotools.mask``, or ``ModuleNotFoundError`` saying what to install."""
    try:
        from pycocotools import mask  # type: ignore[import-untyped,import-not-found,unused-ignore]
    except ImportError as error:
        raise ModuleNotFoundError(
            f"COCO masks need pycocotools, which is not installed: {INSTALL_HINT}",
            name="pycocotools") from error
    return mask


def _whole(value: object, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, SupportsIndex):
        raise TypeError(f"{what} must be a whole number, not {type(value).__name__}")
    return operator.index(value)


def mask_size(height: object, width: object, what: str) -> tuple[int, int]:
    """Checked sizes of a mask: whole numbers of at least 0, at most 65536 columns."""
    rows, columns = _whole(height, f"{what}'s height"), _whole(width, f"{what}'s width")
    if rows < 0 or columns < 0:
        raise ValueError(f"{what}'s size must not be negative, not {rows} x {columns} "
                         "(height x width)")
    if columns > _WIDEST:
        raise ValueError(f"{what} is {columns} columns wide, and a record is at most "
                         f"{_WIDEST} columns wide")
    return rows, columns


def _compressed_counts(text: bytes) -> list[int]:
    """The counts of pycocotools' compressed text, read as it reads them: 5 bits a
    character from "0" on, 0x20 marking that more follow and 0x10 in the last one the sign;
    from the fourth count on, each is the difference from the count two before it."""
    counts: list[int] = []
    value = shift = 0
    for place, byte in enumerate(text):
        chunk = byte - 48
        if not 0 <= chunk < 64:
            raise ValueError(f"its counts hold {chr(byte)!r} at {place}, which compressed "
                             "counts never hold")
        if shift == 30 and (chunk & 0x3F) > 1:
            raise ValueError(f"its counts hold a number at {place} larger than pycocotools "
                             "reads")
        value |= (chunk & 0x1F) << shift
        shift += 5
        if chunk & 0x20:
            continue
        if chunk & 0x10:
            value -= 1 << shift
        if len(counts) > 2:
            value += counts[-2]
        if not 0 <= value <= _LARGEST_COUNT:
            raise ValueError(f"its counts give run {len(counts)} a length of {value}")
        counts.append(value)
        value = shift = 0
    if shift:
        raise ValueError("its counts end in the middle of a number")
    return counts


def _uncompressed_counts(counts: Sequence[object]) -> list[int]:
    runs = [_whole(count, "a run length") for count in counts]
    for index, run in enumerate(runs):
        if run < 0:
            raise ValueError(f"its counts give run {index} a length of {run}")
        if run > _MOST_READ:
            raise ValueError(f"its run {index} of {run} cells is longer than pycocotools "
                             "reads back")
        # pycocotools compresses the fourth run on as the difference from two runs before.
        if index > 2 and not _FEWEST_READ <= run - runs[index - 2] <= _MOST_READ:
            raise ValueError(f"its runs {index - 2} and {index} ({runs[index - 2]} and {run}) "
                             "differ by more than pycocotools reads back")
    return runs


def _counts_text(counts: object) -> bytes | list[int]:
    if isinstance(counts, str):
        if not counts.isascii():
            raise ValueError("its counts are not compressed counts: they hold characters "
                             "other than ASCII")
        return counts.encode("ascii")
    if isinstance(counts, (bytes, bytearray, memoryview)):
        return bytes(counts)
    if isinstance(counts, np.ndarray) and counts.ndim == 1 and counts.dtype.kind in "iu":
        return _uncompressed_counts(counts.tolist())
    if isinstance(counts, (list, tuple)):
        return _uncompressed_counts(counts)
    raise TypeError("its counts must be compressed (bytes or str) or a list of run lengths, "
                    f"not {type(counts).__name__}")


def rle_mask(rle: object) -> npt.NDArray[np.uint8]:
    """The mask of 0 and 1 (shape (h, w), column-major) that a COCO RLE describes. Raises
    ``TypeError`` or ``ValueError`` saying what is wrong with it (as "its counts ...")."""
    api = mask_api()
    if not isinstance(rle, Mapping):
        raise TypeError(f"a COCO RLE is a dict with \"size\" and \"counts\", not "
                        f"{type(rle).__name__}")
    for key in ("size", "counts"):
        if key not in rle:
            raise ValueError(f"the RLE has no {key!r}")
    size = rle["size"]
    if isinstance(size, (str, bytes)) or not isinstance(size, Sequence) or len(size) != 2:
        raise ValueError(f"its size must be [height, width], not {size!r}")
    height, width = mask_size(size[0], size[1], "the RLE")
    counts = _counts_text(rle["counts"])
    runs = _compressed_counts(counts) if isinstance(counts, bytes) else counts
    if sum(runs) != height * width:
        raise ValueError(f"its runs cover {sum(runs)} cells, and a mask of {height} x {width} "
                         f"has {height * width}")
    if isinstance(counts, list):
        compressed = api.frPyObjects({"size": [height, width], "counts": counts}, height, width)
    else:
        compressed = {"size": [height, width], "counts": counts}
    decoded: npt.NDArray[np.uint8] = api.decode(compressed)
    return decoded


def polygon_mask(polygons: object, height: int, width: int) -> npt.NDArray[np.uint8]:
    """The mask of 0 and 1 (column-major) that COCO polygons ([x0, y0, x1, y1, ...] each)
    cover in an image of ``height`` × ``width``, rasterised by pycocotools."""
    if not isinstance(polygons, list) or not polygons:
        raise ValueError("its segmentation is an empty list of polygons")
    points: list[list[float]] = []
    for index, polygon in enumerate(polygons):
        if not isinstance(polygon, list):
            raise TypeError(f"its polygon {index} must be a list of coordinates, not "
                            f"{type(polygon).__name__}")
        if len(polygon) < 6 or len(polygon) % 2:
            raise ValueError(f"its polygon {index} has {len(polygon)} coordinates; a polygon "
                             "has at least 3 points, an x and a y each")
        if not all(isinstance(c, (int, float)) and not isinstance(c, bool) and math.isfinite(c)
                   for c in polygon):
            raise ValueError(f"its polygon {index} holds coordinates that are not finite "
                             "numbers")
        points.append([float(c) for c in polygon])
    api = mask_api()
    merged = api.merge(api.frPyObjects(points, height, width))
    decoded: npt.NDArray[np.uint8] = api.decode(merged)
    return decoded


def record_of(mask: npt.NDArray[np.uint8], with_size: bool) -> bytes:
    """The record of a mask of 0 and 1: 255 where it is 1."""
    return encode_mask(mask.view(np.bool_), with_size=with_size)


def from_coco(rle: Mapping[str, object], *, with_size: bool = False) -> bytes:
    """The record of a COCO RLE ``{"size": [h, w], "counts": ...}``, compressed (bytes or
    str) or not (a list of run lengths): level 255 where the RLE is set, 0 elsewhere, row by
    row as ``reconstruct_mask(record, w, h)`` reads it. With ``with_size`` the record
    carries w and h (``encode_mask``'s map form).

    Raises ``TypeError`` or ``ValueError`` for an RLE that is not one (runs that do not
    cover h × w, negative runs, text that is not compressed counts), and
    ``ModuleNotFoundError`` when pycocotools is not installed.
    """
    try:
        mask = rle_mask(rle)
    except (TypeError, ValueError) as error:
        raise type(error)(f"from_coco(): {error}") from None
    return record_of(mask, with_size)


def to_coco(record: Buffer, width: SupportsIndex, height: SupportsIndex) -> CocoRle:
    """The compressed COCO RLE of a record's mask of ``width`` × ``height``: set where the
    level is not 0. The same dict, byte for byte, as ``pycocotools.mask.encode`` gives for
    that mask (``{"size": [height, width], "counts": b"..."}``).

    Raises ``RecordError`` (a ``ValueError``) for a record that does not decode or does not
    fit the size, and ``ModuleNotFoundError`` when pycocotools is not installed.
    """
    api = mask_api()
    from tovik_mask_tools._batch import RecordError, reconstruct_masks

    try:
        flags = reconstruct_masks([record], width, height, dtype=np.bool_, threads=1)[0]
    except RecordError as error:  # told as describe_record tells it: no place in a batch
        raise RecordError(str(error).removeprefix("record 0: "), None, error.reason,
                          error.offset, error.why) from None
    encoded: Any = api.encode(np.asfortranarray(flags.view(np.uint8)))
    rle: CocoRle = encoded
    return rle
