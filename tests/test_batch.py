"""reconstruct_masks: every mask of a batch is what reconstruct_mask gives for its record, in
each of the three cell types, on one thread and on several; the first record that fails is
named without a report on standard error; `out` is checked before any work."""

import array
import os
import random
import sys
import threading

import msgpack
import numpy as np
import pytest

from tovik_mask import reconstruct_mask
from tovik_mask_tools import RecordError, reconstruct_masks
from sanitizers import under_address_sanitizer

CELL_TYPES = [np.float32, np.uint8, np.bool_]


def random_rows(rng, width, height, points, *, rising=True):
    rows = []
    for _ in range(height):
        if rising:
            columns = sorted(rng.sample(range(width), min(points, width)))
        else:  # falling and repeated columns move the cursor back
            columns = [rng.randrange(width) for _ in range(points)]
        rows.append([[c, rng.randrange(65536)] for c in columns])
    return rows


def batch_of(seed, count, width, height, points, **options):
    rng = random.Random(seed)
    return [msgpack.packb([random_rows(rng, width, height, points, **options)])
            for _ in range(count)]


def expected_masks(records, width, height, scale, dtype):
    """Per-record reconstruct_mask, in the batch's cell type."""
    masks = [reconstruct_mask(record, width, height, scale) for record in records]
    if not masks:
        rows = height if scale is None else int(np.float32(height) * np.float32(scale[0]))
        columns = width if scale is None else int(np.float32(width) * np.float32(scale[0]))
        floats = np.zeros((0, rows, columns), np.float32)
    else:
        floats = np.stack(masks)
    if dtype is np.float32:
        return floats
    levels = np.rint(floats.astype(np.float64) * 255).astype(np.uint8)
    return levels if dtype is np.uint8 else levels != 0


def assert_same(got, expected):
    assert got.dtype == expected.dtype and got.shape == expected.shape
    if got.dtype == np.float32:  # bit for bit
        np.testing.assert_array_equal(got.view(np.uint32), expected.view(np.uint32))
    else:
        np.testing.assert_array_equal(got, expected)


# (name, records, width, height, scale)
CASES = [
    ("small dense", batch_of(1, 40, 64, 64, 8), 64, 64, None),
    ("tiny masks, stores reaching many masks on", batch_of(2, 75, 3, 2, 2), 3, 2, None),
    ("one cell", batch_of(3, 70, 1, 1, 1), 1, 1, None),
    ("columns falling and repeated", batch_of(4, 30, 50, 9, 6, rising=False), 50, 9, None),
    ("rows left out and empty", [msgpack.packb([[[], [[3, 9]], []]]), msgpack.packb([[]]),
                                 msgpack.packb([[[]]]), msgpack.packb({"data": [[[0, 300]]]}),
                                 msgpack.packb([[b"", [b"\x05\x07\x01"]]])] * 9, 70, 4, None),
    ("wide rows", batch_of(5, 9, 3000, 5, 40), 3000, 5, None),
    ("no masks", [], 8, 8, None),
    ("no columns", [msgpack.packb([[[], []]])] * 5, 0, 3, None),
    ("no rows", [msgpack.packb([[]])] * 5, 6, 0, None),
    ("halved", batch_of(6, 30, 64, 64, 8), 64, 64, (0.5,)),
    ("doubled", batch_of(7, 30, 40, 30, 5), 40, 30, (2.0,)),
    ("odd factor", batch_of(8, 30, 37, 23, 7, rising=False), 37, 23, (0.7,)),
    ("far narrower than the source", batch_of(9, 20, 1000, 40, 30), 1000, 40, (0.05,)),
    ("a row just below 1", batch_of(10, 12, 3, 2, 2), 3, 2, (20.5,)),
    ("factor 1 keeps both sizes", batch_of(11, 20, 30, 20, 5), 30, 20, (1.0,)),
    ("resized to no columns", batch_of(12, 10, 1, 10, 1), 1, 10, (0.5,)),
    ("resized to no rows", batch_of(13, 10, 1000, 20, 9), 1000, 20, (0.01,)),
    ("factor 0", batch_of(14, 10, 20, 20, 3), 20, 20, (0.0,)),
    ("empty records resized", [msgpack.packb([[]]), msgpack.packb([[[]]])] * 10, 16, 16, (0.6,)),
]


