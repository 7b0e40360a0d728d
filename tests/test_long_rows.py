"""Long rows, where the readers may take many change points at once, at their edges: a point
in another encoding in the middle of a row, payload bytes that look like the leads of points,
points that straddle the boundaries of 32 and 64 bytes, and counts that lie. Every row writer
the processor runs (TOVIK_MASK_VECTOR_ISA) must end as the plain reference does, or refuse as
the record's shape says."""

import pickle

import msgpack
import pytest

from mask_reference import OutOfBounds, as_floats, expand
from test_vector_fills import OUTCOMES, RUNNABLE, WRITERS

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


def build_cases() -> list[tuple]:
    cases = []
    points = rising(48)
    for form, encode in OTHER_FORMS.items():
        for at in (0, 1, 10, 21, 22, 23, 47):
            encoded = [usual(*p) for p in points]
            column, value = points[at]
            if form == "as a bin":  # its column is one byte: the point it holds differs
                here = list(points)
                here[at] = (column % 256, value)
                encoded[at] = encode(column, value)
                cases.append(accepted(f"{form} at point {at}", here, encoded))
                continue
            encoded[at] = encode(column, value)
            cases.append(accepted(f"{form} at point {at}", points, encoded))
    # Payloads that look like leads: uint 8 values and columns, and uint 16 columns' bytes.
    lookalikes = [(0x92, 0xcc), (0xcc, 0xcd), (0xcd, 0x92), (0x192, 0xcc), (0x1cc, 0x92),
                  (0x1cd, 0xcd), (0x9292, 0xcc), (0xcdcc, 0x92)]
    for shift in range(6):
        pad = rising(shift, start=0, step=1)  # fixint columns: 3 bytes each
        body = pad + [(c, v) for c, v in lookalikes if c >= shift] + rising(40, start=0xcdcd, step=3)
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
    points = [usual(*p) for p in rising(40)]
    after = row_bytes([usual(1, 2), usual(3, 4)])
    return [
        # The row declares one point more than it holds: the next row's head, a fixarray
        # of two (0x92, the lead of a point), is read as a point whose column is an array.
        ("row count one too many", record_of([row_bytes(points + []).replace(
            b"\xdc\x00\x28", b"\xdc\x00\x29", 1), after])),
        # One too few: its last point is read as the next row, whose first element is a number.
        ("row count one too few", record_of([row_bytes(points).replace(
            b"\xdc\x00\x28", b"\xdc\x00\x27", 1), after], declared=3)),
        # The rows' count lies: the input ends inside the rows it promises.
        ("data count too many", record_of([row_bytes(points), after], declared=3)),
        # A point of three elements in the middle of a long row.
        ("point of three elements", record_of([row_bytes(
            points[:25] + [b"\x93\x05\x06\x07"] + points[26:]), after])),
        # A point whose value is negative, in the middle of a long row.
        ("negative value", record_of([row_bytes(points[:30] + [b"\x92\x05\xff"] + points[31:])])),
        # The input ends in the middle of a long row's last points.
        ("cut inside a long row", record_of([row_bytes(points)])[:-7]),
    ] + [
        # A long row followed by a row of two bare numbers, which looks like one more point of
        # it; the rows after would make up the declared count were that point read.
        (f"{count} points, then a row of two numbers",
         record_of([row_bytes(points[:count]), b"\x92\x01\x02", row_bytes([usual(5, 6)])],
                   declared=3))
        for count in (8, 21, 22, 23, 40)
    ]


ACCEPTED = build_cases()
REFUSED_CASES = refused_cases()


def expected(rows) -> tuple:
    try:
        return ("array", as_floats(expand(rows, WIDTH, HEIGHT)).tobytes())
    except OutOfBounds:
        return ("InternalFailure", "index out of bounds")


def outcomes_of(writer: str, records: list[bytes], tmp_path, run_python) -> list[tuple]:
    given, taken = tmp_path / f"{writer}.in", tmp_path / f"{writer}.out"
    given.write_bytes(pickle.dumps([(record, WIDTH, HEIGHT) for record in records]))
    code = OUTCOMES.replace("sys.argv[1]", repr(str(given))).replace("sys.argv[2]", repr(str(taken)))
    run_python(code, env={"TOVIK_MASK_VECTOR_ISA": writer})
    return pickle.loads(taken.read_bytes())


@pytest.mark.parametrize("writer", WRITERS)
def test_long_rows_at_the_readers_edges_end_as_the_reference(writer, tmp_path, run_python):
    if writer not in RUNNABLE:
        pytest.skip(f"this processor does not run the {writer} kernels")
    # The hand-packed records hold the rows the reference expands (a bin decodes as bytes).
    for name, record, rows in ACCEPTED:
        if not name.startswith("as a bin"):
            assert msgpack.unpackb(record)[0][0] == [list(p) for p in rows[0]], name
    got = outcomes_of(writer, [record for _, record, _ in ACCEPTED], tmp_path, run_python)
    for (name, _, rows), outcome in zip(ACCEPTED, got):
        assert outcome == expected(rows), name


@pytest.mark.parametrize("writer", WRITERS)
def test_long_rows_that_break_the_rules_are_refused(writer, tmp_path, run_python):
    if writer not in RUNNABLE:
        pytest.skip(f"this processor does not run the {writer} kernels")
    got = outcomes_of(writer, [record for _, record in REFUSED_CASES], tmp_path, run_python)
    for (name, _), outcome in zip(REFUSED_CASES, got):
        assert outcome == REFUSED, name
