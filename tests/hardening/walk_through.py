"""Every road through reconstruct_mask and reconstruct_masks once or twice, each outcome
checked: meant to run under valgrind's memcheck with PYTHONMALLOC=malloc (see
.ci/hardening.sh), where any invalid read or write, or use of uninitialised memory, fails
the run. It also runs on its own, in about a second, and exits non-zero when an outcome
differs from the expected one.

Internal failures write their report to standard error; that is expected here.
"""

import os
import sys
import tempfile

# First of all, while NumPy cannot be imported: the hand-off's failure to reach NumPy's table.
sys.modules["numpy"] = None

import msgpack  # noqa: E402  (msgpack does not need NumPy)

import tovik_mask  # noqa: E402
from tovik_mask import reconstruct_mask  # noqa: E402

# The small objects that argument conversion calls into, shared with the test suite.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from python_objects import Index, Raising  # noqa: E402

FAILED = []
RECORD = msgpack.packb([[[[2, 255], [6, 51]], [[0, 300], [3, 7], [1, 9]], [], [[5, 17]]]])
ROW_LEVELS = [
    [0, 0, 255, 255, 255, 255, 51, 51],
    [44, 9, 9, 9, 9, 9, 9, 9],
    [0] * 8,
    [0, 0, 0, 0, 0, 17, 17, 17],
]
ONE_ROW = msgpack.packb([[[[2, 255], [6, 51]]]])
EMPTY = msgpack.packb([[[]]])  # one empty row
NO_ROWS = msgpack.packb([[]])
# 300 change points declared; the last one's value is the never-used byte.
LATE_REFUSAL = (b"\x91\x91\xdc\x01\x2c" + b"".join(msgpack.packb([k % 200, k]) for k in range(299))
                + b"\x92\x00\xc1")


def outcome(call):
    try:
        return "ok", call()
    except BaseException as e:  # noqa: BLE001 - internal failures are BaseExceptions
        return type(e).__name__, str(e)


def expect(name, call, kind, text=None):
    got_kind, got = outcome(call)
    if got_kind != kind or (text is not None and not str(got).startswith(text)):
        FAILED.append(f"{name}: expected {kind} {text!r}, got {got_kind} {got!r}")
        print(f"FAIL {name}", flush=True)
    else:
        print(f"ok   {name}", flush=True)
    return got


def levels(mask):
    return [[round(v * 255) for v in row] for row in mask.tolist()]


def expect_mask(name, call, rows):
    mask = expect(name, call, "ok")
    if not isinstance(mask, str) and levels(mask) != rows:
        FAILED.append(f"{name}: wrong values {levels(mask)}")


