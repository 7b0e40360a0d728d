"""Records and sizes made to hurt: counts far beyond the input, deep nesting, and grids larger
than any memory. Each must end promptly with its ordinary outcome, within memory in
proportion to the input, and without touching pages it cannot use."""

import math
import os

import msgpack
import pytest

from tovik_mask import reconstruct_mask

FOUR_G = b"\xff\xff\xff\xff"
CLAIMS = {
    "rows": b"\x91\xdd" + FOUR_G,
    "rows, some present": b"\x91\xdd" + FOUR_G + b"\x90" * 1000 + b"\x91\x92\x01\x02",
    "points": b"\x91\x91\xdd" + FOUR_G + b"\x92\x00\x00",
    "points in a later row": b"\x91\x92\x90\xdd" + FOUR_G + b"\xc4\x02\x01\x02" * 100,
    "map entries": b"\xdf" + FOUR_G + b"\xa4data\x90",
    "ignored array": b"\x81\xa1x\xdd" + FOUR_G + b"\xc0" * 100,
    "ignored map": b"\x81\xa1x\xdf" + FOUR_G + b"\xc0" * 100,
    "array in array": b"\x81\xa1x" + (b"\xdd" + FOUR_G) * 1000,
    "str key": b"\x81\xdb" + FOUR_G + b"data",
    "bin data": b"\x91\xc6" + FOUR_G,
    "ext value": b"\x82\xa1x\xc9" + FOUR_G + b"\x01",
}

# Run in a child whose address space may grow by only 256 MiB: a reservation for a declared
# count rather than for what the input holds would end in MemoryError instead.
LIMITED_CHILD = """
    import resource, sys
    import msgpack, numpy, tovik_mask
    claims = {claims!r}
    page = resource.getpagesize()
    with open("/proc/self/statm") as f:
        size = int(f.read().split()[0]) * page
    resource.setrlimit(resource.RLIMIT_AS, (size + (256 << 20), resource.RLIM_INFINITY))

    def outcome(data, width, height):
        try:
            return list(tovik_mask.reconstruct_mask(data, width, height).shape)
        except BaseException as e:
            return type(e).__name__

    for name, data in claims.items():
        print(name, "=", outcome(data, 4, 4))
    # A 4 MiB record of 4 Mi empty rows, and 4 Mi change points in 12 MiB: the model stays
    # in proportion to the record.
    rows = b"\\x91\\xdd\\x00\\x40\\x00\\x00" + b"\\x90" * (1 << 22)
    print("empty rows =", outcome(rows, 0, 1 << 22))
    points = b"\\x91\\x91\\xdd\\x00\\x40\\x00\\x00" + b"\\x92\\x00\\x01" * (1 << 22)
    print("points =", outcome(points, 1, 1))
    # The limit itself bites: a grid of 1 GiB of floats cannot be had.
    print("control =", outcome(msgpack.packb([[]]), 1 << 14, 1 << 14))
"""


def test_declared_counts_far_beyond_the_input_cost_only_the_capped_room(run_python):
    done = run_python(LIMITED_CHILD.format(claims=CLAIMS))
    results = dict(line.split(" = ") for line in done.stdout.splitlines())
    assert results == {
        **{name: "ValueError" for name in CLAIMS},
        "empty rows": "[4194304, 0]",
        "points": "[1, 1]",
        "control": "MemoryError",
    }


def nested(depth, innermost=b"\x90"):
    """`depth` containers, one inside the other; an innermost empty array counts as one."""
    return b"\x91" * (depth - 1) + innermost if innermost == b"\x90" else b"\x91" * depth + innermost


def with_ignored(*values):
    head = bytes([0x80 | (len(values) + 1)]) if len(values) < 15 else b"\xde" + (len(values) + 1).to_bytes(2, "big")
    entries = b"".join(msgpack.packb(f"k{k}") + v for k, v in enumerate(values))
    return head + entries + b"\xa4data\x91\x91\x92\x00\x07"


