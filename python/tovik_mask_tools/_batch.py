"""``reconstruct_masks``: many records decoded at once into one array, on every core.

The arguments are checked here; the records are then decoded by the native side without the
interpreter lock, on the calling thread and a pool of worker threads that lives across calls.
"""

from __future__ import annotations

import operator
import os
import sys
from collections.abc import Buffer, Iterable
from typing import Any, Literal, SupportsFloat, SupportsIndex, TypeAlias, overload

import numpy as np
import numpy.typing as npt

from tovik_mask_tools import _native
from tovik_mask_tools._errors import UNDECODABLE, RecordError, undecodable

__all__ = ["RecordError", "reconstruct_masks"]

_CELL_TYPES = (np.dtype(np.float32), np.dtype(np.uint8), np.dtype(np.bool_))
_U64_LIMIT = 1 << 64


def _size(name: str, value: Any) -> int:
    size = operator.index(value)
    if not 0 <= size < _U64_LIMIT:
        raise OverflowError(f"reconstruct_masks(): {name} must lie in 0 to 2^64 - 1, not {size}")
    return size


def _factor(scale: Any) -> Any:
    if scale is None:
        return None
    if not isinstance(scale, tuple):
        raise TypeError("reconstruct_masks(): scale must be None or a tuple (factor,), "
                        f"not {type(scale).__name__}")
    if len(scale) != 1:
        raise ValueError("reconstruct_masks(): scale must be a tuple of one factor, "
                         f"not of {len(scale)}")
    return scale[0]


def _cell_type(dtype: Any) -> np.dtype[Any]:
    try:
        cell: np.dtype[Any] = np.dtype(dtype)
    except TypeError as error:
        raise TypeError(f"reconstruct_masks(): dtype {dtype!r} is not a NumPy dtype") from error
    if cell not in _CELL_TYPES:
        raise TypeError(f"reconstruct_masks(): dtype must be float32, uint8 or bool, not {cell}")
    return cell


def _thread_count(threads: Any, masks: int) -> int:
    if threads is None:
        try:
            cores = len(os.sched_getaffinity(0))
        except AttributeError:  # not offered on every system
            cores = os.cpu_count() or 1
        return max(1, min(cores, masks))
    if isinstance(threads, bool):
        raise TypeError("reconstruct_masks(): threads must be None or a whole number, not bool")
    count = operator.index(threads)
    if count < 1:
        raise ValueError(f"reconstruct_masks(): threads must be at least 1, not {count}")
    return max(1, min(count, masks))


def _checked_out(out: Any, shape: tuple[int, int, int], cell: np.dtype[Any]) -> npt.NDArray[Any]:
    if not isinstance(out, np.ndarray):
        raise TypeError(f"reconstruct_masks(): out must be a NumPy array, not {type(out).__name__}")
    if out.dtype != cell:
        raise TypeError(f"reconstruct_masks(): out has dtype {out.dtype}, but the masks are {cell}")
    if out.shape != shape:
        raise ValueError(f"reconstruct_masks(): out has shape {out.shape}, but the masks need "
                         f"{shape}")
    if not out.flags.c_contiguous:
        raise ValueError("reconstruct_masks(): out must be C-contiguous")
    if not out.flags.writeable:
        raise ValueError("reconstruct_masks(): out must be writeable")
    return out


# What each dtype may be given as, for the type checker: the result's dtype follows it.
_Float32: TypeAlias = type[np.float32] | np.dtype[np.float32] | Literal["float32", "f4", "f"]
_UInt8: TypeAlias = type[np.uint8] | np.dtype[np.uint8] | Literal["uint8", "u1", "B"]
_Bool: TypeAlias = (type[bool] | type[np.bool_] | np.dtype[np.bool_]
                    | Literal["bool", "b1", "?"])
_Scale: TypeAlias = tuple[SupportsFloat | SupportsIndex] | None


@overload
def reconstruct_masks(records: Iterable[Buffer], width: SupportsIndex, height: SupportsIndex,
                      scale: _Scale = None, *, dtype: _Float32 = ...,
                      out: npt.NDArray[np.float32] | None = None,
                      threads: SupportsIndex | None = None) -> npt.NDArray[np.float32]: ...


@overload
def reconstruct_masks(records: Iterable[Buffer], width: SupportsIndex, height: SupportsIndex,
                      scale: _Scale = None, *, dtype: _UInt8,
                      out: npt.NDArray[np.uint8] | None = None,
                      threads: SupportsIndex | None = None) -> npt.NDArray[np.uint8]: ...


@overload
def reconstruct_masks(records: Iterable[Buffer], width: SupportsIndex, height: SupportsIndex,
                      scale: _Scale = None, *, dtype: _Bool,
                      out: npt.NDArray[np.bool_] | None = None,
                      threads: SupportsIndex | None = None) -> npt.NDArray[np.bool_]: ...


def reconstruct_masks(records: Iterable[Buffer], width: SupportsIndex, height: SupportsIndex,
                      scale: _Scale = None, *, dtype: Any = np.float32,
                      out: npt.NDArray[Any] | None = None,
                      threads: SupportsIndex | None = None) -> npt.NDArray[Any]:
    """Decodes every record as ``reconstruct_mask(record, width, height, scale)`` does, into
    one array of shape (N, rows, columns).

    ``records`` is a sequence (or any iterable) of bytes-like objects (bytes, bytearray,
    memoryview, any C-contiguous buffer). ``dtype`` float32 gives exactly the values
    ``reconstruct_mask`` gives; uint8 the 8-bit levels; bool whether the level is not 0.
    ``out``, if given, is a C-contiguous, writeable array of exactly that shape and dtype,
    which is written and returned. ``threads`` is how many threads decode (None: the cores
    this process may run on), at most N. The interpreter lock is released while the records are decoded.

    Raises ``RecordError`` (a ``ValueError``) naming the first record that does not decode
    or does not fit the size; the masks before it are then written, the others of ``out``
    hold anything.
    """
    if isinstance(records, (bytes, bytearray, memoryview)):
        raise TypeError("reconstruct_masks(): records must be a sequence of records, not one "
                        "record")
    batch = records if isinstance(records, (list, tuple)) else list(records)
    columns_in = _size("width", width)
    rows_in = _size("height", height)
    factor = _factor(scale)
    cell = _cell_type(dtype)
    workers = _thread_count(threads, len(batch))
    rows, columns = _native.mask_size(columns_in, rows_in, factor)
    shape = (len(batch), rows, columns)
    if out is None:
        if len(batch) * rows * columns * cell.itemsize > sys.maxsize:
            raise MemoryError(f"reconstruct_masks(): masks of shape {shape} do not fit in memory")
        out = np.empty(shape, cell)
    else:
        out = _checked_out(out, shape, cell)
    fault = _native.decode_masks(batch, columns_in, rows_in, factor, out, workers)
    if fault is not None:
        index, reason = fault
        raise _record_error(index, reason, batch[index], columns_in, rows_in)
    return out


def _record_error(index: int, reason: str, record: Any, width: int, height: int) -> RecordError:
    """The error of the first failing record: where and why it does not decode, or a
    misfit's reason in the command line's words."""
    from tovik_mask_tools import describe_record
    from tovik_mask_tools._sizes import fit_problem

    try:
        summary = describe_record(record)
    except RecordError as error:
        return undecodable(error.offset or 0, error.why or "", index)
    if reason != "misfit":  # a record that changed while it was decoded
        return RecordError(f"record {index}: {UNDECODABLE}", index, reason)
    why = fit_problem(summary, width, height) or f"does not fit {width} x {height}"
    return RecordError(f"record {index}: {why}", index, reason, None, why)
