"""Companion of ``tovik_mask``: writes masks as compact records and reads records' outlines.

``encode_mask(mask)`` is the inverse of ``tovik_mask.reconstruct_mask``: it returns the
smallest ``CompactMaskModel`` record (array form) of a 2-D uint8 or float mask, so that
``reconstruct_mask(encode_mask(m), width, height)`` equals ``m / 255`` bit for bit.
``describe_record(record)`` counts what a record holds, reading it exactly as
``reconstruct_mask`` does. ``reconstruct_masks(records, width, height)`` decodes many
records at once into one array, on every core. ``from_coco(rle)`` and
``to_coco(record, width, height)`` bring COCO RLE masks in and out (with pycocotools:
``pip install 'tovik-mask[coco]'``). The ``tovik-mask`` command line lives in
``tovik_mask_tools.cli``.
"""

import atexit
from collections.abc import Buffer
from importlib.metadata import version as _installed_version
from typing import TYPE_CHECKING, Any, NamedTuple

from tovik_mask_tools import _native
from tovik_mask_tools._errors import RecordError, undecodable
from tovik_mask_tools._native import describe_record as _describe_record
from tovik_mask_tools._native import encode_mask

if TYPE_CHECKING:
    from tovik_mask_tools._batch import reconstruct_masks
    from tovik_mask_tools._coco import from_coco, to_coco

# Before the interpreter finalizes, the native calls that let its lock go must have taken it
# back: one that asks for it later is ended in the middle of native code.
atexit.register(_native.settle_released_calls)


def __getattr__(name: str) -> Any:
    # The batch needs NumPy, which not every interpreter can import (one with a GIL of its
    # own cannot): it is imported on first use, so that the encoder works without it.
    if name == "reconstruct_masks":
        from tovik_mask_tools import _batch

        return getattr(_batch, name)
    if name in ("from_coco", "to_coco"):  # NumPy too, and pycocotools when called
        from tovik_mask_tools import _coco

        return getattr(_coco, name)
    raise AttributeError(f"module 'tovik_mask_tools' has no attribute {name!r}")


__all__ = ["RecordError", "RecordSummary", "describe_record", "encode_mask", "from_coco",
           "reconstruct_masks", "to_coco"]

# The package's version, written once in pyproject.toml and read from what pip installed.
__version__: str = _installed_version("tovik-mask")


class RecordSummary(NamedTuple):
    """What a record holds. A record leaves out trailing zero rows, and a row's last run
    reaches the end of the row whatever its width, so ``least_width`` × ``rows`` is the
    smallest mask the record fits, not necessarily the one it was made from. ``width`` and
    ``height`` are the size the record itself carries (as the command line writes it), or
    None."""

    rows: int
    change_points: int
    least_width: int  # 1 + the largest column, 0 when the record has no change points
    width: int | None = None
    height: int | None = None


def describe_record(record: Buffer) -> RecordSummary:
    """Counts the rows and change points of a record (any bytes-like object), its least
    width, and the size it carries. Raises ``RecordError`` (a ``ValueError``) for bytes that
    ``reconstruct_mask`` refuses to decode, saying where and why:
    ``Failed to deserialize CompactMaskModel: at byte 3, the record ends early, ...``."""
    described = _describe_record(record)
    if len(described) == 2:
        offset, why = described
        raise undecodable(offset, why)
    return RecordSummary(*described)