def walk_through_batches(np):
    """reconstruct_masks on each of its roads and cell types, on one thread and on several,
    with its failures and refusals."""
    import threading

    from tovik_mask_tools import reconstruct_masks

    wide = msgpack.packb([[[[k * 7, k] for k in range(1, 40)]] * 3])
    tall = msgpack.packb([[[[k * 3, 200 - k] for k in range(1, 30)]] * 10])
    batches = [
        ("plain", [RECORD, EMPTY, NO_ROWS, ONE_ROW] * 6, 8, 4, None),
        ("tiny", [msgpack.packb([[[[1, 3]], [[0, 9]]]]), NO_ROWS] * 40, 2, 2, None),
        ("halved", [RECORD, EMPTY] * 5, 8, 4, (0.5,)),
        ("doubled", [RECORD, ONE_ROW] * 5, 8, 4, (2.0,)),
        ("gathered", [wide] * 9, 400, 3, (0.02,)),
        ("no cells", [wide] * 3, 400, 3, (0.1,)),
        ("mapped into place", [tall, EMPTY, tall] * 4, 100, 10, (2.0,)),
    ]
    for name, records, width, height, scale in batches:
        expected = np.stack([reconstruct_mask(r, width, height, scale) for r in records])
        levels = np.rint(expected.astype(np.float64) * 255).astype(np.uint8)
        for dtype, want in ((np.float32, expected), (np.uint8, levels), (np.bool_, levels != 0)):
            for threads in (1, 4):
                name_of = f"batch {name} {np.dtype(dtype).name} threads={threads}"
                got = expect(name_of, lambda: reconstruct_masks(records, width, height, scale,
                                                                dtype=dtype, threads=threads),
                             "ok")
                if not isinstance(got, str) and not np.array_equal(got, want):
                    FAILED.append(f"{name_of}: wrong values")
        out = np.empty(expected.shape, np.float32)
        expect(f"batch {name} into out",
               lambda: reconstruct_masks(records, width, height, scale, out=out, threads=3), "ok")
        if not np.array_equal(out, expected):
            FAILED.append(f"batch {name} into out: wrong values")

    records = [RECORD] * 12
    for name, bad in (("undecodable", RECORD[:-1]), ("column outside", msgpack.packb([[[[9, 1]]]])),
                      ("row outside", msgpack.packb([[[]] * 4 + [[[1, 1]]]]))):
        records[7] = bad
        for threads in (1, 4):
            expect(f"batch {name} threads={threads}",
                   lambda: reconstruct_masks(records, 8, 4, threads=threads), "RecordError",
                   "record 7")
    expect("batch out of the wrong shape",
           lambda: reconstruct_masks([RECORD], 8, 4, out=np.empty((1, 4, 4), np.float32)),
           "ValueError")
    expect("batch record not bytes", lambda: reconstruct_masks([RECORD, 5], 8, 4), "TypeError")
    expect("batch too large", lambda: reconstruct_masks([EMPTY] * 4, 2**31, 2**31), "MemoryError")
    results = []
    callers = [threading.Thread(target=lambda: results.append(
        reconstruct_masks([RECORD] * 30, 8, 4, threads=3).sum())) for _ in range(3)]
    for caller in callers:
        caller.start()
    for caller in callers:
        caller.join()
    if len(set(results)) != 1 or len(results) != 3:
        FAILED.append(f"batch from several threads: {results}")


def walk_through_companion(np):
    """describe_record's outlines and refusals, and the encoder's inputs."""
    from tovik_mask_tools import describe_record, encode_mask

    sized = msgpack.packb({"width": 8, "height": 4, "data": msgpack.unpackb(RECORD)[0]})
    expect("describe sized", lambda: tuple(describe_record(sized)), "ok")
    for name, bad, offset in (("ends early", RECORD[:-1], len(RECORD) - 1),
                              ("count too large", b"\x91\xdd\xff\xff\xff\xff\x90", 1),
                              ("too deep", b"\x82\xa1x" + b"\x91" * 1022 + b"\x90\xa4data\x90", 1025),
                              ("out of range", b"\x91\x91\x91\x92\xce\x00\x01\x00\x00\x00", 4)):
        error = expect(f"describe {name}", lambda: describe_record(bad), "RecordError")
        if f"at byte {offset}," not in str(error):
            FAILED.append(f"describe {name}: {error}")
    grid = np.array(ROW_LEVELS, np.uint8)
    for dtype in (np.uint8, np.int16, np.dtype(">u4"), np.int64, np.float32):
        values = grid if dtype != np.float32 else grid / np.float32(255)
        expect(f"encode {np.dtype(dtype).name}", lambda: encode_mask(values.astype(dtype)), "ok")
    expect("encode bool", lambda: encode_mask(grid > 0), "ok")
    expect("encode strided", lambda: encode_mask(np.asfortranarray(grid)[:, ::2]), "ok")
    expect("encode with size", lambda: encode_mask(grid, with_size=True), "ok")
    expect("encode out of range", lambda: encode_mask(grid.astype(np.int16) + 1), "ValueError",
           "encode_mask(): the value at row 0, column 2 is 256")
    expect("encode not 2-D", lambda: encode_mask(grid[0]), "ValueError")


