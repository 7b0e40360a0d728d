"""Long rows, where the readers may take many change points at once, at their edges: a point
in another encoding in the middle of a row, payload bytes that look like the leads of points,
points that straddle the boundaries of 32 and 64 bytes, and counts that lie. Every row writer
the processor runs (TOVIK_MASK_VECTOR_ISA) must end as the plain reference does, or refuse as
the record's shape says."""

import msgpack
import pytest

from mask_reference import OutOfBounds, as_floats, expand
from test_vector_fills import OUTCOMES, RESIZED_OUTCOMES, RUNNABLE, WRITERS

WIDTH, HEIGHT = 65536, 4
REFUSED = ("ValueError", "Failed to deserialize CompactMaskModel")


def usual(column: int, value: int) -> bytes:
    return msgpack.packb([column, value])


def row_bytes(points: list[bytes]) -> bytes:
    count = len(points)
    head = bytes([0x90 | count]) if count < 16 else b"\xdc" + count.to_bytes(2, "big")
    return head + b"".join(points)


def record_of(rows: list[bytes], declared: int | None = None) -> bytes:
    count = len(rows) if declared is None else declared
    return b"\x91" + (bytes([0x90 | count]) if count < 16 else b"\xdc" + count.to_bytes(2, "big")) \
        + b"".join(rows)


def rising(count: int, start: int = 0, step: int = 37) -> list[tuple[int, int]]:
    return [(start + step * k, (k * 73 + 11) % 256) for k in range(count)]


# Other encodings of the point (column, value) that a record may use.
OTHER_FORMS = {
    "column as uint 32": lambda c, v: b"\x92\xce" + c.to_bytes(4, "big") + msgpack.packb(v),
    "value as uint 16": lambda c, v: b"\x92" + msgpack.packb(c) + b"\xcd" + v.to_bytes(2, "big"),
    "column as int 16": lambda c, v: b"\x92\xd1" + c.to_bytes(2, "big", signed=True)
    + msgpack.packb(v),
    "as a bin": lambda c, v: b"\xc4\x02" + bytes([c % 256, v]),
    "as an array 16": lambda c, v: b"\xdc\x00\x02" + msgpack.packb(c) + msgpack.packb(v),
}


def accepted(name: str, points: list[tuple[int, int]], encoded: list[bytes]) -> tuple:
    rows = [points, [], points[:3]]
    record = record_of([row_bytes(encoded), b"\x90", row_bytes([usual(*p) for p in points[:3]])])
    return name, record, rows


# Rows of 48 points, and of 80: from 64 points on, a row's points are read in a loop of their
# own, so a point in another form at 15 or 16 leaves 64 or 63 to read after it.
PLACES = {48: (0, 1, 10, 21, 22, 23, 47), 80: (0, 1, 15, 16, 40, 63, 64, 79)}


def build_cases() -> list[tuple]:
    cases = []
    for length, places in PLACES.items():
        cases += other_form_cases(length, places)
    return cases + lookalike_cases()


def other_form_cases(length: int, places: tuple[int, ...]) -> list[tuple]:
    cases = []
    points = rising(length)
    for form, encode in OTHER_FORMS.items():
        for at in places:
            encoded = [usual(*p) for p in points]
            column, value = points[at]
            if form == "as a bin":  # its column is one byte: the point it holds differs
                here = list(points)
                here[at] = (column % 256, value)
                encoded[at] = encode(column, value)
                cases.append(accepted(f"{form} at point {at} of {length}", here, encoded))
                continue
            encoded[at] = encode(column, value)
            cases.append(accepted(f"{form} at point {at} of {length}", points, encoded))
    return cases


