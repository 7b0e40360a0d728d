"""Where and why a record is refused, as describe_record and the batch's RecordError tell it,
and the size a record carries in its own keys. reconstruct_mask keeps its one message."""

import pickle

import msgpack
import pytest

from tovik_mask import reconstruct_mask
from tovik_mask_tools import RecordError, RecordSummary, describe_record, reconstruct_masks

DATA = b"\xa4data"
IGNORED = b"\xa1x"  # the key "x", which the record does not use


def nested_arrays(depth: int) -> bytes:
    return b"\x91" * (depth - 1) + b"\x90"


@pytest.mark.parametrize("record, offset, why", [
    (b"", 0, "the record ends early: the input is empty"),
    (b"\x91\x91\x91\x92\xcd\x01", 4, "the record ends early, inside a column (a uint 16)"),
    (b"\x91\x91\x91\x92\x01", 5, "the record ends early, where a value is due"),
    (b"\x91\x91\x92\x92\x01\x02", 6, "the record ends early, where a change point is due"),
    (b"\x91\xdd\xff\xff\xff\xff\x90", 1,
     "the list of rows announces 4294967295 rows, more than the 1 byte after its head can hold"),
    (b"\x91\x91\xdc\xff\xff\x92\x01\x02", 2,
     "a row announces 65535 change points, more than the 3 bytes after its head can hold"),
    (b"\x91\x91\x91\x92\xce\x00\x01\x00\x00\x00", 4,
     "a column of 65536 is out of range (0 to 65535)"),
    (b"\x91\x91\x91\x92\x00\xd0\xff", 5, "a value of -1 is out of range (0 to 65535)"),
    (b"\x91\x91\x91\x92\xca\x3f\x80\x00\x00\x01", 4, "a column is a float 32, not an integer"),
    (b"\x91\xa1x", 1, "the list of rows is a fixstr, not an array of rows or an empty bin"),
    (b"\x91\x91\x81\x01\x02", 2,
     "a row is a fixmap, not an array of change points or an empty bin"),
    (b"\x92\x90\xc0", 0, "the record is an array of 2 elements, not of 1"),
    (b"\x91\x91\x91\x93\x01\x02\x03", 3, "a change point is an array of 3 elements, not of 2"),
    (b"\x80", 0, "the record's map has no key data"),
    (b"\x82" + DATA + b"\x90\x00\x90", 7, "the key data comes a second time"),
    (b"\x91\x91\x91\xc4\x01\x07", 3, "a change point is a bin of 1 byte, not of 2 or more"),
    (b"\x91\xc4\x01\x00", 1,
     "the list of rows is a bin of 1 byte; only an empty bin stands for an empty list"),
    (b"\x81\xd0\x00\x90", 1, "a map key is an int 8, not a str, a bin or an unsigned integer"),
    (b"\xc1", 0, "the record begins with 0xc1, a byte MessagePack never uses"),
    (b"\x82" + IGNORED + b"\xc1" + DATA + b"\x90", 3,
     "the value of an ignored key begins with 0xc1, a byte MessagePack never uses"),
    (b"\x82" + DATA + b"\x90" + IGNORED + b"\x92\x01", 9,
     "the value of an ignored key announces 2 elements, more than the 1 byte after its head "
     "can hold"),
    (b"\x82" + IGNORED + nested_arrays(1023) + DATA + b"\x90", 3 + 1022,
     "the value of an ignored key opens more than 1023 containers nested in one another"),
], ids=lambda v: v if isinstance(v, int) else None)
def test_a_refused_record_says_where_and_why(record, offset, why):
    with pytest.raises(ValueError, match="^Failed to deserialize CompactMaskModel$"):
        reconstruct_mask(record, 8, 8)  # its own message stays exactly as it is
    with pytest.raises(RecordError) as caught:
        describe_record(record)
    error = caught.value
    assert (error.offset, error.why) == (offset, why)
    assert str(error) == f"Failed to deserialize CompactMaskModel: at byte {offset}, {why}"
    assert (error.index, error.reason) == (None, "undecodable")
    with pytest.raises(RecordError) as in_batch:
        reconstruct_masks([msgpack.packb([[]]), record], 8, 8)
    assert (in_batch.value.index, in_batch.value.offset, in_batch.value.why) == (1, offset, why)
    assert str(in_batch.value) == f"record 1: {error}"


def test_the_error_crosses_to_other_processes_whole():
    with pytest.raises(RecordError) as caught:
        describe_record(b"\x91\x91\x91\x92\x01")
    again = pickle.loads(pickle.dumps(caught.value))
    assert (type(again), str(again), again.index, again.reason, again.offset, again.why) == (
        RecordError, str(caught.value), None, "undecodable", 5,
        "the record ends early, where a value is due")


def test_a_misfit_in_a_batch_has_no_offset():
    with pytest.raises(RecordError) as caught:
        reconstruct_masks([msgpack.packb([[[[9, 1]]]])], 4, 4)
    assert (caught.value.reason, caught.value.offset) == ("misfit", None)
    assert caught.value.why.startswith("the record needs a width of at least 10")


@pytest.mark.parametrize("record, expected", [
    (msgpack.packb({"width": 5, "height": 3, "data": [[[1, 2]]]}),
     RecordSummary(1, 1, 2, 5, 3)),
    (msgpack.packb({"data": [[[1, 2], [4, 0]]], "height": 70000, "width": 2**64 - 1}),
     RecordSummary(1, 2, 5, 2**64 - 1, 70000)),
    # Only unsigned integers under keys spelt exactly so (a str or a bin, as for data) count
    # as the record's size.
    (msgpack.packb({"width": -5, "Height": 3, "data": []}), RecordSummary(0, 0, 0, None, None)),
    (msgpack.packb({b"width": 5, "height": 2.0, "data": []}, use_bin_type=True),
     RecordSummary(0, 0, 0, 5, None)),
    (msgpack.packb({"width": [5], "height": {"a": 1}, "data": []}),
     RecordSummary(0, 0, 0, None, None)),
    (msgpack.packb([[[[3, 1]], []]]), RecordSummary(2, 1, 4, None, None)),
])
def test_the_size_a_record_carries(record, expected):
    assert describe_record(record) == expected
    assert describe_record(bytearray(record)) == expected