@pytest.mark.parametrize("dtype", CELL_TYPES, ids=lambda t: t.__name__)
@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("name, records, width, height, scale", CASES, ids=[c[0] for c in CASES])
def test_each_mask_is_what_reconstruct_mask_gives(name, records, width, height, scale, threads,
                                                  dtype):
    expected = expected_masks(records, width, height, scale, dtype)
    got = reconstruct_masks(records, width, height, scale, dtype=dtype, threads=threads)
    assert_same(got, expected)
    assert got.flags.c_contiguous and got.flags.writeable
    # Into an output that holds anything: every cell is written.
    out = np.empty(expected.shape, dtype)
    out.view(np.uint8)[...] = 0xAB
    assert reconstruct_masks(records, width, height, scale, dtype=dtype, out=out,
                             threads=threads) is out
    assert_same(out, expected)


@pytest.mark.parametrize("threads", [1, 3, 15])
def test_threads_do_not_change_the_masks(threads):
    records = batch_of(20, 101, 17, 5, 4, rising=False)
    assert_same(reconstruct_masks(records, 17, 5, threads=threads),
                expected_masks(records, 17, 5, None, np.float32))


@pytest.mark.parametrize("make", [bytes, bytearray, memoryview,
                                  lambda b: np.frombuffer(b, np.uint8),
                                  lambda b: array.array("B", b)],
                         ids=["bytes", "bytearray", "memoryview", "ndarray", "array"])
def test_any_contiguous_buffer_of_bytes_is_a_record(make):
    records = batch_of(21, 6, 12, 4, 3)
    got = reconstruct_masks([make(r) for r in records], 12, 4, dtype=np.uint8)
    assert_same(got, expected_masks(records, 12, 4, None, np.uint8))


def test_out_is_written_in_place_and_returned():
    records = batch_of(22, 10, 20, 6, 4)
    out = np.full((10, 3, 10), 7, np.uint8)
    assert reconstruct_masks(records, 20, 6, (0.5,), dtype=np.uint8, out=out) is out
    assert_same(out, expected_masks(records, 20, 6, (0.5,), np.uint8))


def test_dtype_defaults_to_float32_and_accepts_dtype_objects():
    records = batch_of(23, 3, 5, 5, 2)
    assert reconstruct_masks(records, 5, 5).dtype == np.float32
    assert reconstruct_masks(records, 5, 5, dtype=np.dtype("bool")).dtype == np.bool_
    assert reconstruct_masks(records, 5, 5, dtype="uint8").dtype == np.uint8


GOOD = msgpack.packb([[[[1, 200]], [[0, 5], [7, 0]]]])
UNDECODABLE = b"\x91\x91\x92\x01"  # a change point that is a number
COLUMN_OUTSIDE = msgpack.packb([[[[3, 1]], [[9, 4]]]])  # needs 10 columns
ROW_OUTSIDE = msgpack.packb([[[]] * 5 + [[[2, 1]]]])  # needs 6 rows


@pytest.mark.parametrize("where", ["first", "middle", "last"])
@pytest.mark.parametrize("bad, reason, message", [
    (UNDECODABLE, "undecodable", "Failed to deserialize CompactMaskModel: at byte 3, a change "
                                 "point is a positive fixint, not an array of two integers or a "
                                 "bin of two bytes or more"),
    (COLUMN_OUTSIDE, "misfit", "the record needs a width of at least 10 (it has columns up to 9) "
                               "and a height of at least 2; got 8 x 4"),
    (ROW_OUTSIDE, "misfit", "the record needs a width of at least 3 (it has columns up to 2) "
                            "and a height of at least 6; got 8 x 4"),
], ids=["undecodable", "column outside", "row outside"])
@pytest.mark.parametrize("scale", [None, (0.5,)])
def test_the_first_failing_record_is_named(where, bad, reason, message, scale, capfd):
    records = [GOOD] * 30
    index = {"first": 0, "middle": 13, "last": 29}[where]
    records[index] = bad
    if where != "last":
        records[index + 7] = UNDECODABLE  # a later failure is not the one reported
    with pytest.raises(RecordError) as caught:
        reconstruct_masks(records, 8, 4, scale, threads=4)
    error = caught.value
    assert isinstance(error, ValueError)
    assert error.index == index and error.reason == reason
    assert str(error) == f"record {index}: {message}"
    assert error.offset == (3 if reason == "undecodable" else None)
    assert capfd.readouterr() == ("", "")  # no internal-failure report


