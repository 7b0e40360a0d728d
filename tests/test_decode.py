"""Acceptance and refusal of CompactMaskModel bytes, driven through
reconstruct_mask as callers use it. Inputs are hex or built with the msgpack package."""

from __future__ import annotations

import json
import time
from pathlib import Path
from typing import Any, Sequence

import msgpack  # type: ignore[import-untyped]
import numpy as np
import pytest

import tovik_mask
from mask_reference import as_floats, expand

Rows = Sequence[Sequence[tuple[int, int]]]

MESSAGE = "^Failed to deserialize CompactMaskModel$"
# The public msgpack-test-suite corpus (MIT licence), kept in tests/data.
CORPUS_PATH: Path | None = Path(__file__).resolve().parent / "data" / "msgpack-test-suite.json"


# ---------------------------------------------------------------------------------------------
# helpers


def h(text: str) -> bytes:
    return bytes.fromhex(text)


def decodes_to(data: bytes, rows: Rows, width: int = 16, height: int = 4) -> None:
    out = tovik_mask.reconstruct_mask(data, width, height)
    assert out.dtype == np.float32
    assert out.shape == (height, width)
    np.testing.assert_array_equal(out, as_floats(expand(rows, width, height)))


def refused(data: bytes, width: int = 16, height: int = 4) -> None:
    with pytest.raises(ValueError, match=MESSAGE):
        tovik_mask.reconstruct_mask(data, width, height)


def accepted(data: bytes, width: int = 16, height: int = 4) -> bool:
    try:
        tovik_mask.reconstruct_mask(data, width, height)
    except ValueError as e:
        assert str(e) == "Failed to deserialize CompactMaskModel"
        return False
    return True


def load_corpus() -> list[tuple[str, dict[str, Any], bytes]]:
    """(file, entry, encoding) for every encoding of every corpus value."""
    if CORPUS_PATH is None:
        return []
    corpus = json.loads(CORPUS_PATH.read_text())
    return [
        (name, entry, bytes.fromhex(enc.replace("-", "")))
        for name, entries in corpus.items()
        for entry in entries
        for enc in entry["msgpack"]
    ]


CORPUS = load_corpus()


def test_corpus_present() -> None:
    assert CORPUS_PATH is not None and CORPUS_PATH.exists()
    assert len(CORPUS) > 100
CORPUS_IDS = [f"{name}:{enc.hex()[:24]}" for name, _, enc in CORPUS]


def corpus_number(entry: dict[str, Any]) -> int | float | None:
    if "bignum" in entry:
        return int(entry["bignum"])
    if "number" in entry:
        return entry["number"]  # type: ignore[no-any-return]
    return None


def is_float_family(encoding: bytes) -> bool:
    return encoding[0] in (0xCA, 0xCB)


DATA_KEY = h("A4 64617461")  # fixstr "data"
ONE_POINT = h("91 91 92 01 02")  # data: one row holding (1, 2)
ONE_POINT_ROWS = [[(1, 2)]]


# ---------------------------------------------------------------------------------------------
# tables of the Part's edge cases