DEEP = {
    "1022 arrays": (with_ignored(nested(1022)), "ok"),
    "1023 arrays": (with_ignored(nested(1023)), "ValueError"),
    "1022 maps": (with_ignored(b"\x81\xc0" * 1021 + b"\x80"), "ok"),
    "1023 maps": (with_ignored(b"\x81\xc0" * 1022 + b"\x80"), "ValueError"),
    "maps as keys": (with_ignored(b"\x81" * 1021 + b"\x80" + b"\xc0" * 1021), "ok"),
    "ext in 1021": (with_ignored(nested(1021, b"\xd4\x00\x00")), "ok"),
    "ext in 1022": (with_ignored(nested(1022, b"\xd4\x00\x00")), "ValueError"),
    "1023 after data": (b"\x82\xa4data\x90\xa1x" + nested(1023), "ValueError"),
    # 2 MB of deepest nesting: linear work, and the budget comes back after every value.
    "2000 deep values": (with_ignored(*[nested(1022)] * 2000), "ok"),
    "one deep value of 2000 deep arrays": (with_ignored(b"\xdc\x07\xd0" + nested(1021) * 2000), "ok"),
}

# In a thread with a 64 KiB stack: nesting must cost no stack frames per level. NumPy's table
# is taken in the main thread first: from 3.14 on, the interpreter's own stack guard refuses
# NumPy's import on so small a stack (tests/test_interpreter_versions.py).
SMALL_STACK_CHILD = """
    import sys, threading, tovik_mask
    sys.path.insert(0, {tests!r})
    from test_hostile import DEEP
    tovik_mask.reconstruct_mask(b"\\x91\\x90", 1, 1)
    cases = {{name: data for name, (data, _) in DEEP.items()}}
    results = {{}}

    def work():
        for name, data in cases.items():
            try:
                mask = tovik_mask.reconstruct_mask(data, 1, 1)
                results[name] = "ok" if (mask * 255).round().tolist() == [[7.0]] else "wrong"
            except BaseException as e:
                results[name] = type(e).__name__

    threading.stack_size(64 * 1024)
    t = threading.Thread(target=work)
    t.start()
    t.join()
    for name, result in results.items():
        print(name, "=", result)
"""


def test_deep_nesting_under_ignored_keys_runs_on_a_small_stack(run_python):
    done = run_python(SMALL_STACK_CHILD.format(tests=os.path.dirname(__file__)))
    results = dict(line.split(" = ") for line in done.stdout.splitlines())
    assert results == {name: expected for name, (_, expected) in DEEP.items()}


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.parametrize(
    "rows, width, height, scale",
    [
        ([[]], 2**40, 2**20, None),
        ([[[0, 1]]], 2**40, 2**20, None),  # memory runs out before any row is looked at
        ([], 2**24, 2**22, None),  # 2^48 bytes of floats
        ([], 2**31, 2**31, None),
        ([], 2**24, 2**24, (1.0,)),  # the byte grid already
        ([], 2**26, 1, (math.inf,)),  # the resampler's working image
        ([], 2**33, 1, (2.0**31,)),  # an 8 GiB grid, never touched, then the output
        ([[]], 1, 2**48, (2.0,)),
        ([], 2**40, 2**20, None),
        ([], 2**62, 1, None),  # 2^61 cells or more: the byte grid alone could never be had
        # A 4294967295 x 4294967295 output: a working image of 64 GiB, more than the
        # machines this runs on can promise.
        ([], 1, 1, (math.inf,)),
        ([], 2**31 - 1, 1, (2.0**28,)),  # just below 2^59 samples: nearly 2^63 bytes requested
        ([], 2**32, 1, (2.0**31,)),      # W' x H' just below 2^63: its own buffer cannot be had
        # A 1 TiB byte grid with a 64 x 64 output and a 1 GiB working image: only the grid,
        # which a resize never builds, cannot be had.
        ([], 2**20, 2**20, (2.0**-14,)),
    ],
)
def test_huge_grids_end_in_memory_error_without_touching_pages(rows, width, height, scale):
    record = msgpack.packb([rows])
    reconstruct_mask(record, 4, 4)  # warm up
    before = resident_bytes()
    with pytest.raises(MemoryError):
        reconstruct_mask(record, width, height, scale)
    assert resident_bytes() - before < 64 << 20
    # The process goes on, unscaled and resized.
    assert reconstruct_mask(msgpack.packb([[[[1, 255]]]]), 2, 1).tolist() == [[0.0, 1.0]]
    assert reconstruct_mask(msgpack.packb([[[[0, 255]]]]), 1, 1, (2.0,)).tolist() == [[1.0] * 2] * 2