def test_masks_before_the_failing_record_are_written():
    records = batch_of(24, 40, 16, 8, 3)
    records[31] = COLUMN_OUTSIDE.replace(b"\x09", b"\x7f")
    out = np.zeros((40, 8, 16), np.float32)
    with pytest.raises(RecordError):
        reconstruct_masks(records, 16, 8, out=out, threads=6)
    assert_same(out[:31], expected_masks(records[:31], 16, 8, None, np.float32))


# Masks of 2048 x 2048 float32 (16 MiB each) make a batch long enough to be decoded in
# stretches of a few masks (four or more a thread), with the signals looked at in between.
LONG_SIDE = 2048
LONG_BATCH = [msgpack.packb([[[] for _ in range(k % 5)] + [[[k * 7, 255], [k * 7 + 3, 0]]]])
              for k in range(10)]


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("bad_at", [None, 0, 3, 4, 5, 9])
def test_a_long_batch_is_whole_across_its_stretches(threads, bad_at):
    records = list(LONG_BATCH)
    if bad_at is not None:
        records[bad_at] = UNDECODABLE
    out = np.full((10, LONG_SIDE, LONG_SIDE), -1, np.float32)
    done = len(records) if bad_at is None else bad_at
    try:
        reconstruct_masks(records, LONG_SIDE, LONG_SIDE, out=out, threads=threads)
    except RecordError as error:
        assert error.index == bad_at
    else:
        assert bad_at is None
    for k in range(done):
        row = k % 5
        assert out[k, row, k * 7:k * 7 + 3].tolist() == [1.0] * 3, k
        assert np.count_nonzero(out[k]) == 3, k


def test_a_misfit_of_an_empty_row_below_the_mask():
    with pytest.raises(RecordError, match=r"^record 0: the record needs a height of at least 3 "
                                          r"\(it lists 3 rows\) or a width of 0; got 4 x 2$"):
        reconstruct_masks([msgpack.packb([[[], [], []]])], 4, 2)
    # while without columns, empty rows may lie anywhere
    assert reconstruct_masks([msgpack.packb([[[], [], []]])], 0, 2).shape == (1, 2, 0)


def test_record_error_survives_pickling():
    import pickle

    error = pickle.loads(pickle.dumps(RecordError("record 2: x", 2, "misfit")))
    assert (str(error), error.index, error.reason) == ("record 2: x", 2, "misfit")


WRONG_OUT = [
    (np.zeros((2, 4, 8), np.float64), TypeError, "dtype float64"),
    (np.zeros((2, 4, 8), np.dtype(">f4")), TypeError, "dtype >f4"),
    (np.zeros((2, 8, 4), np.float32), ValueError, r"shape \(2, 8, 4\).*\(2, 4, 8\)"),
    (np.zeros((3, 4, 8), np.float32), ValueError, "shape"),
    (np.zeros((2, 4, 16), np.float32)[:, :, ::2], ValueError, "C-contiguous"),
    (np.zeros((2, 8, 4), np.float32).transpose(0, 2, 1), ValueError, "C-contiguous"),
    (np.zeros((2, 4, 8), np.float32).tolist(), TypeError, "NumPy array, not list"),
]


@pytest.mark.parametrize("out, error, text", WRONG_OUT)
def test_a_wrong_out_is_refused_before_any_work(out, error, text):
    records = [GOOD, UNDECODABLE]  # would fail, were it decoded
    before = np.array(out, copy=True) if isinstance(out, np.ndarray) else None
    with pytest.raises(error, match=text):
        reconstruct_masks(records, 8, 4, out=out)
    if before is not None:
        np.testing.assert_array_equal(out, before)


def test_a_read_only_out_is_refused():
    out = np.zeros((1, 4, 8), np.uint8)
    out.flags.writeable = False
    with pytest.raises(ValueError, match="writeable"):
        reconstruct_masks([GOOD], 8, 4, dtype=np.uint8, out=out)