ACCEPTED: list[tuple[str, Rows]] = [
    # record forms and key encodings
    ("91 90", []),
    ("81 A4 64617461 90", []),
    ("81 C4 04 64617461 90", []),
    ("81 CC 00 90", []),
    ("81 00 90", []),
    ("81 CD 0000 90", []),
    ("81 CE 00000000 90", []),
    ("81 CF 0000000000000000 90", []),
    ("81 D9 04 64617461 90", []),
    ("81 DA 0004 64617461 90", []),
    ("81 DB 00000004 64617461 90", []),
    ("81 C5 0004 64617461 90", []),
    ("81 C6 00000004 64617461 90", []),
    # wide containers for record, data, rows and change points
    ("DC 0001 90", []),
    ("DD 00000001 90", []),
    ("DE 0001 A4 64617461 90", []),
    ("DF 00000001 A4 64617461 90", []),
    ("91 DC 0001 DD 00000001 DC 0002 CF 0000000000000005 D3 0000000000000007", [[(5, 7)]]),
    # rows and change points
    ("91 91 91 92 01 02", [[(1, 2)]]),
    ("91 91 93 92 05 01 92 03 00 92 05 07", [[(5, 1), (3, 0), (5, 7)]]),
    ("91 92 91 92 02 03 91 92 00 09", [[(2, 3)], [(0, 9)]]),
    ("91 93 90 91 92 04 0A 90", [[], [(4, 10)], []]),
    ("91 91 92 92 05 07 92 02 09", [[(5, 7), (2, 9)]]),
    ("91 91 92 92 03 04 92 03 06", [[(3, 4), (3, 6)]]),
    ("91 91 92 92 02 03 92 06 00", [[(2, 3), (6, 0)]]),
    # bins as sequences and as change points
    ("91 C4 00", []),
    ("91 C5 0000", []),
    ("91 C6 00000000", []),
    ("91 91 C4 00", [[]]),
    ("91 92 C5 0000 91 92 01 02", [[], [(1, 2)]]),
    ("91 91 91 C4 02 07 09", [[(7, 9)]]),
    ("91 91 91 C4 03 07 09 0B", [[(7, 9)]]),
    ("91 91 91 C5 0004 07 09 0B 0C", [[(7, 9)]]),
    ("91 91 91 C6 00000002 0A FF", [[(10, 255)]]),
    ("91 91 92 C4 02 01 05 92 03 06", [[(1, 5), (3, 6)]]),
    # numbers: non-minimal, boundary, above 255
    ("91 91 91 92 CF 0000000000000005 CC 05", [[(5, 5)]]),
    ("91 91 91 92 D1 7FFF 01", [[(32767, 1)]]),
    ("91 91 91 92 CD FFFF 01", [[(65535, 1)]]),
    ("91 91 91 92 01 CD 012C", [[(1, 300)]]),
    ("91 91 91 92 00 CD FFFF", [[(0, 65535)]]),
    ("91 91 91 92 00 CD 0100", [[(0, 256)]]),
    ("91 91 91 92 D0 00 D2 0000FFFF", [[(0, 65535)]]),
    # bytes after the record are not read
    ("91 90 C1", []),
    ("91 90 FF FF FF", []),
    ("81 00 90 DD FFFFFFFF", []),
    ("91 91 91 C4 02 01 02 C1", [[(1, 2)]]),
    # ignored keys and skipped values
    ("82 A1 78 A2 FFFE A4 64617461 90", []),
    ("82 A2 FFFE C0 A4 64617461 90", []),
    ("82 A4 44617461 C3 00 90", []),
    ("82 A3 646174 01 00 90", []),
    ("82 A5 6461746100 01 00 90", []),
    ("82 A0 01 00 90", []),
    ("82 C4 00 01 00 90", []),
    ("82 C4 04 44617461 01 00 90", []),
    ("82 01 01 00 90", []),
    ("82 CF FFFFFFFFFFFFFFFF 01 00 90", []),
    ("82 CC 00 91 91 92 01 02 A1 78 81 92 01 02 81 80 90", [[(1, 2)]]),
    ("82 A1 78 D4 01 00 00 90", []),
    ("82 A1 78 C7 00 06 00 90", []),
    ("82 A1 78 C9 00000003 07 707172 00 90", []),
    ("82 A1 78 CB 3FF0000000000000 00 90", []),
    ("82 A1 78 81 90 80 00 90", []),  # a map whose key is an array
    ("82 A1 78 81 81 00 00 C0 00 90", []),  # a map whose key is a map
    ("83 A1 78 90 00 91 91 92 01 02 A1 79 DC 0002 C0 C0", [[(1, 2)]]),
]

