"""The module picks its row writer by the processor's vector instructions;
TOVIK_MASK_VECTOR_ISA narrows the choice.
Every writer must give the same outcome on every record: here each is run in a child process
over the same records, packed in every encoding the format allows, and compared with the
plain reference."""

import random
import struct

import numpy as np
import pytest

from conftest import is_internal_failure
from mask_reference import OutOfBounds, as_floats, expand
from tovik_mask_tools import _native

WRITERS = ["baseline", "avx2"]
# The row kernels this processor runs, as the core itself judges it.
RUNNABLE = _native.row_kernels()[1]


class Packer:
    """Packs records in any encoding the format allows. The usual forms (the smallest, as a
    common writer packs) come but for a share `others` of the numbers, heads and points."""

    def __init__(self, rng: random.Random, others: float):
        self.rng = rng
        self.others = others

    def unusual(self) -> bool:
        return self.rng.random() < self.others

    def number(self, value: int) -> bytes:
        """`value` (0 to 65535) in any integer family that holds it, small or wide."""
        usual = bytes([value]) if value <= 0x7f else b"\xcc" + bytes([value]) if value <= 0xff \
            else b"\xcd" + struct.pack(">H", value)
        if not self.unusual():
            return usual
        forms = [b"\xcd" + struct.pack(">H", value), b"\xce" + struct.pack(">I", value),
                 b"\xcf" + struct.pack(">Q", value), b"\xd2" + struct.pack(">i", value),
                 b"\xd3" + struct.pack(">q", value)]
        if value <= 0x7f:
            forms += [bytes([value]), b"\xd0" + bytes([value])]
        if value <= 0xff:
            forms.append(b"\xcc" + bytes([value]))
        if value <= 0x7fff:
            forms.append(b"\xd1" + struct.pack(">h", value))
        return self.rng.choice(forms)

    def array_head(self, count: int) -> bytes:
        if count <= 15 and not self.unusual():
            return bytes([0x90 | count])
        if count <= 0xffff and not self.unusual():
            return b"\xdc" + struct.pack(">H", count)
        return b"\xdd" + struct.pack(">I", count)

    def point(self, column: int, value: int) -> bytes:
        if column <= 0xff and value <= 0xff and self.unusual() and self.rng.random() < 0.15:
            extra = bytes(self.rng.randint(0, 2))
            return b"\xc4" + bytes([2 + len(extra), column, value]) + extra
        return self.array_head(2) + self.number(column) + self.number(value)

    def record(self, rows, broken=None) -> bytes:
        return b"\x91" + self.array_head(len(rows)) + self.rows(rows, broken)

    def rows(self, rows, broken=None) -> bytes:
        """`broken` = (i, j): point j of row i becomes the head of a row, which no point is."""
        out = []
        for i, row in enumerate(rows):
            if not row and self.unusual() and self.rng.random() < 0.5:
                out.append(b"\xc4\x00")
                continue
            out.append(self.array_head(len(row)))
            for j, (column, value) in enumerate(row):
                if (i, j) == broken:
                    out.append(bytes([0x90 | self.rng.choice([0, 1, 3, 8, 15])]))
                else:
                    out.append(self.point(column, value))
        return b"".join(out)


def random_case(rng: random.Random):
    if rng.random() < 0.3:
        # Many short rows, often empty.
        width = rng.choice([1, 8, 64, 100, 200, 255, 300, 1000])
        height = rng.randint(20, 200)
        counts = [0, 0, 0, 1, 2, 3, 5, 8, 12, 15, 16]
    else:
        width = rng.choice([0, 1, 3, 8, 63, 64, 65, 100, 127, 128, 129, 255, 256, 257, 300, 1000])
        height = rng.randint(0, 5)
        counts = [0, 1, 2, 2, 3, 8, 21, 22, 23, 40, 90]
    rows = []
    for _ in range(rng.randint(0, height + 1)):
        count = rng.choice(counts)
        if rng.random() < 0.7 and width:
            columns = sorted(rng.sample(range(width), min(count, width)))
        else:
            columns = [rng.randint(0, max(width, 1) + 1) for _ in range(count)]
        values = [rng.choice([0, 7, 51, 127, 128, 204, 255, 256, 300, 65535])
                  if rng.random() < 0.3 else rng.randint(0, 255) for _ in columns]
        rows.append([list(point) for point in zip(columns, values)])
    # Some records in the usual forms throughout, as most writers pack them, so that long
    # stretches of them occur; the others with other forms mixed in.
    packer = Packer(rng, rng.choice([0.0, 0.0, 0.02, 0.2]))
    filled = [(i, j) for i, row in enumerate(rows) for j in range(len(row))]
    broken = rng.choice(filled) if filled and rng.random() < 0.05 else None
    record = packer.record(rows, broken)
    cut = None
    if broken is not None:
        return record, width, height, rows, True
    if rng.random() < 0.1 and len(record) > 1:
        cut = rng.randint(1, len(record) - 1)
    elif rng.random() < 0.2:
        record += bytes(rng.randint(0, 255) for _ in range(rng.randint(1, 80)))
    elif rng.random() < 0.2:
        # What follows the record looks like more of the same: it must still not be read.
        record += b"".join(packer.point(rng.randint(0, 300), rng.randint(0, 255))
                           for _ in range(rng.randint(1, 30)))
    elif rng.random() < 0.2:
        # Or like more rows.
        more = [[[rng.randint(0, 300), rng.randint(0, 255)] for _ in range(rng.randint(0, 3))]
                for _ in range(rng.randint(1, 30))]
        record += packer.rows(more)
    return record if cut is None else record[:cut], width, height, rows, cut is not None