@pytest.mark.parametrize("call, error, text", [
    (lambda: reconstruct_masks([GOOD], 8, 4, dtype=np.int16), TypeError, "float32, uint8 or bool"),
    (lambda: reconstruct_masks([GOOD], 8, 4, dtype=np.float64), TypeError, "not float64"),
    (lambda: reconstruct_masks([GOOD], 8, 4, threads=0), ValueError, "at least 1"),
    (lambda: reconstruct_masks([GOOD], 8, 4, threads=True), TypeError, "bool"),
    (lambda: reconstruct_masks([GOOD], 8, 4, threads=2.0), TypeError, None),
    (lambda: reconstruct_masks([GOOD], 8, 4, 0.5), TypeError, "tuple"),
    (lambda: reconstruct_masks([GOOD], 8, 4, (0.5, 2.0)), ValueError, "one factor"),
    (lambda: reconstruct_masks([GOOD], 8, 4, ("0.5",)), TypeError, None),
    (lambda: reconstruct_masks([GOOD], -1, 4), OverflowError, "width"),
    (lambda: reconstruct_masks([GOOD], 8, 2**64), OverflowError, "height"),
    (lambda: reconstruct_masks([GOOD], 8.0, 4), TypeError, None),
    (lambda: reconstruct_masks(GOOD, 8, 4), TypeError, "not one record"),
    (lambda: reconstruct_masks([GOOD, "text"], 8, 4), TypeError, "record 1 is not a bytes-like"),
    (lambda: reconstruct_masks([GOOD, GOOD, memoryview(GOOD * 2)[::2]], 8, 4), TypeError,
     "record 2 is not a contiguous"),
    (lambda: reconstruct_masks([GOOD], 2**63, 1), ValueError, "too large"),
    (lambda: reconstruct_masks([GOOD], 2**32, 1, (0.5,)), ValueError, "below 2\\^32"),
    (lambda: reconstruct_masks([GOOD] * 4, 2**31, 2**31), MemoryError, None),
])
def test_wrong_arguments_are_refused(call, error, text):
    with pytest.raises(error, match=text):
        call()


def test_records_may_be_any_iterable():
    records = batch_of(25, 5, 6, 3, 2)
    got = reconstruct_masks((r for r in records), 6, 3, dtype=np.uint8)
    assert_same(got, expected_masks(records, 6, 3, None, np.uint8))


def test_the_interpreter_lock_is_released_while_decoding():
    records = batch_of(26, 400, 256, 256, 64)
    done = threading.Event()
    spins = 0

    def decode():
        for _ in range(3):
            reconstruct_masks(records, 256, 256, threads=1)
        done.set()

    worker = threading.Thread(target=decode)
    worker.start()
    while not done.is_set():
        spins += 1
    worker.join()
    # Holding the lock for whole calls would leave this thread a few turns at most.
    assert spins > 10_000


def test_records_that_change_the_list_while_exported():
    class Clearing:
        """A record whose export empties the caller's list of records."""

        def __init__(self, records):
            self.records = records

        def __buffer__(self, flags):
            self.records.clear()
            return memoryview(GOOD)

    records = [GOOD, None, GOOD, GOOD]
    records[1] = Clearing(records)
    got = reconstruct_masks(records, 8, 4, dtype=np.uint8)
    assert_same(got, expected_masks([GOOD] * 4, 8, 4, None, np.uint8))


# name: (records, keyword arguments, expected exception or None)
LEAK_PATHS = {
    "decoded": ([GOOD, bytearray(GOOD), memoryview(GOOD)] * 4, {}, None),
    "resized into out": ([GOOD] * 12, {"scale": (0.5,), "out": np.zeros((12, 2, 4), np.float32)},
                         None),
    "record error": ([GOOD, bytearray(GOOD), UNDECODABLE] * 4, {"threads": 3}, RecordError),
    "misfit": ([bytearray(GOOD), COLUMN_OUTSIDE], {}, RecordError),
    "later record not bytes": ([bytearray(GOOD), GOOD, "x"], {}, TypeError),
    "wrong out": ([bytearray(GOOD)], {"out": np.zeros((1, 4, 4), np.float32)}, ValueError),
}


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.parametrize("name", LEAK_PATHS)
def test_many_calls_leak_neither_references_nor_exports(name):
    records, options, expected = LEAK_PATHS[name]

    def call_many(n):
        for _ in range(n):
            try:
                reconstruct_masks(records, 8, 4, **options)
            except Exception as error:  # noqa: BLE001
                assert type(error) is expected, error
            else:
                assert expected is None

    call_many(200)
    counts = [sys.getrefcount(r) for r in records]
    resident = resident_bytes()
    call_many(5000)
    assert [sys.getrefcount(r) for r in records] == counts
    if not under_address_sanitizer():  # which holds freed memory back for a while
        assert resident_bytes() - resident < 2 << 20
    for record in records:  # every export was released
        if isinstance(record, bytearray):
            record.extend(b"x")
            del record[-1]
