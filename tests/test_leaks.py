"""Thousands of calls through every path keep resident memory flat and leave the reference
counts of the argument objects as they were.

The inputs are chosen so that anything a path could leak is large: a lost array or grid is
kilobytes, a lost model holds hundreds of change points, so a leak shows well above the noise
of the bound."""

import contextlib
import math
import os
import sys

import msgpack
import pytest

from python_objects import Index, Raising
from tovik_mask import reconstruct_mask
from sanitizers import under_address_sanitizer

CALLS = 20_000
WARM_UP = 1_000
GROWTH_BOUND = 2 << 20  # bytes over CALLS calls: about 100 bytes a call

POINTS = [[k % 64, k] for k in range(300)]
ROWS = [POINTS[k::8] for k in range(8)]
RECORD = msgpack.packb([ROWS])  # 8 rows of 64 columns, 300 change points
LATE_REFUSAL = RECORD[:-3] + b"\xc1"  # the last value (uint 16) replaced by a never-used byte
ROW_OUTSIDE = msgpack.packb([ROWS + [[[0, 1]]]])  # one row too many for a height of 8
COLUMN_OUTSIDE = msgpack.packb([ROWS[:7] + [POINTS[:50] + [[64, 1]]]])
EMPTY = msgpack.packb([[[]]])


def big(n):
    """A new int object (not one of the interpreter's shared small ints)."""
    return int(str(n))


def internal_failure():
    try:
        reconstruct_mask(ROW_OUTSIDE, 64, 8)
    except BaseException as e:  # noqa: BLE001 - internal failures are BaseExceptions
        return e
    raise AssertionError("no internal failure")


# name: (positional arguments, keyword arguments, expected exception type name or None)
PATHS = {
    "no factor": ((RECORD, big(64), big(8)), {}, None),
    "by keyword": ((), {"bytes": RECORD, "width": big(64), "height": big(8), "scale": None}, None),
    "factor 2": ((RECORD, big(64), big(8), (2.0,)), {}, None),
    "factor 0.7": ((RECORD, big(64), big(8), (0.7,)), {}, None),
    "factor 1": ((RECORD, Index(64), Index(8), (big(1),)), {}, None),
    "zero factor": ((RECORD, big(64), big(8), (0.0,)), {}, None),
    "too many positionals": ((RECORD, big(64), big(8), None, big(5)), {}, "TypeError"),
    "unknown keyword": ((RECORD, big(64), big(8)), {"bogus": big(1)}, "TypeError"),
    "keyword twice": ((RECORD, big(64), big(8)), {"width": big(64)}, "TypeError"),
    "missing": ((RECORD,), {}, "TypeError"),
    "bytes not bytes": ((bytearray(RECORD), big(64), big(8)), {}, "TypeError"),
    "width float": ((RECORD, 64.5, big(8)), {}, "TypeError"),
    "height negative": ((RECORD, big(64), big(-8)), {}, "OverflowError"),
    "index raises": ((RECORD, Raising(KeyError("k")), big(8)), {}, "KeyError"),
    "scale not tuple": ((RECORD, big(64), big(8), 2.0), {}, "TypeError"),
    "scale length": ((RECORD, big(64), big(8), (1.0, 2.0)), {}, "ValueError"),
    "scale element": ((RECORD, big(64), big(8), ("x",)), {}, "TypeError"),
    "scale float raises": ((RECORD, big(64), big(8), (Raising(KeyError("k")),)), {}, "KeyError"),
    "undecodable": ((LATE_REFUSAL, big(64), big(8)), {}, "ValueError"),
    "row outside": ((ROW_OUTSIDE, big(64), big(8)), {}, "InternalFailure"),
    "column outside": ((COLUMN_OUTSIDE, big(64), big(8), (2.0,)), {}, "InternalFailure"),
    "shape too large": ((RECORD, big(2**63), big(0)), {}, "InternalFailure"),
    "working image too large": ((EMPTY, big(2**27 + 1), big(1), (math.inf,)), {}, "InternalFailure"),
    "failure through __index__": ((RECORD, Raising(internal_failure()), big(8)), {}, "InternalFailure"),
    "large output": ((EMPTY, big(4096), big(2048)), {}, None),
    "large output resized": ((RECORD, big(64), big(8), (128.0,)), {}, None),
    "huge grid": ((EMPTY, big(2**40), big(2**20)), {}, "MemoryError"),
    "huge working image": ((EMPTY, big(2**26), big(1), (math.inf,)), {}, "MemoryError"),
}
# A grid of 64 MiB or more a call, never touched, or an output of 32 MiB (mapped on its own
# rather than taken from the heap; the resized one written whole): were it lost, the address
# space would show it at the first call already.
FEWER_CALLS = {"working image too large": 100, "huge working image": 100, "large output": 100,
               "large output resized": 100}


def argument_objects(args, kwargs):
    """Every object the caller hands in, tuple elements included."""
    objects = list(args) + list(kwargs.values())
    for obj in list(objects):
        if isinstance(obj, tuple):
            objects.extend(obj)
        if isinstance(obj, Raising):
            objects.append(obj.error)
    return objects


def memory_sizes():
    """Resident bytes, and bytes of address space (which untouched allocations take too)."""
    with open("/proc/self/statm") as f:
        size, resident = f.read().split()[:2]
    page = os.sysconf("SC_PAGE_SIZE")
    return int(resident) * page, int(size) * page


@contextlib.contextmanager
def stderr_discarded():
    """Internal failures write a report per call; thousands of them are not worth keeping."""
    sys.stderr.flush()
    saved = os.dup(2)
    with open(os.devnull, "w") as devnull:
        os.dup2(devnull.fileno(), 2)
    try:
        yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)


def call_many(args, kwargs, expected, n):
    for _ in range(n):
        try:
            reconstruct_mask(*args, **kwargs)
        except BaseException as e:  # noqa: BLE001
            if type(e).__name__ != expected:
                raise
        else:
            assert expected is None


@pytest.mark.parametrize("name", PATHS)
def test_many_calls_leak_neither_memory_nor_references(name):
    args, kwargs, expected = PATHS[name]
    calls = FEWER_CALLS.get(name, CALLS)
    objects = argument_objects(args, kwargs)
    with stderr_discarded():
        call_many(args, kwargs, expected, min(calls, WARM_UP))
        counts = [sys.getrefcount(obj) for obj in objects]
        before = memory_sizes()
        call_many(args, kwargs, expected, calls)
        after = memory_sizes()
    assert [sys.getrefcount(obj) for obj in objects] == counts
    if not under_address_sanitizer():  # ASan holds freed memory in quarantine on purpose
        resident, address_space = (a - b for a, b in zip(after, before))
        assert resident < GROWTH_BOUND, f"{resident} resident bytes more after {calls} calls"
        assert address_space < GROWTH_BOUND, f"{address_space} bytes more address space"


def test_a_returned_array_holds_the_only_references():
    # What getrefcount counts for an object held by a local name alone: the name and its own
    # argument up to 3.13, the name alone from 3.14 on, which lends locals to calls.
    plain = bytearray(1)
    alone = sys.getrefcount(plain)
    mask = reconstruct_mask(RECORD, 64, 8)
    base = mask.base
    assert sys.getrefcount(mask) == alone
    assert sys.getrefcount(base) == alone + 1  # and the array
    del mask
    assert sys.getrefcount(base) == alone
