"""The calls the benchmark times: the module, its peers and the references beside them."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable

import numpy as np
import tovik_mask

import peers
import png_peer
import records


@dataclass(frozen=True)
class Call:
    """One way of producing a mask (or of writing an array as large); `run` returns it."""
    label: str
    run: Callable[[], object]


def factor_of(scale: float | None) -> tuple[float] | None:
    return None if scale is None else (scale,)


def module_call(record: records.Record, scale: float | None = None) -> Call:
    factor = factor_of(scale)
    return Call("tovik_mask",
                lambda: tovik_mask.reconstruct_mask(record.data, record.width, record.height,
                                                    scale=factor))


def peer_call(record: records.Record, scale: float | None = None) -> Call:
    factor = factor_of(scale)
    return Call("python+numpy peer",
                lambda: peers.reconstruct_mask(record.data, record.width, record.height,
                                               scale=factor))


def png_call(png: bytes) -> Call:
    return Call("PNG via OpenCV", lambda: png_peer.decode(png))


def full_call(rows: int, columns: int) -> Call:
    return Call(f"numpy.full {columns}x{rows}",
                lambda: np.full((rows, columns), 0.5, np.float32))


def zeros_call(rows: int, columns: int) -> Call:
    return Call(f"numpy.zeros {columns}x{rows}", lambda: np.zeros((rows, columns), np.float32))


def decoding_call(record: records.Record) -> Call:
    """The record refused at its end: decoded and expanded in full, then refused."""
    refused = records.decode_only(record)

    def run() -> None:
        try:
            tovik_mask.reconstruct_mask(refused, record.width, record.height)
        except ValueError:
            return
        raise AssertionError("a record holding 0xc1 was accepted")
    return Call("the record refused at its end", run)


def without_huge_pages(call: Call) -> Call | None:
    """`call` with NumPy's advice for huge pages on large arrays switched off, or None when
    this NumPy offers no switch: what 4 KiB page faults add to writing the output."""
    for where in ("numpy._core.multiarray", "numpy.core.multiarray"):
        try:
            switch = getattr(__import__(where, fromlist=["_"]), "_set_madvise_hugepage")
            break
        except (ImportError, AttributeError):
            continue
    else:
        return None

    def run() -> object:
        before = switch(False)
        try:
            return call.run()
        finally:
            switch(before)
    return Call(f"{call.label}, no huge-page advice", run)


def try_call(call: Call) -> tuple[object | None, str]:
    """The call's result, or None and the reason when the module refuses the case."""
    try:
        return call.run(), ""
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException as failure:  # the module's internal failure is a BaseException
        return None, f"{type(failure).__name__}: {failure}"
