"""The error a record raises when it does not decode or does not fit the size (no NumPy)."""

from __future__ import annotations

from typing import Any

UNDECODABLE = "Failed to deserialize CompactMaskModel"


class RecordError(ValueError):
    """A record that does not decode, or does not fit the size.

    ``index`` is its place in the batch (the first such record; None outside a batch),
    ``reason`` is ``"undecodable"`` or ``"misfit"``, ``offset`` the byte offset where an
    undecodable record fails (None for a misfit) and ``why`` what is wrong there, in words.
    """

    def __init__(self, message: str, index: int | None, reason: str,
                 offset: int | None = None, why: str | None = None) -> None:
        super().__init__(message)
        self.index = index
        self.reason = reason
        self.offset = offset
        self.why = why

    def __reduce__(self) -> tuple[Any, ...]:  # so that it crosses to other processes whole
        return (type(self), (str(self), self.index, self.reason, self.offset, self.why))


RecordError.__module__ = "tovik_mask_tools"  # where users import it from


def undecodable(offset: int, why: str, index: int | None = None) -> RecordError:
    """The error of bytes refused at ``offset`` for the reason ``why``."""
    message = f"{UNDECODABLE}: at byte {offset}, {why}"
    if index is not None:
        message = f"record {index}: {message}"
    return RecordError(message, index, "undecodable", offset, why)