REFUSED: list[str] = [
    "",
    "90",
    "DC 0000",
    "80",
    "92 90 C0",
    "92 90 90",
    "81 D0 00 90",
    "81 A4 44617461 90",
    "81 A4 64617460 90",
    "81 01 90",
    # record-level families
    "C0",
    "C2",
    "C3",
    "00",
    "FF",
    "CC 00",
    "CA 3F800000",
    "A0",
    "A4 64617461",
    "C4 00",
    "C4 01 00",
    "D4 01 00",
    "C7 00 01",
    "C1",
    "C1 90",
    # data families
    "91 C0",
    "91 00",
    "91 A0",
    "91 80",
    "91 C4 01 00",
    "91 C5 0002 0102",
    "91 D4 01 00",
    "91 C7 00 01",
    "91 C1",
    "91 CA 00000000",
    # row families
    "91 91 C0",
    "91 91 01",
    "91 91 80",
    "91 91 A0",
    "91 91 C4 01 00",
    "91 91 C4 02 01 02",
    "91 91 D5 01 0102",
    "91 91 C1",
    # change point shapes and families
    "91 91 91 90",
    "91 91 91 91 01",
    "91 91 91 93 01 02 03",
    "91 91 91 C4 00",
    "91 91 91 C4 01 07",
    "91 91 91 C4 03 07 09",
    "91 91 91 82 01 02 03 04",
    "91 91 91 A2 0102",
    "91 91 91 C0",
    "91 91 91 05",
    "91 91 91 D5 00 0102",
    "91 91 91 C1",
    # column and value numbers
    "91 91 91 92 CE 00010000 01",
    "91 91 91 92 01 CE 00010000",
    "91 91 91 92 D0 FF 01",
    "91 91 91 92 01 D0 FF",
    "91 91 91 92 FF 01",
    "91 91 91 92 CA 3F800000 01",
    "91 91 91 92 01 CB 3FF0000000000000",
    "91 91 91 92 C0 01",
    "91 91 91 92 C2 01",
    "91 91 91 92 A1 31 01",
    "91 91 91 92 C4 01 01 01",
    "91 91 91 92 90 01",
    "91 91 91 92 01 C1",
    "91 91 91 92 D3 FFFFFFFFFFFFFFFF 01",
    "91 91 91 92 CF FFFFFFFFFFFFFFFF 01",
    "91 91 91 92 D2 00010000 01",
    # keys that refuse
    "81 FF 90",
    "81 E0 90",
    "81 D1 0000 90",
    "81 D2 00000000 90",
    "81 D3 0000000000000000 90",
    "81 CA 00000000 90",
    "81 CB 0000000000000000 90",
    "81 C0 90",
    "81 C2 90",
    "81 C3 90",
    "81 90 90",
    "81 80 90",
    "81 91 00 90",
    "81 D4 00 00 90",
    "81 C7 00 00 90",
    "81 C1 90",
    "82 A1 78 00 D0 00 90",
    # data named twice
    "82 A4 64617461 90 A4 64617461 90",
    "82 A4 64617461 90 00 90",
    "82 00 90 C4 04 64617461 90",
    "82 CC 00 91 91 92 01 02 CF 0000000000000000 91 91 92 01 02",
    "82 A4 64617461 90 A4 64617461 C1",  # fails before the second value is read
    # a bad key or a bad skipped value after data
    "82 A4 64617461 90 C0 00",
    "82 A4 64617461 90 A1 78 C1",
    "82 A4 64617461 90 A1 78 91 91 91 C1",
    "82 A4 64617461 90 A1 78 81 C1 00",
    "82 A4 64617461 90 A1 78 81 00 C1",
    "82 A4 64617461 90 A1 78",
    "82 A4 64617461 90 A1 78 A2 00",
    # 0xc1 anywhere inside a skipped value
    "82 A1 78 C1 00 90",
    "82 A1 78 92 00 C1 00 90",
    "82 A1 78 81 C1 00 00 90",
    "82 A1 78 81 00 81 01 C1 00 90",
    # truncated bodies
    "91 91 91 C4 05 01 02",
    "82 A1 78 D9 05 61 00 90",
    "82 A1 78 C7 05 01 61 00 90",
    "82 A1 78 D8 01 00 90",
    "81 A4 6461",
    "91 91 91 92 CD 00",
    # the map's declared entries must all be there
    "82 A4 64617461 90",
    "DE 0002 00 90",
]


