"""Writes the fuzz target's seed corpus into fuzz/corpus (run with a Python that has msgpack).

Each seed is four header bytes (width, height, factor and writer style selectors, read as in
fuzz_core.cpp) followed by a record. The records cover both record forms, bins in every
position, ext values and every MessagePack family under ignored keys (from the public
conformance corpus), deep nesting at and past the limit, declared counts far beyond the
input, and grids that refuse.
"""

import json
import pathlib
import sys

import msgpack

HERE = pathlib.Path(__file__).resolve().parent
SUITE = HERE.parent / "tests" / "data" / "msgpack-test-suite.json"

NO_FACTOR = 0
FACTOR = {"0": 16, "-1": 18, "nan": 19, "0.3": 21, "0.5": 22, "1": 23, "2": 25, "20.5": 27}
# Header bytes 0xf0 + k make the width (byte 0) or height (byte 1) huge, the other dimension 0.
HUGE = {"2^32-1": 0xF0, "2^32+1": 0xF2, "2^40": 0xF4, "2^62": 0xF5, "2^63-1": 0xF6, "2^63": 0xF7,
        "2^64-1": 0xF9}


def header(width, height, factor=NO_FACTOR, style=0):
    return bytes([width, height, factor, style])


def packed(obj):
    return msgpack.packb(obj, use_bin_type=True)


def nested_arrays(depth, innermost=b"\x90"):
    """`depth` arrays, each holding the next; the last holds `innermost` (an empty array by
    default, which counts as one of the `depth`)."""
    if innermost == b"\x90":
        return b"\x91" * (depth - 1) + b"\x90"
    return b"\x91" * depth + innermost


def ignored_then_data(ignored_value, data=b"\x90"):
    return b"\x82\xa1x" + ignored_value + b"\xa4data" + data


