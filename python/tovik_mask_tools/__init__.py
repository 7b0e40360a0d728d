"""Companion of ``tovik_mask``: writes masks as compact records and reads records' outlines.

``encode_mask(mask)`` is the inverse of ``tovik_mask.reconstruct_mask``: it returns the
smallest ``CompactMaskModel`` record (array form) of a 2-D uint8 or float mask, so that
``reconstruct_mask(encode_mask(m), width, height)`` equals ``m / 255`` bit for bit.
``describe_record(record)`` counts what a record holds, reading it exactly as
``reconstruct_mask`` does. The ``tovik-mask`` command line lives in ``tovik_mask_tools.cli``.
"""

from collections.abc import Buffer
from importlib.metadata import version as _installed_version
from typing import NamedTuple

from tovik_mask_tools._native import describe_record as _describe_record
from tovik_mask_tools._native import encode_mask

__all__ = ["RecordSummary", "describe_record", "encode_mask"]

# The package's version, written once in pyproject.toml and read from what pip installed.
__version__: str = _installed_version("tovik-mask")


class RecordSummary(NamedTuple):
    """What a record holds. A record leaves out trailing zero rows, and a row's last run
    reaches the end of the row whatever its width, so ``least_width`` × ``rows`` is the
    smallest mask the record fits, not necessarily the one it was made from."""

    rows: int
    change_points: int
    least_width: int  # 1 + the largest column, 0 when the record has no change points


def describe_record(record: Buffer) -> RecordSummary:
    """Counts the rows and change points of a record (any bytes-like object) and its least
    width. Raises ``ValueError("Failed to deserialize CompactMaskModel")`` for bytes that
    ``reconstruct_mask`` refuses to decode."""
    return RecordSummary(*_describe_record(record))