@pytest.mark.parametrize(("hexdata", "rows"), ACCEPTED, ids=[a for a, _ in ACCEPTED])
def test_accepted(hexdata: str, rows: Rows) -> None:
    width = max([16] + [c + 1 for row in rows for c, _ in row])
    decodes_to(h(hexdata), rows, width=width, height=4)


@pytest.mark.parametrize("hexdata", REFUSED, ids=[r or "empty" for r in REFUSED])
def test_refused(hexdata: str) -> None:
    refused(h(hexdata))


# A long row whose points run straight into a row of two bare numbers, which looks like one
# more point in the usual encoding, then two rows that would make up the count of three if
# that false point were read as part of the first row.
LONG_ROW = h("dc 0014") + b"".join(msgpack.packb([c, 100 + c // 2]) for c in range(0, 200, 10))
RUN_ON = b"\x91\x93" + LONG_ROW + h("92 05 07") + msgpack.packb([[1, 2]]) + LONG_ROW


@pytest.mark.parametrize("scale", [None, (0.5,), (2.0,), (0.25,)])
def test_row_running_into_bare_numbers_is_refused_whether_taken_or_not(scale) -> None:
    # Halving 4 rows takes rows 1 and 3, a quarter row 2: the long row is only checked then.
    with pytest.raises(ValueError, match=MESSAGE):
        tovik_mask.reconstruct_mask(RUN_ON, 200, 4, scale)


def test_more_rows_than_height_ok_when_fewer() -> None:
    decodes_to(h("91 92 91 92 00 05 90"), [[(0, 5)], []], width=3, height=5)


def test_refusal_does_not_write_to_stderr(capfd: pytest.CaptureFixture[str]) -> None:
    refused(h("91 91 91 C1"))
    assert capfd.readouterr().err == ""


# ---------------------------------------------------------------------------------------------
# integer families in the column and value positions, from the corpus

NUMBER_FILES = ("20.", "21.", "22.", "23.")
NUMBERS = [(name, entry, enc) for name, entry, enc in CORPUS if name.startswith(NUMBER_FILES)]
NUMBER_IDS = [f"{name}:{enc.hex()}" for name, _, enc in NUMBERS]


def coordinate_ok(entry: dict[str, Any], encoding: bytes) -> bool:
    number = corpus_number(entry)
    assert number is not None
    return not is_float_family(encoding) and 0 <= number <= 65535


@pytest.mark.parametrize(("name", "entry", "encoding"), NUMBERS, ids=NUMBER_IDS)
def test_corpus_number_as_column(name: str, entry: dict[str, Any], encoding: bytes) -> None:
    data = h("91 91 91 92") + encoding + h("CC 33")
    if coordinate_ok(entry, encoding):
        column = int(corpus_number(entry))  # type: ignore[arg-type]
        width = column + 2
        decodes_to(data, [[(column, 0x33)]], width=width, height=1)
    else:
        refused(data, width=65536, height=1)


@pytest.mark.parametrize(("name", "entry", "encoding"), NUMBERS, ids=NUMBER_IDS)
def test_corpus_number_as_value(name: str, entry: dict[str, Any], encoding: bytes) -> None:
    data = h("91 91 91 92 01") + encoding
    if coordinate_ok(entry, encoding):
        value = int(corpus_number(entry))  # type: ignore[arg-type]
        decodes_to(data, [[(1, value)]], width=4, height=1)
    else:
        refused(data, width=4, height=1)


NON_NUMBERS = [(enc,) for name, _, enc in CORPUS if not name.startswith(NUMBER_FILES)]


@pytest.mark.parametrize(("encoding",), NON_NUMBERS, ids=[e.hex()[:24] for (e,) in NON_NUMBERS])
def test_corpus_non_number_never_a_coordinate(encoding: bytes) -> None:
    refused(h("91 91 91 92") + encoding + h("01"))
    refused(h("91 91 91 92 01") + encoding)


# ---------------------------------------------------------------------------------------------
# every corpus value can be skipped, and as a whole record only [[]] is one


@pytest.mark.parametrize(("name", "entry", "encoding"), CORPUS, ids=CORPUS_IDS)
def test_corpus_value_skipped_under_ignored_key(
    name: str, entry: dict[str, Any], encoding: bytes
) -> None:
    decodes_to(h("82 A1 78") + encoding + DATA_KEY + ONE_POINT, ONE_POINT_ROWS)
    decodes_to(h("82") + DATA_KEY + ONE_POINT + h("C4 01 78") + encoding, ONE_POINT_ROWS)
    decodes_to(h("83 07") + encoding + h("00") + ONE_POINT + h("A0") + encoding, ONE_POINT_ROWS)
    # skipped inside containers, too
    decodes_to(h("82 A1 78 92") + encoding + encoding + DATA_KEY + ONE_POINT, ONE_POINT_ROWS)
    decodes_to(h("82 A1 78 81") + encoding + encoding + DATA_KEY + ONE_POINT, ONE_POINT_ROWS)
    # and a skipped value must be complete
    for i in range(len(encoding)):
        refused(h("82") + DATA_KEY + ONE_POINT + h("A1 78") + encoding[:i])


@pytest.mark.parametrize(("name", "entry", "encoding"), CORPUS, ids=CORPUS_IDS)
def test_corpus_value_as_record(name: str, entry: dict[str, Any], encoding: bytes) -> None:
    if entry.get("array") == [[]]:
        decodes_to(encoding, [])
    else:
        refused(encoding)


@pytest.mark.parametrize(("name", "entry", "encoding"), CORPUS, ids=CORPUS_IDS)
def test_corpus_value_as_key(name: str, entry: dict[str, Any], encoding: bytes) -> None:
    names_data = accepted(h("81") + encoding + ONE_POINT)
    ignored = accepted(h("82") + encoding + h("C0") + DATA_KEY + ONE_POINT)
    first = encoding[0]
    if first <= 0x7F or 0xCC <= first <= 0xCF:  # the unsigned families
        expected = (corpus_number(entry) == 0, corpus_number(entry) != 0)
    elif 0xA0 <= first <= 0xBF or first in (0xC4, 0xC5, 0xC6, 0xD9, 0xDA, 0xDB):
        expected = (False, True)  # no corpus string or binary is "data"
    else:
        expected = (False, False)  # signed, float, nil, bool, containers, ext
    assert (names_data, ignored) == expected


# ---------------------------------------------------------------------------------------------
# keys


DATA_KEYS = [
    "A4 64617461",
    "D9 04 64617461",
    "DA 0004 64617461",
    "DB 00000004 64617461",
    "C4 04 64617461",
    "C5 0004 64617461",
    "C6 00000004 64617461",
    "00",
    "CC 00",
    "CD 0000",
    "CE 00000000",
    "CF 0000000000000000",
]
IGNORED_KEYS = [
    "A0",
    "A1 64",
    "A3 646174",
    "A5 6461746161",
    "A5 0064617461",
    "A4 44617461",
    "A4 64415441",
    "A4 64617462",
    "A2 FFFE",
    "D9 03 646174",
    "DB 00000005 6461746100",
    "C4 00",
    "C4 03 646174",
    "C6 00000004 44617461",
    "01",
    "7F",
    "CC 01",
    "CD 0100",
    "CE FFFFFFFF",
    "CF 0000000100000000",
    "CF FFFFFFFFFFFFFFFF",
]
REFUSED_KEYS = [
    "D0 00",
    "D1 0000",
    "D2 00000000",
    "D3 0000000000000000",
    "D0 05",
    "FF",
    "E0",
    "CA 00000000",
    "CB 0000000000000000",
    "C0",
    "C2",
    "C3",
    "90",
    "DC 0000",
    "91 00",
    "80",
    "DE 0000",
    "D4 00 00",
    "C7 00 00",
    "C1",
]


@pytest.mark.parametrize("key", DATA_KEYS)
def test_key_names_data(key: str) -> None:
    decodes_to(h("81") + h(key) + ONE_POINT, ONE_POINT_ROWS)
    refused(h("82") + h(key) + ONE_POINT + h("A4 64617461") + ONE_POINT)  # named twice
    refused(h("82") + DATA_KEY + ONE_POINT + h(key) + ONE_POINT)


@pytest.mark.parametrize("key", IGNORED_KEYS)
def test_key_ignored(key: str) -> None:
    refused(h("81") + h(key) + ONE_POINT)  # its value is skipped, and then data is missing
    decodes_to(h("82") + h(key) + h("92 C0 C3") + DATA_KEY + ONE_POINT, ONE_POINT_ROWS)
    decodes_to(h("82") + DATA_KEY + ONE_POINT + h(key) + h("A1 78"), ONE_POINT_ROWS)


@pytest.mark.parametrize("key", REFUSED_KEYS)
def test_key_refused(key: str) -> None:
    refused(h("81") + h(key) + ONE_POINT)
    refused(h("82") + h(key) + h("C0") + DATA_KEY + ONE_POINT)
    refused(h("82") + DATA_KEY + ONE_POINT + h(key) + h("C0"))


def test_data_named_twice_both_valid() -> None:
    single = msgpack.packb({"data": [[[1, 2]]]})
    decodes_to(single, ONE_POINT_ROWS)
    refused(h("82") + DATA_KEY + ONE_POINT + DATA_KEY + ONE_POINT)
    refused(h("82 00") + ONE_POINT + DATA_KEY + ONE_POINT)
    refused(h("83") + DATA_KEY + ONE_POINT + h("A1 78 C0 00") + ONE_POINT)


# ---------------------------------------------------------------------------------------------
# nesting budget


def nested_arrays(n: int, innermost: bytes = b"") -> bytes:
    """n arrays nested in one another, the innermost holding `innermost` (or nothing)."""
    if not innermost:
        return b"\x91" * (n - 1) + b"\x90"
    return b"\x91" * n + innermost


def nested_maps(n: int) -> bytes:
    return b"\x81\x00" * (n - 1) + b"\x80"


def under_ignored_key(value: bytes) -> bytes:
    return h("82 A1 78") + value + DATA_KEY + ONE_POINT


def test_1022_nested_arrays_under_ignored_key() -> None:
    decodes_to(under_ignored_key(nested_arrays(1022)), ONE_POINT_ROWS)


def test_1023_nested_arrays_under_ignored_key() -> None:
    refused(under_ignored_key(nested_arrays(1023)))


def test_nested_maps_budget() -> None:
    decodes_to(under_ignored_key(nested_maps(1022)), ONE_POINT_ROWS)
    refused(under_ignored_key(nested_maps(1023)))


def test_nested_arrays_after_data() -> None:
    decodes_to(h("82") + DATA_KEY + ONE_POINT + h("A1 78") + nested_arrays(1022), ONE_POINT_ROWS)
    refused(h("82") + DATA_KEY + ONE_POINT + h("A1 78") + nested_arrays(1023))


def test_ext_inside_nested_arrays() -> None:
    for ext in (h("D4 01 00"), h("C7 00 06"), h("C9 00000001 06 AA")):
        decodes_to(under_ignored_key(nested_arrays(1021, ext)), ONE_POINT_ROWS)
        refused(under_ignored_key(nested_arrays(1022, ext)))


def test_budget_given_back() -> None:
    # many deep values one after another, and deep siblings inside one container
    deep = nested_arrays(1022)
    value = h("DC 0003") + nested_arrays(1021) + nested_arrays(1021) + nested_arrays(1021)
    data = h("84 A1 78") + deep + h("A1 79") + deep + h("A1 7A") + value + DATA_KEY + ONE_POINT
    decodes_to(data, ONE_POINT_ROWS)


def test_deeply_nested_data_refused() -> None:
    # data's own levels are fixed: a fifth level is a wrong family, never a budget question
    refused(h("91") + nested_arrays(2000))


# ---------------------------------------------------------------------------------------------
# prefixes


VALID_RECORDS = [h(a) for a, _ in ACCEPTED if not a.endswith(("C1", "FF FF FF", "FFFFFFFF"))] + [
    msgpack.packb({"data": [[[0, 1], [3, 200]], [], [[65535, 65535]]]}),
    msgpack.packb([[[[1, 2]], [b"\x05\x06"], b""]], use_bin_type=True),
    msgpack.packb(
        {
            "meta": {"a": [1.5, None, True, msgpack.ExtType(3, b"xyz")], b"b": -7},
            "data": [[[1, 2]]],
            7: "tail",
        },
        use_bin_type=True,
    ),
]


@pytest.mark.parametrize("record", VALID_RECORDS, ids=[r.hex()[:32] for r in VALID_RECORDS])
def test_every_proper_prefix_refused(record: bytes) -> None:
    assert accepted(record, width=65536, height=4)
    for i in range(len(record)):
        refused(record[:i], width=65536, height=4)


# ---------------------------------------------------------------------------------------------
# huge declared counts and lengths fail fast


HUGE = [
    "91 DD FFFFFFFF",
    "DD FFFFFFFF 90",
    "91 91 DD FFFFFFFF",
    "91 91 DD FFFFFFFF 92 01 02 92 03 04",
    "91 DD FFFFFFFF 91 92 01 02",
    "91 91 91 DD FFFFFFFF",
    "91 91 91 C6 FFFFFFFF 01 02",
    "91 C6 FFFFFFFF",
    "DF FFFFFFFF",
    "DF FFFFFFFF A4 64617461 90",
    "82 A1 78 DF FFFFFFFF",
    "82 A1 78 DD FFFFFFFF C0",
    "82 A1 78 DB FFFFFFFF 00",
    "82 A1 78 C6 FFFFFFFF 00",
    "82 A1 78 C9 FFFFFFFF 01 00",
    "82 DB FFFFFFFF 64617461",
    "82 C6 FFFFFFFF 64617461",
]


@pytest.mark.parametrize("hexdata", HUGE)
def test_huge_declared_count_fails_fast(hexdata: str) -> None:
    start = time.perf_counter()
    for _ in range(20):
        refused(h(hexdata))
    assert time.perf_counter() - start < 2.0


# ---------------------------------------------------------------------------------------------
# records built with msgpack


def test_msgpack_built_records() -> None:
    rows = [[(0, 10), (4, 20), (9, 300)], [], [(2, 255)], [(7, 1), (7, 2)], [(0, 0)]]
    as_lists = [[list(p) for p in row] for row in rows]
    for record in (
        msgpack.packb([as_lists]),
        msgpack.packb({"data": as_lists}),
        msgpack.packb({0: as_lists}),
        msgpack.packb({b"data": as_lists}, use_bin_type=True),
        msgpack.packb({"x": {"y": [1, 2, 3]}, "data": as_lists, "z": 2.5}),
    ):
        decodes_to(record, rows, width=12, height=6)


def test_large_record() -> None:
    rows = [[((j * 37) % 512, (i + j) % 700) for j in range(i % 7)] for i in range(300)]
    record = msgpack.packb({"data": [[list(p) for p in row] for row in rows]})
    decodes_to(record, rows, width=512, height=300)


def test_many_rows_and_points_beyond_reservation_caps() -> None:
    rows = [[(i % 3, i % 256)] for i in range(50_000)]
    record = msgpack.packb([[[list(p) for p in row] for row in rows]])
    decodes_to(record, rows, width=3, height=50_000)
    points = [(j % 1000, j % 256) for j in range(300_000)]
    record = msgpack.packb({"data": [[list(p) for p in points]]})
    decodes_to(record, [points], width=1000, height=1)


def test_zero_bytes_are_ordinary_data() -> None:
    decodes_to(h("91 91 91 92 00 00"), [[(0, 0)]])
    decodes_to(bytes(h("91 91 92 92 00 00 92 03 00")), [[(0, 0), (3, 0)]])