def seeds():
    simple_rows = [[[2, 255], [6, 51]]]
    yield "array_form", header(8, 2) + packed([simple_rows])
    yield "array_form_factor_2", header(8, 2, FACTOR["2"]) + packed([simple_rows])
    yield "array_form_factor_half", header(8, 4, FACTOR["0.5"]) + packed([simple_rows * 4])
    yield "factor_20_5", header(3, 2, FACTOR["20.5"]) + packed([[[[1, 9]], [[0, 4]]]])
    yield "factor_0_3", header(7, 3, FACTOR["0.3"]) + packed([[[[3, 1]], [[0, 2]], [[6, 3]]]])
    yield "factor_nan", header(4, 4, FACTOR["nan"]) + packed([[[[1, 1]]]])
    yield "factor_negative", header(4, 4, FACTOR["-1"]) + packed([[[[1, 1]]]])
    yield "factor_one", header(5, 5, FACTOR["1"]) + packed([[[[4, 200]], [], [[0, 7]]]])
    yield "unordered_points", header(8, 1) + packed([[[[5, 7], [2, 9], [2, 300], [0, 65535]]]])
    yield "map_form_str_key", header(8, 2, 0, 1) + packed({"data": simple_rows})
    yield "map_form_bin_key", header(8, 2, 0, 3) + b"\x81\xc4\x04data" + packed(simple_rows)
    yield "map_form_int_key", header(8, 2, 0, 5) + b"\x81\x00" + packed(simple_rows)
    yield "map_form_uint64_key", header(8, 2, 0, 7) + b"\x81\xcf" + bytes(8) + packed(simple_rows)
    yield "map_form_ignored_keys", header(8, 2, 0, 0x81) + packed(
        {"Data": 1, "dat": [1, {"a": None}], "data": simple_rows, 7: 2.5, b"data!": True})
    yield "map_form_data_twice", header(4, 1) + b"\x82\xa4data\x90\x00\x90"
    yield "map_form_not_utf8", header(2, 1) + bytes.fromhex("82a178a2fffea46461746190")
    yield "bins_everywhere", header(8, 3, 0, 0x48) + (
        b"\x91\x93" + b"\xc4\x00" + b"\x92\xc4\x02\x01\x05\xc4\x03\x04\x06\xff" + b"\x90")
    yield "data_empty_bin", header(3, 3, 0, 0x40) + b"\x91\xc4\x00"
    yield "wide_families", header(16, 2, 0, 0x30) + (
        b"\x91\xdd\x00\x00\x00\x01\xdc\x00\x03"
        b"\x92\xcf\x00\x00\x00\x00\x00\x00\x00\x03\xd1\x7f\xff"
        b"\x92\xd2\x00\x00\x00\x05\xce\x00\x00\xff\xff"
        b"\x92\xd0\x07\xd3\x00\x00\x00\x00\x00\x00\x00\x2a")
    # A long row of uint 16 columns, as wide masks have, some values uint 8: the kernels'
    # block check of long rows; the style byte picks the count and the width it checks.
    long_row = [[0x0C00 + 3 * k, (k * 73 + 11) % 256] for k in range(40)]
    yield "long_wide_row", header(16, 2, 0, 0x40) + packed([[long_row]])
    yield "map32_record", header(4, 1) + b"\xdf\x00\x00\x00\x01\xa4data\x91\x91\x92\x01\x02"
    ext_values = b"".join([
        b"\xd4\x01\x00", b"\xd5\x02\x00\x01", b"\xd6\x03" + bytes(4), b"\xd7\xff" + bytes(8),
        b"\xd8\x04" + bytes(16), b"\xc7\x00\x05", b"\xc8\x00\x02\x06\xc1\xc1",
        b"\xc9\x00\x00\x00\x01\x07\xc1",
    ])
    yield "ext_values", header(2, 1) + b"\x82\xa1x\x98" + ext_values + b"\xa4data\x91\x91\x92\x01\x09"
    yield "nesting_1022_accepted", header(2, 1, 0, 1) + ignored_then_data(nested_arrays(1022))
    yield "nesting_1023_refused", header(2, 1) + ignored_then_data(nested_arrays(1023))
    yield "ext_in_1021_accepted", header(2, 1) + ignored_then_data(nested_arrays(1021, b"\xd4\x00\x00"))
    yield "ext_in_1022_refused", header(2, 1) + ignored_then_data(nested_arrays(1022, b"\xd4\x00\x00"))
    yield "nested_maps_as_keys", header(2, 1) + ignored_then_data(b"\x81\x81\x80\x90\x81\x91\x80\xc0")
    yield "rows_claimed_4g", header(4, 4) + b"\x91\xdd\xff\xff\xff\xff\x90\x90"
    yield "points_claimed_4g", header(4, 4) + b"\x91\x91\xdd\xff\xff\xff\xff\x92\x01\x02"
    yield "map_claimed_4g", header(4, 4) + b"\xdf\xff\xff\xff\xff\xa4data\x90"
    yield "str_claimed_4g", header(4, 4) + b"\x82\xdb\xff\xff\xff\xff"
    yield "c1_after_data", header(2, 1) + b"\x82\xa4data\x90\xa1x\x91\xc1"
    yield "trailing_bytes", header(2, 1) + b"\x91\x90\xc1\xff\x00"
    yield "column_at_width", header(4, 1) + packed([[[[4, 1]]]])
    yield "gap_past_width", header(4, 1) + packed([[[[1, 1], [9, 2]]]])
    yield "row_past_height", header(4, 1) + packed([[[], [[0, 1]]]])
    yield "empty_rows_zero_width", header(0, 1) + packed([[[], [], []]])
    yield "shape_too_large", header(HUGE["2^63"], 0) + packed([[]])
    yield "huge_width_no_rows", header(HUGE["2^63-1"], 0, FACTOR["2"]) + packed([[]])
    yield "huge_height_zero_width", header(0, HUGE["2^40"], FACTOR["0.5"]) + packed([[[], []]])
    yield "huge_low_bits_width", header(HUGE["2^32+1"], 0, FACTOR["1"]) + packed([[]])
    yield "refused_empty_record", header(1, 1) + b"\x90"
    yield "refused_two_elements", header(1, 1) + b"\x92\x90\xc0"
    yield "refused_negative", header(4, 1) + b"\x91\x91\x92\xd0\xff\x01"
    yield "refused_float", header(4, 1) + b"\x91\x91\x92\xca\x3f\x80\x00\x00\x01"

    # Every family of the public conformance corpus, as values of ignored keys.
    suite = json.loads(SUITE.read_text())
    for name, cases in sorted(suite.items()):
        values = [bytes.fromhex(h.replace("-", "")) for case in cases for h in case["msgpack"]]
        entries = b"".join(packed(f"k{k}") + v for k, v in enumerate(values))
        count = len(values) + 1
        head = bytes([0x80 | count]) if count < 16 else b"\xde" + count.to_bytes(2, "big")
        stem = name.split(".")[1]
        yield f"suite_{stem}", header(3, 1, 0, 0x81) + head + entries + b"\xa4data\x91\x91\x92\x01\x05"


def main():
    out = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else HERE / "corpus"
    out.mkdir(parents=True, exist_ok=True)
    for old in out.iterdir():
        old.unlink()
    for name, data in seeds():
        (out / name).write_bytes(data)
    print(f"wrote {len(list(out.iterdir()))} seeds to {out}")


if __name__ == "__main__":
    main()