# A case: record, width, height, the rows it was packed from, and whether it is refused (cut
# short, or a point replaced by a row head).

@pytest.fixture(scope="module")
def cases():
    rng = random.Random(20261218)
    return [random_case(rng) for _ in range(1500)]


def expected_outcome(case):
    record, width, height, rows, refused = case
    if refused:
        return ("ValueError", "Failed to deserialize CompactMaskModel")
    try:
        return ("array", as_floats(expand(rows, width, height)).tobytes())
    except OutOfBounds:
        return ("InternalFailure", "index out of bounds")


OUTCOMES = """
    import pickle, sys
    import tovik_mask
    from tovik_mask_tools import _native
    print(_native.row_kernels()[0])
    cases = pickle.load(open(sys.argv[1], "rb"))
    outcomes = []
    for record, width, height in cases:
        try:
            outcomes.append(("array", tovik_mask.reconstruct_mask(record, width, height).tobytes()))
        except BaseException as error:
            outcomes.append((type(error).__name__, str(error)))
    pickle.dump(outcomes, open(sys.argv[2], "wb"))
"""


RESIZED_OUTCOMES = """
    import pickle, sys
    import tovik_mask
    from tovik_mask_tools import _native
    print(_native.row_kernels()[0])
    cases = pickle.load(open(sys.argv[1], "rb"))
    outcomes = []
    for record, width, height in cases:
        for factor in (2.0, 0.5, 0.3):
            try:
                out = tovik_mask.reconstruct_mask(record, width, height, (factor,))
                outcomes.append(("array", out.shape, out.tobytes()))
            except BaseException as error:
                outcomes.append((type(error).__name__, str(error)))
    pickle.dump(outcomes, open(sys.argv[2], "wb"))
"""


def resized_outcomes(writer, cases, writer_outcomes):
    """Every case resized by 2, 0.5 and 0.3 with `writer`'s kernels, in a child process."""
    return writer_outcomes(RESIZED_OUTCOMES, [case[:3] for case in cases[:500]], writer,
                           check_writer=True)