def main():
    expect("numpy missing", lambda: reconstruct_mask(RECORD, 8, 4), "InternalFailure",
           "Failed to access NumPy array API capsule")
    del sys.modules["numpy"]
    import numpy as np

    # Success, without and with a factor (upscale, downscale, copy, empty results).
    expect_mask("no factor", lambda: reconstruct_mask(RECORD, 8, 4), ROW_LEVELS)
    expect_mask("scale None by keyword",
                lambda: reconstruct_mask(scale=None, height=4, width=8, bytes=RECORD), ROW_LEVELS)
    expect_mask("factor 1 copies", lambda: reconstruct_mask(RECORD, 8, 4, (1.0,)), ROW_LEVELS)
    expect_mask("factor 2", lambda: reconstruct_mask(ONE_ROW, 8, 1, (2,)),
                [[0] * 4 + [255] * 8 + [51] * 4] * 2)
    expect_mask("factor 0.5", lambda: reconstruct_mask(RECORD, 8, 4, (0.5,)),
                [[9, 9, 9, 9], [0, 0, 17, 17]])
    # 41 rows from 2: in single precision, output row 20 still takes source row 0.
    expect_mask("factor 20.5", lambda: reconstruct_mask(ONE_ROW, 8, 2, (20.5,))[20:22, 50:51],
                [[255], [0]])
    expect_mask("factor NaN", lambda: reconstruct_mask(RECORD, 8, 4, (float("nan"),)), [])
    expect_mask("height 0 shortcut", lambda: reconstruct_mask(NO_ROWS, 8, 0, (3.0,)), [])
    expect_mask("zero width", lambda: reconstruct_mask(msgpack.packb([[[], []]]), 0, 2), [[], []])
    expect_mask("bins and map form",
                lambda: reconstruct_mask(b"\x81\xc4\x04data\x92\x91\xc4\x02\x01\x05\xc4\x00", 3, 2),
                [[0, 5, 5], [0, 0, 0]])
    mask = reconstruct_mask(RECORD, 8, 4)
    view = np.asarray(mask)
    view[0, 0] = 0.5  # the buffer is writeable and owned through the array's base
    del mask
    if view[0, 0] != 0.5:
        FAILED.append("array base does not keep the buffer")
    del view

    # Refusals: binding, conversion, decoding.
    expect("five positionals", lambda: reconstruct_mask(RECORD, 1, 1, None, 5), "TypeError")
    expect("missing arguments", lambda: reconstruct_mask(RECORD), "TypeError")
    expect("unknown keyword", lambda: reconstruct_mask(RECORD, 1, 1, bogus=1), "TypeError")
    expect("keyword twice", lambda: reconstruct_mask(RECORD, 1, 1, width=2), "TypeError")
    expect("bytes as str", lambda: reconstruct_mask("x", 1, 1), "TypeError", "argument 'bytes'")
    expect("bytearray", lambda: reconstruct_mask(bytearray(RECORD), 1, 1), "TypeError")
    expect("width float", lambda: reconstruct_mask(RECORD, 3.0, 1), "TypeError", "argument 'width'")
    expect("width negative", lambda: reconstruct_mask(RECORD, -1, 1), "OverflowError")
    expect("height 2**64", lambda: reconstruct_mask(RECORD, 1, 2**64), "OverflowError")
    expect("index object", lambda: reconstruct_mask(NO_ROWS, Index(2), Index(1)), "ok")
    expect("index raises", lambda: reconstruct_mask(RECORD, Raising(KeyError("k")), 1), "KeyError")
    expect("scale bare float", lambda: reconstruct_mask(RECORD, 8, 4, 2.0), "TypeError",
           "argument 'scale'")
    expect("scale length 2", lambda: reconstruct_mask(RECORD, 8, 4, (1.0, 2.0)), "ValueError",
           "expected tuple of length 1")
    expect("scale element str", lambda: reconstruct_mask(RECORD, 8, 4, ("x",)), "TypeError")
    expect("scale float raises", lambda: reconstruct_mask(RECORD, 8, 4, (Raising(KeyError()),)),
           "KeyError")
    for name, data in [("empty bytes", b""), ("truncated", RECORD[:-1]), ("late 0xc1", LATE_REFUSAL),
                       ("deep 1023", b"\x82\xa1x" + b"\x91" * 1022 + b"\x90\xa4data\x90")]:
        expect(name, lambda: reconstruct_mask(data, 8, 4), "ValueError",
               "Failed to deserialize CompactMaskModel")
    expect("deep 1022", lambda: reconstruct_mask(b"\x82\xa1x" + b"\x91" * 1021 + b"\x90\xa4data\x90",
                                                 1, 1), "ok")
    expect("4 billion rows", lambda: reconstruct_mask(b"\x91\xdd\xff\xff\xff\xff\x90", 1, 1),
           "ValueError")
    expect("4 billion points", lambda: reconstruct_mask(b"\x91\x91\xdd\xff\xff\xff\xff\x92\x00\x00", 1, 1),
           "ValueError")

    # Internal failures.
    expect("column outside", lambda: reconstruct_mask(RECORD, 6, 4), "InternalFailure",
           "index out of bounds")
    expect("row outside", lambda: reconstruct_mask(RECORD, 8, 2), "InternalFailure",
           "index out of bounds")
    expect("row outside, factor", lambda: reconstruct_mask(RECORD, 8, 2, (2.0,)), "InternalFailure",
           "index out of bounds")
    expect("shape too large", lambda: reconstruct_mask(NO_ROWS, 2**63, 0), "InternalFailure")
    # 2^27 + 1 columns (a 128 MiB grid) and 2^32 - 1 output rows: the working image would take
    # 2^63 bytes or more.
    expect("working image too large", lambda: reconstruct_mask(NO_ROWS, 2**27 + 1, 1, (float("inf"),)),
           "InternalFailure", "capacity overflow")
    # 2^30 + 1 columns (a 1 GiB grid): the working image's length no longer fits 64 bits.
    expect("working image length", lambda: reconstruct_mask(NO_ROWS, 2**30 + 1, 1, (float("inf"),)),
           "InternalFailure", "working buffer length overflows")
    # 2^32 columns (a 4 GiB grid, seen as 0 columns): the all-zero result would be 2^64 bytes.
    expect("resized grid too large", lambda: reconstruct_mask(NO_ROWS, 2**32, 1, (2.0**32,)),
           "InternalFailure", "capacity overflow")
    try:
        reconstruct_mask(RECORD, 6, 4)
    except BaseException as e:  # noqa: BLE001
        caught = e
    expect("failure comes back through __index__",
           lambda: reconstruct_mask(RECORD, Raising(caught), 1), "InternalFailure", "index out of bounds")

    # Memory that cannot be had.
    expect("huge grid", lambda: reconstruct_mask(EMPTY, 2**40, 2**20), "MemoryError")
    expect("huge grid, factor", lambda: reconstruct_mask(EMPTY, 2**24, 2**24, (1.0,)), "MemoryError")
    # 2^26 columns and 2^32 - 1 output rows: a working image of about 2^62 bytes, which no heap has.
    expect("huge working image", lambda: reconstruct_mask(EMPTY, 2**26, 1, (float("inf"),)),
           "MemoryError")

    walk_through_batches(np)
    walk_through_companion(np)

    # A second interpreter is refused at import, and the first one goes on.
    import _testcapi

    with tempfile.TemporaryDirectory() as scratch:
        marker = f"{scratch}/refused"
        _testcapi.run_in_subinterp(
            "try:\n    import tovik_mask\nexcept ImportError:\n"
            f"    open({marker!r}, 'w').close()\n")
        if os.path.exists(marker):
            print("ok   import in a subinterpreter", flush=True)
        else:
            FAILED.append("import in a subinterpreter: not refused")

    # And the module still works.
    expect_mask("after everything", lambda: reconstruct_mask(RECORD, 8, 4), ROW_LEVELS)
    if FAILED:
        print("\n".join(FAILED), file=sys.stderr)
        return 1
    print(f"walk-through: every path as expected ({tovik_mask.__file__})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