def lookalike_cases() -> list[tuple]:
    cases = []
    # Payloads that look like leads: uint 8 values and columns, and uint 16 columns' bytes.
    lookalikes = [(0x92, 0xcc), (0xcc, 0xcd), (0xcd, 0x92), (0x192, 0xcc), (0x1cc, 0x92),
                  (0x1cd, 0xcd), (0x9292, 0xcc), (0xcdcc, 0x92)]
    for shift in range(6):
        pad = rising(shift, start=0, step=1)  # fixint columns: 3 bytes each
        body = pad + [(c, v) for c, v in lookalikes if c >= shift] + rising(70, start=0xcdcd, step=3)
        body = sorted(body, key=lambda p: p[0])
        cases.append(accepted(f"lookalike payloads after {shift} short points", body,
                              [usual(*p) for p in body]))
    # Points of every length (3 to 6 bytes) straddle each boundary of 32 and 64 bytes; the
    # columns do not rise, which the rule allows.
    kinds = [(5, 3), (200, 4), (300, 5), (301, 200), (120, 201), (7, 208)]
    for shift in range(7):
        body = rising(shift, start=0, step=1) + [
            (kinds[k % 6][0] + k, kinds[(k // 6 + k) % 6][1]) for k in range(60)]
        cases.append(accepted(f"straddling, {shift} short points first", body,
                              [usual(*p) for p in body]))
    return cases


def refused_cases() -> list[tuple]:
    return refused_with(40) + refused_with(80)


def refused_with(length: int) -> list[tuple]:
    points = [usual(*p) for p in rising(length)]
    head = b"\xdc" + length.to_bytes(2, "big")
    after = row_bytes([usual(1, 2), usual(3, 4)])
    cases = [
        # The row declares one point more than it holds: the next row's head, a fixarray
        # of two (0x92, the lead of a point), is read as a point whose column is an array.
        ("row count one too many", record_of([row_bytes(points).replace(
            head, b"\xdc" + (length + 1).to_bytes(2, "big"), 1), after])),
        # One too few: its last point is read as the next row, whose first element is a number.
        ("row count one too few", record_of([row_bytes(points).replace(
            head, b"\xdc" + (length - 1).to_bytes(2, "big"), 1), after], declared=3)),
        # The rows' count lies: the input ends inside the rows it promises.
        ("data count too many", record_of([row_bytes(points), after], declared=3)),
        # A point of three elements in the middle of a long row.
        ("point of three elements", record_of([row_bytes(
            points[:25] + [b"\x93\x05\x06\x07"] + points[26:]), after])),
        # A point whose value is negative, in the middle of a long row.
        ("negative value", record_of([row_bytes(points[:30] + [b"\x92\x05\xff"] + points[31:])])),
        # A value given as an int 8 after a uint 16 column, where both are read at once.
        ("negative value after a wide column", record_of([row_bytes(
            points[:50] + [b"\x92\xcd\x10\x00\xd0\xff"] + points[51:])])),
        # The input ends in the middle of a long row's last points.
        ("cut inside a long row", record_of([row_bytes(points)])[:-7]),
    ] + [
        # A long row followed by a row of two bare numbers, which looks like one more point of
        # it; the rows after would make up the declared count were that point read.
        (f"{count} points, then a row of two numbers",
         record_of([row_bytes(points[:count]), b"\x92\x01\x02", row_bytes([usual(5, 6)])],
                   declared=3))
        for count in (8, 21, 22, 23, length)
    ]
    return [(f"{name}, {length} points", record) for name, record in cases]


def padded(record: bytes) -> bytes:
    """The record as a map whose `data` is followed by an ignored key holding 1024 bytes: with
    that many bytes after them, every row's points fit in what is left however long each is,
    which the readers take a faster way."""
    assert record[0] == 0x91, "records are built as a one-element fixarray"
    return b"\x82\xa4data" + record[1:] + b"\xa3pad\xc5\x04\x00" + bytes(1024)


def with_padded(cases: list[tuple]) -> list[tuple]:
    return cases + [(f"{name}, padded", padded(record), *rest) for name, record, *rest in cases]


ACCEPTED = with_padded(build_cases())
REFUSED_CASES = with_padded(refused_cases())


def expected(rows) -> tuple:
    try:
        return ("array", as_floats(expand(rows, WIDTH, HEIGHT)).tobytes())
    except OutOfBounds:
        return ("InternalFailure", "index out of bounds")


def outcomes_of(writer: str, records: list[bytes], writer_outcomes) -> list[tuple]:
    return writer_outcomes(OUTCOMES, [(record, WIDTH, HEIGHT) for record in records], writer)


@pytest.mark.parametrize("writer", WRITERS)
def test_long_rows_at_the_readers_edges_end_as_the_reference(writer, writer_outcomes):
    if writer not in RUNNABLE:
        pytest.skip(f"this processor does not run the {writer} kernels")
    # The hand-packed records hold the rows the reference expands (a bin decodes as bytes).
    for name, record, rows in ACCEPTED:
        if not name.startswith("as a bin"):
            data = msgpack.unpackb(record)
            data = data["data"] if isinstance(data, dict) else data[0]
            assert data[0] == [list(p) for p in rows[0]], name
    got = outcomes_of(writer, [record for _, record, _ in ACCEPTED], writer_outcomes)
    assert len(got) == len(ACCEPTED)
    for (name, _, rows), outcome in zip(ACCEPTED, got):
        assert outcome == expected(rows), name


@pytest.mark.parametrize("writer", WRITERS)
def test_long_rows_that_break_the_rules_are_refused(writer, writer_outcomes):
    if writer not in RUNNABLE:
        pytest.skip(f"this processor does not run the {writer} kernels")
    got = outcomes_of(writer, [record for _, record in REFUSED_CASES], writer_outcomes)
    assert len(got) == len(REFUSED_CASES)
    for (name, _), outcome in zip(REFUSED_CASES, got):
        assert outcome == REFUSED, name


MISFIT_WIDTH = 3000  # above every column of rising(80)


def misfit_cases() -> list[bytes]:
    """Four rows of 80 points, one of which has a point at column MISFIT_WIDTH: first, in the
    middle or last, in each of the rows, so that a resize that reads only some of the rows
    meets it in rows it writes and in rows it only checks."""
    points = [usual(*p) for p in rising(80)]
    records = []
    for row in range(HEIGHT):
        for at in (0, 40, 79):
            bad = list(points)
            bad[at] = usual(MISFIT_WIDTH, 7)
            rows = [row_bytes(bad if k == row else points) for k in range(HEIGHT)]
            records += [record_of(rows), padded(record_of(rows))]
    return records


@pytest.mark.parametrize("writer", WRITERS)
def test_long_rows_with_a_column_beyond_the_width_are_refused(writer, writer_outcomes):
    if writer not in RUNNABLE:
        pytest.skip(f"this processor does not run the {writer} kernels")
    records = misfit_cases()
    cases = [(record, MISFIT_WIDTH, HEIGHT) for record in records]
    for program in (OUTCOMES, RESIZED_OUTCOMES):
        got = writer_outcomes(program, cases, writer)
        assert len(got) >= len(records)
        assert set(got) == {("InternalFailure", "index out of bounds")}


# A resize to a quarter of the height samples source row 2 of 4: rows 0, 1 and 3 are only
# checked against the width, never written, which the kernels may do in blocks.
CHECKED_OUTCOMES = RESIZED_OUTCOMES.replace("(2.0, 0.5, 0.3)", "(0.25,)")
assert CHECKED_OUTCOMES != RESIZED_OUTCOMES


def checked_outcomes(writer: str, cases: list[tuple], writer_outcomes) -> list[tuple]:
    return writer_outcomes(CHECKED_OUTCOMES, cases, writer)


@pytest.mark.parametrize("writer", [w for w in WRITERS if w != "baseline"])
def test_long_rows_only_checked_end_as_with_the_baseline(writer, writer_outcomes):
    if writer not in RUNNABLE:
        pytest.skip(f"this processor does not run the {writer} kernels")
    # The long row is row 0 in every case, so it is only checked.
    cases = [(record, WIDTH, HEIGHT) for _, record, _ in ACCEPTED] + \
        [(record, WIDTH, HEIGHT) for _, record in REFUSED_CASES]
    names = [name for name, *_ in ACCEPTED] + [name for name, _ in REFUSED_CASES]
    got = checked_outcomes(writer, cases, writer_outcomes)
    want = checked_outcomes("baseline", cases, writer_outcomes)
    assert len(got) == len(want) == len(cases)
    for name, outcome, baseline in zip(names, got, want):
        assert outcome == baseline, name
    assert all(outcome[0] == "array" for outcome in got[:len(ACCEPTED)])
    assert all(outcome == REFUSED for outcome in got[len(ACCEPTED):])


# A column at each side of the width's edge, against widths whose low byte is 0, 0xff or in
# between: the blocks compare a uint 16 column's high and low bytes apart.
EDGES = [
    (0x0C10, 0x0BFF, True), (0x0C10, 0x0C0F, True), (0x0C10, 0x0C10, False),
    (0x0C10, 0x0C11, False), (0x0C10, 0x0D00, False), (0x0C10, 0xFFFF, False),
    (0x0C00, 0x0BFF, True), (0x0C00, 0x0C00, False), (0x0CFF, 0x0CFE, True),
    (0x0CFF, 0x0CFF, False), (0x0CFF, 0x0D00, False), (0xFFFF, 0xFFFE, True),
    (0xFFFF, 0xFFFF, False), (0x10000, 0xFFFF, True),
]


@pytest.mark.parametrize("writer", WRITERS)
def test_checked_long_rows_hold_their_columns_to_the_width(writer, writer_outcomes):
    if writer not in RUNNABLE:
        pytest.skip(f"this processor does not run the {writer} kernels")
    points = [(0x0800 + 3 * k, (k * 73 + 11) % 256) for k in range(80)]  # all below every width
    cases, fits = [], []
    for width, column, fit in EDGES:
        for row in (0, 1, 3):  # rows only checked
            for at in (0, 40, 66):  # the first point, one inside a block, one near the last
                here = list(points)
                here[at] = (column, 200)
                rows = [row_bytes([usual(*p) for p in (here if k == row else points)])
                        for k in range(HEIGHT)]
                for record in (record_of(rows), padded(record_of(rows))):
                    cases.append((record, width, HEIGHT))
                    fits.append((width, column, row, at, fit))
    got = checked_outcomes(writer, cases, writer_outcomes)
    assert len(got) == len(cases)
    for case, outcome in zip(fits, got):
        fit = case[-1]
        assert (outcome[0] == "array") == fit, case
        if not fit:
            assert outcome == ("InternalFailure", "index out of bounds"), case