@pytest.mark.parametrize("writer", [w for w in WRITERS if w != "baseline"])
def test_every_writer_resizes_as_the_baseline_does(writer, cases, writer_outcomes):
    # Resized outputs take the row-by-row kernels, which the reference tests of resizing run
    # only with the kernels in use: each other kernel must end exactly as the baseline does.
    if writer not in RUNNABLE:
        pytest.skip(f"this processor does not run the {writer} kernels")
    expected = resized_outcomes("baseline", cases, writer_outcomes)
    got = resized_outcomes(writer, cases, writer_outcomes)
    assert len(got) == len(expected)
    for k, (outcome, wanted) in enumerate(zip(got, expected)):
        assert outcome == wanted, (cases[k // 3][:3], (2.0, 0.5, 0.3)[k % 3])


@pytest.mark.parametrize("writer", WRITERS)
def test_every_writer_matches_the_reference(writer, cases, writer_outcomes):
    if writer not in RUNNABLE:
        pytest.skip(f"this processor does not run the {writer} kernels")
    outcomes = writer_outcomes(OUTCOMES, [case[:3] for case in cases], writer, check_writer=True)
    assert len(outcomes) == len(cases)
    for case, outcome in zip(cases, outcomes):
        kind, detail = expected_outcome(case)
        assert outcome[0] == kind, case[:3]
        if kind == "array":
            assert outcome[1] == detail, case[:3]
        else:
            assert detail in outcome[1], case[:3]


def test_a_row_spilling_into_rows_the_model_never_reaches_leaves_them_zero():
    # A width below the fill block: the last row's runs spill into the rows after it, which
    # the record does not describe and which must stay zero, as must the row between.
    import msgpack
    import tovik_mask

    rows = [[[0, 200]], [], [[1, 9], [3, 7]]]
    mask = tovik_mask.reconstruct_mask(msgpack.packb([rows]), 5, 40)
    expected = as_floats(expand(rows, 5, 40))
    assert mask.tobytes() == expected.tobytes()
    assert not mask[3:].any() and not mask[1].any()
    assert np.count_nonzero(mask) == 5 + 4


def test_rows_written_whole_hold_the_exact_quotient_of_every_value():
    # Short rows with a few points may be written whole, their values computed rather than
    # looked up: each value from 0 to 255 must still give exactly v / 255, as a division does.
    import msgpack
    import tovik_mask

    values = np.arange(256).reshape(64, 4)
    rows = [[[4 * j, int(v)] for j, v in enumerate(row)] for row in values]
    mask = tovik_mask.reconstruct_mask(msgpack.packb([rows]), 16, 64)
    expected = np.repeat(values.astype(np.float32) / np.float32(255), 4, axis=1)
    assert mask.tobytes() == expected.tobytes()


@pytest.mark.parametrize("width, height, before, empty, after", [
    (64, 50, 3, 100, 0),      # a run of empty rows past the last row of the grid
    (64, 50, 3, 47, 0),       # up to the last row exactly
    (64, 50, 3, 46, 1),       # then a row with points on the last row
    (64, 50, 3, 47, 1),       # and one past it
    (0, 10, 0, 300, 0),       # rows without cells may lie anywhere
    (700, 60, 2, 57, 1),      # an output the heap may serve with pages it had before
    (4096, 2100, 2, 2097, 1),  # one large enough to be mapped afresh, zero-filled
])
def test_runs_of_empty_rows_clear_their_rows_and_stop_at_the_grid(width, height, before, empty,
                                                                  after):
    # Empty rows are taken a run at a time; they must clear what spills into them, and a run
    # that goes past the grid must be refused as its first row outside it would be.
    import msgpack
    import tovik_mask

    rng = random.Random(width * 1000 + empty)
    full = [[[c, rng.randint(1, 255)] for c in sorted(rng.sample(range(width), 3))]
            if width else [] for _ in range(before + after)]
    rows = full[:before] + [[] for _ in range(empty)] + full[before:]
    record = msgpack.packb([rows])
    # Earlier outputs leave nonzero floats in memory that the next one may be given.
    for _ in range(3):
        tovik_mask.reconstruct_mask(msgpack.packb([[[[0, 255]]] * height]), width or 1, height)
    try:
        expected = as_floats(expand(rows, width, height))
    except OutOfBounds:
        with pytest.raises(BaseException) as caught:
            tovik_mask.reconstruct_mask(record, width, height)
        assert is_internal_failure(caught.value) and str(caught.value) == "index out of bounds"
        return
    assert tovik_mask.reconstruct_mask(record, width, height).tobytes() == expected.tobytes()


# Rows whose runs average 8 to 16 cells (floats take stores of 32 cells for runs up to that
# long, and a block beyond): runs of 31 to 33 and of 63 to 65 cells, inside a row and at its
# end, so that the stores spill to just short of, onto and past the row's end.
MIDDLING_ROWS = {
    "64 wide, a run of 31 cells inside": (64, [0, 31, 32, 33, 34]),
    "a run of 32 inside": (64, [0, 32, 33, 34, 35]),
    "a run of 33 inside": (64, [0, 33, 34, 35, 36]),
    "a last run of 31": (64, [0, 1, 2, 3, 33]),
    "a last run of 32": (64, [0, 1, 2, 3, 32]),
    "a last run of 33": (64, [0, 1, 2, 3, 31]),
    "100 wide, a run of 65 inside": (100, [0, 65, 66, 67, 68, 69, 70]),
    "a last run of 63": (100, [0, 1, 2, 3, 4, 5, 37]),
    "a last run of 65": (100, [0, 1, 2, 3, 4, 5, 35]),
}


@pytest.mark.parametrize("writer", WRITERS)
@pytest.mark.parametrize("height", [12, 700], ids=["from the heap", "zero-filled"])
def test_middling_runs_end_as_the_reference(writer, height, writer_outcomes):
    if writer not in RUNNABLE:
        pytest.skip(f"this processor does not run the {writer} kernels")
    import msgpack

    cases = []
    for name, (width, columns) in MIDDLING_ROWS.items():
        row = [[c, 17 + 29 * k] for k, c in enumerate(columns)]
        # Each time after an empty row and followed by one, then by rows never reached.
        rows = [row, [], row, []]
        cases.append((name, msgpack.packb([rows]), width, rows))
    got = writer_outcomes(OUTCOMES, [(record, width, height) for _, record, width, _ in cases],
                          writer, check_writer=True)
    assert len(got) == len(cases)
    for (name, _, width, rows), outcome in zip(cases, got):
        assert outcome == ("array", as_floats(expand(rows, width, height)).tobytes()), name
