"""Sizes: whether a record fits a mask size, the size a factor gives, and whether the memory
a piece of work needs is there at all, so that a mistake is told plainly before any work."""

from __future__ import annotations

import os
from pathlib import Path

from tovik_mask_tools import RecordSummary, _native

LARGEST_SIZE = 2**64 - 1


def fit_problem(summary: RecordSummary, width: int | None, height: int | None) -> str | None:
    """Why a record does not fit ``width`` × ``height`` (None when it fits; a size not given
    is not checked), by the rules ``reconstruct_mask`` decodes with: every column below the
    width, and no row at or past the height, except empty rows when the width is 0."""
    rows, least_width = summary.rows, summary.least_width
    if summary.change_points:
        fits = (width is None or width >= least_width) and (height is None or height >= rows)
        need = (f"the record needs a width of at least {least_width} "
                f"(it has columns up to {least_width - 1}) and a height of at least {rows}")
    else:
        fits = width == 0 or height is None or height >= rows
        need = (f"the record needs a height of at least {rows} (it lists {rows} rows) "
                "or a width of 0")
    if fits:
        return None
    return f"{need}; got {_shown(width)} x {_shown(height)}"


def _shown(size: int | None) -> str:
    return "?" if size is None else str(size)


def scaled_size(size: int, factor: float | None) -> int:
    """One dimension after ``reconstruct_mask``'s resize (the module's own rule:
    trunc(float32(size) × factor) in single precision, NaN and negative products giving 0,
    products of 2^32 or more giving 2^32 − 1)."""
    if factor is None:
        return size
    return _native.scaled_size(size, factor)


def _meminfo_available() -> int | None:
    try:
        for line in Path("/proc/meminfo").read_text().splitlines():
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    except (OSError, ValueError, IndexError):
        pass
    return None


def _cgroup_room() -> int | None:
    try:
        limit = Path("/sys/fs/cgroup/memory.max").read_text().strip()
        if limit == "max":
            return None
        used = int(Path("/sys/fs/cgroup/memory.current").read_text())
        return max(int(limit) - used, 0)
    except (OSError, ValueError):
        return None


def available_memory() -> int:
    """The memory a new piece of work may take: what the system says is available (or all
    of it where it does not say), and no more than this process's control group allows."""
    known = [room for room in (_meminfo_available(), _cgroup_room()) if room is not None]
    if not known:
        try:
            known = [os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")]
        except (ValueError, OSError):
            return 2**63
    return min(known)


def readable(amount: int) -> str:
    value = float(amount)
    for unit in ("bytes", "KiB", "MiB", "GiB", "TiB", "PiB"):
        if value < 1024 or unit == "PiB":
            return f"{amount} bytes" if unit == "bytes" else f"{value:.1f} {unit}"
        value /= 1024
    raise AssertionError("unreachable")


def memory_problem(need: int, what: str) -> str | None:
    """Why ``what`` cannot be done in memory (None when the memory is there)."""
    room = available_memory()
    if need <= room:
        return None
    return f"{what} would need {readable(need)} of memory, more than the {readable(room)} available"
