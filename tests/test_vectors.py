"""The record format's test vectors (tests/vectors/*.json, described in docs/format.md),
checked against the decoder, the batch decoder, describe_record and the encoder.

The vectors are the authority: their bytes were built with the msgpack package or written
by hand, and their masks worked out by hand. A plain reference of the format's rules, written
here from docs/format.md and sharing nothing with the module, checks the vectors themselves
first, so that a wrong vector fails as such rather than as a fault of the module."""

from __future__ import annotations

import json
import math
from collections.abc import Callable
from pathlib import Path
from typing import Any

import msgpack  # type: ignore[import-untyped]
import numpy as np
import pytest

from conftest import is_internal_failure
from record_reference import change_points
from tovik_mask import reconstruct_mask
from tovik_mask_tools import RecordError, describe_record, encode_mask, reconstruct_masks

VECTOR_DIR = Path(__file__).parent / "vectors"
DESERIALIZE_MESSAGE = "Failed to deserialize CompactMaskModel"
f32 = np.float32


# The reference reader: one forward pass, the rules of each position spelt out.

class Undecodable(Exception):
    pass


class Misfit(Exception):
    pass


NESTING_BUDGET = 1024


class RecordReader:
    def __init__(self, data: bytes) -> None:
        self.data, self.at, self.budget = data, 0, NESTING_BUDGET

    def take(self, count: int) -> bytes:
        if self.at + count > len(self.data):
            raise Undecodable(f"the input ends before byte {self.at + count}")
        chunk = self.data[self.at:self.at + count]
        self.at += count
        return chunk

    def unsigned(self, size: int) -> int:
        return int.from_bytes(self.take(size), "big")

    def open(self) -> None:
        self.budget -= 1
        if self.budget == 0:
            raise Undecodable("nested too deep")

    def close(self) -> None:
        self.budget += 1

    def head(self) -> tuple[str, int]:
        """Reads a format byte and what belongs to it up to a body: the kind, and an integer's
        value, a str's, bin's or ext's length, or a container's count (entries for a map)."""
        byte = self.unsigned(1)
        if byte <= 0x7F:
            return "uint", byte
        if byte >= 0xE0:
            return "int", byte - 0x100
        if 0x80 <= byte <= 0x8F:
            return "map", byte & 0x0F
        if 0x90 <= byte <= 0x9F:
            return "array", byte & 0x0F
        if 0xA0 <= byte <= 0xBF:
            return "str", byte & 0x1F
        if byte in (0xC0, 0xC2, 0xC3):
            return "scalar", 0
        if 0xC4 <= byte <= 0xC6:
            return "bin", self.unsigned(1 << (byte - 0xC4))
        if 0xC7 <= byte <= 0xC9:
            length = self.unsigned(1 << (byte - 0xC7))
            self.take(1)  # the ext type
            return "ext", length
        if byte in (0xCA, 0xCB):
            self.take(4 if byte == 0xCA else 8)
            return "float", 0
        if 0xCC <= byte <= 0xCF:
            return "uint", self.unsigned(1 << (byte - 0xCC))
        if 0xD0 <= byte <= 0xD3:
            size = 1 << (byte - 0xD0)
            return "int", int.from_bytes(self.take(size), "big", signed=True)
        if 0xD4 <= byte <= 0xD8:
            self.take(1)  # the ext type
            return "ext", 1 << (byte - 0xD4)
        if 0xD9 <= byte <= 0xDB:
            return "str", self.unsigned(1 << (byte - 0xD9))
        if byte in (0xDC, 0xDD):
            return "array", self.unsigned(2 if byte == 0xDC else 4)
        if byte in (0xDE, 0xDF):
            return "map", self.unsigned(2 if byte == 0xDE else 4)
        raise Undecodable("0xc1 is never used")

    def record(self) -> list[list[tuple[int, int]]]:
        kind, count = self.head()
        if kind == "array":
            self.open()
            if count == 0:
                raise Undecodable("an empty record array")
            rows = self.rows()
            if count > 1:
                raise Undecodable("a record array of more than one element")
            self.close()
            return rows
        if kind == "map":
            self.open()
            data: list[list[tuple[int, int]]] | None = None
            for _ in range(count):
                if self.key_names_data():
                    if data is not None:
                        raise Undecodable("data named twice")
                    data = self.rows()
                else:
                    self.skip()
            if data is None:
                raise Undecodable("no data")
            self.close()
            return data
        raise Undecodable(f"a record cannot be a {kind}")

    def key_names_data(self) -> bool:
        kind, value = self.head()
        if kind in ("str", "bin"):
            return self.take(value) == b"data"
        if kind == "uint":
            return value == 0
        raise Undecodable(f"a key cannot be a {kind}")

    def sequence(self, element: Any) -> list[Any]:
        kind, count = self.head()
        if kind == "bin":
            self.take(count)
            if count:
                raise Undecodable("a bin of rows or points that is not empty")
            return []
        if kind != "array":
            raise Undecodable(f"rows and points cannot be a {kind}")
        self.open()
        items = [element() for _ in range(count)]
        self.close()
        return items

    def rows(self) -> list[list[tuple[int, int]]]:
        return self.sequence(lambda: self.sequence(self.point))

    def point(self) -> tuple[int, int]:
        kind, count = self.head()
        if kind == "bin":
            body = self.take(count)
            if count < 2:
                raise Undecodable("a change point bin of fewer than two bytes")
            return body[0], body[1]
        if kind != "array":
            raise Undecodable(f"a change point cannot be a {kind}")
        self.open()
        if count == 0:
            raise Undecodable("an empty change point")
        column = self.number()
        if count == 1:
            raise Undecodable("a change point without a value")
        value = self.number()
        if count > 2:
            raise Undecodable("a change point of more than two elements")
        self.close()
        return column, value

    def number(self) -> int:
        kind, value = self.head()
        if kind in ("uint", "int") and 0 <= value <= 65535:
            return value
        raise Undecodable("a column or value that is not an integer of 0 to 65535")

    def skip(self) -> None:
        """Skips one value; containers are walked with a stack of the values each still
        holds, since an ignored value may nest deeper than Python's recursion limit."""
        left = [1]
        while left:
            if left[-1] == 0:
                left.pop()
                if left:
                    self.close()
                continue
            left[-1] -= 1
            kind, count = self.head()
            if kind in ("str", "bin"):
                self.take(count)
            elif kind == "ext":
                self.open()
                self.take(count)
                self.close()
            elif kind in ("array", "map"):
                self.open()
                left.append(count if kind == "array" else 2 * count)


def read_record(data: bytes) -> tuple[list[list[tuple[int, int]]], int]:
    """The rows of a record, and where the record ends."""
    reader = RecordReader(data)
    rows = reader.record()
    return rows, reader.at


def expand(rows: list[list[tuple[int, int]]], width: int, height: int) -> list[list[int]]:
    """The mask that `rows` describe, cell by cell: a gap before a change point copies the
    cell just before the gap (column 0 when the gap starts the row), the point writes its
    own cell, and the last point's value runs from behind the last point to the row's end."""
    grid = [[0] * width for _ in range(height)]
    for i, row in enumerate(rows):
        if i >= height and (row or width):
            raise Misfit(f"row {i} at height {height}")
        cursor = 0
        for column, value in row:
            if column >= width:
                raise Misfit(f"column {column} at width {width}")
            source = max(cursor - 1, 0)
            for j in range(cursor, column):
                grid[i][j] = grid[i][source]
            grid[i][column] = value % 256
            cursor = column + 1
        if row:
            for j in range(cursor, width):
                grid[i][j] = row[-1][1] % 256
    return grid


def scaled_size(count: int, factor: float) -> int:
    with np.errstate(all="ignore"):
        product = f32(count) * f32(factor)
    if math.isnan(product) or product < 0:
        return 0
    return 4294967295 if product > f32(4294967040.0) else int(product)


def selected(index: int, count: int, new_count: int) -> int:
    centre = (f32(index) + f32(0.5)) * (f32(count) / f32(new_count))
    return min(max(math.floor(centre), 0), count - 1)


def resize(grid: list[list[int]], width: int, height: int, factor: float) -> list[list[int]]:
    new_width, new_height = scaled_size(width, factor), scaled_size(height, factor)
    if width == 0 or height == 0:
        return [[0] * new_width for _ in range(new_height)]
    if (new_width, new_height) == (width, height):
        return [list(row) for row in grid]
    columns = [selected(x, width, new_width) for x in range(new_width)]
    return [[grid[selected(y, height, new_height)][c] for c in columns]
            for y in range(new_height)]


def reference_outcome(vector: dict[str, Any]) -> str | list[list[int]]:
    try:
        rows, _ = read_record(bytes.fromhex(vector["hex"]))
    except Undecodable:
        return "undecodable"
    try:
        mask = expand(rows, vector["width"], vector["height"])
    except Misfit:
        return "misfit"
    if "scale" in vector:
        return resize(mask, vector["width"], vector["height"], vector["scale"])
    return mask


def smallest_record(vector: dict[str, Any]) -> bytes:
    """The encoder's record of the vector's mask: a change point where the value changes (0
    before the first column), no rows after the last non-zero one, packed by msgpack, which
    always writes the shortest form of every number and header."""
    rows = change_points(vector["mask"])
    if vector["encoder"] == "array":
        return msgpack.packb([rows])
    return msgpack.packb({"width": vector["width"], "height": vector["height"], "data": rows})


# The vectors.

def load_vectors() -> list[dict[str, Any]]:
    vectors = []
    for path in sorted(VECTOR_DIR.glob("*.json")):
        vectors.extend(json.loads(path.read_text())["vectors"])
    return vectors


VECTORS = load_vectors()
BY_NAME = {vector["name"]: vector for vector in VECTORS}
OUTCOMES = ("undecodable", "misfit")
ENCODER_FORMS = ("array", "with_size")


def vector_cases(keep: Callable[[dict[str, Any]], bool] = lambda vector: True) -> list[Any]:
    return [pytest.param(vector, id=vector["name"]) for vector in VECTORS if keep(vector)]


def expected_shape(vector: dict[str, Any]) -> tuple[int, int]:
    if "scale" in vector:
        return vector["resized_height"], vector["resized_width"]
    return vector["height"], vector["width"]


def expected_levels(vector: dict[str, Any]) -> np.ndarray:
    return np.array(vector["mask"], np.uint8).reshape(expected_shape(vector))


def scale_argument(vector: dict[str, Any]) -> tuple[float] | None:
    return (vector["scale"],) if "scale" in vector else None


def test_every_file_and_kind_of_vector_is_there():
    files = {path.name for path in VECTOR_DIR.glob("*.json")}
    assert files == {"accepted.json", "refused.json", "resized.json"}
    assert len(BY_NAME) == len(VECTORS), "two vectors of one name"
    kinds = {vector.get("outcome", "mask") for vector in VECTORS}
    kinds |= {vector["encoder"] for vector in VECTORS if "encoder" in vector}
    assert kinds == {"mask", *OUTCOMES, *ENCODER_FORMS}


@pytest.mark.parametrize("vector", vector_cases())
def test_vector_is_well_formed(vector):
    assert set(vector) <= {"name", "description", "hex", "width", "height", "scale",
                           "resized_width", "resized_height", "mask", "outcome", "encoder"}
    assert vector["description"] and bytes.fromhex(vector["hex"]).hex(" ") == vector["hex"]
    assert ("mask" in vector) != ("outcome" in vector)
    assert vector.get("outcome", "undecodable") in OUTCOMES
    assert vector.get("encoder", "array") in ENCODER_FORMS
    assert ("scale" in vector) == ("resized_width" in vector) == ("resized_height" in vector)
    if "mask" in vector:
        height, width = expected_shape(vector)
        assert len(vector["mask"]) == height
        assert all(len(row) == width and all(0 <= v <= 255 for v in row)
                   for row in vector["mask"])
    if "scale" in vector:
        assert vector["resized_width"] == scaled_size(vector["width"], vector["scale"])
        assert vector["resized_height"] == scaled_size(vector["height"], vector["scale"])


@pytest.mark.parametrize("vector", vector_cases())
def test_the_rules_give_the_vectors_outcome(vector):
    assert reference_outcome(vector) == vector.get("mask", vector.get("outcome"))


@pytest.mark.parametrize("vector", vector_cases(lambda vector: "encoder" in vector))
def test_encoder_vectors_are_the_smallest_record(vector):
    assert "scale" not in vector
    assert smallest_record(vector).hex(" ") == vector["hex"]


# The module against the vectors.

@pytest.mark.parametrize("vector", vector_cases())
def test_reconstruct_mask(vector):
    record = bytes.fromhex(vector["hex"])
    arguments = (record, vector["width"], vector["height"], scale_argument(vector))
    outcome = vector.get("outcome")
    if outcome == "undecodable":
        with pytest.raises(ValueError) as caught:
            reconstruct_mask(*arguments)
        assert type(caught.value) is ValueError and str(caught.value) == DESERIALIZE_MESSAGE
    elif outcome == "misfit":
        with pytest.raises(BaseException) as caught:
            reconstruct_mask(*arguments)
        assert is_internal_failure(caught.value), repr(caught.value)
    else:
        mask = reconstruct_mask(*arguments)
        expected = expected_levels(vector).astype(np.float32) / np.float32(255)
        assert mask.dtype == np.float32 and mask.shape == expected.shape
        assert mask.tobytes() == expected.tobytes()


@pytest.mark.parametrize("vector", vector_cases())
def test_reconstruct_masks(vector, capfd):
    record = bytes.fromhex(vector["hex"])
    records = [record, bytearray(record)]
    arguments = (records, vector["width"], vector["height"], scale_argument(vector))
    outcome = vector.get("outcome")
    if outcome in OUTCOMES:
        with pytest.raises(RecordError) as caught:
            reconstruct_masks(*arguments, dtype=np.uint8)
        assert (caught.value.index, caught.value.reason) == (0, outcome)
        assert capfd.readouterr().err == ""
    else:
        masks = reconstruct_masks(*arguments, dtype=np.uint8)
        expected = expected_levels(vector)
        assert masks.shape == (2, *expected.shape)
        assert np.array_equal(masks[0], expected) and np.array_equal(masks[1], expected)


# The records' own size keys: the encoder's records with size carry the mask's size, these
# two another one, and no other vector has a "width" or "height" key.
RECORD_SIZES = {"size-keys-are-ignored": (1, 1), "size-keys-do-not-help": (16, 1)}


def record_size(vector: dict[str, Any]) -> tuple[int | None, int | None]:
    if vector.get("encoder") == "with_size":
        return vector["width"], vector["height"]
    return RECORD_SIZES.get(vector["name"], (None, None))


@pytest.mark.parametrize("vector", vector_cases())
def test_describe_record(vector):
    record = bytes.fromhex(vector["hex"])
    if vector.get("outcome") == "undecodable":
        with pytest.raises(RecordError) as caught:
            describe_record(record)
        assert caught.value.reason == "undecodable"
        assert str(caught.value).startswith(DESERIALIZE_MESSAGE)
        return
    rows, _ = read_record(record)
    summary = describe_record(record)
    columns = [column for row in rows for column, _ in row]
    assert summary[:3] == (len(rows), len(columns), max(columns, default=-1) + 1)
    assert (summary.width, summary.height) == record_size(vector)


def test_every_proper_prefix_of_an_accepted_record_is_undecodable():
    """Cut anywhere inside, a record is incomplete, and only the end of the input can tell."""
    prefixes = []
    for vector in VECTORS:
        if "mask" in vector:
            record = bytes.fromhex(vector["hex"])
            _, end = read_record(record)
            prefixes += [record[:cut] for cut in range(end)]
    for prefix in prefixes:
        with pytest.raises(RecordError) as caught:
            reconstruct_masks([prefix], 0, 0, dtype=np.uint8, threads=1)
        assert caught.value.reason == "undecodable", prefix.hex(" ")


@pytest.mark.parametrize("vector", vector_cases(lambda vector: vector.get("encoder") == "array"))
def test_encode_mask_writes_the_vector(vector):
    assert encode_mask(expected_levels(vector)).hex(" ") == vector["hex"]


def encoder_takes_with_size() -> bool:
    try:
        encode_mask(np.zeros((1, 1), np.uint8), with_size=True)  # type: ignore[call-arg]
    except TypeError:
        return False
    return True


@pytest.mark.skipif(not encoder_takes_with_size(),
                    reason="encode_mask does not take with_size yet")
@pytest.mark.parametrize("vector",
                         vector_cases(lambda vector: vector.get("encoder") == "with_size"))
def test_encode_mask_with_size_writes_the_vector(vector):
    record = encode_mask(expected_levels(vector), with_size=True)  # type: ignore[call-arg]
    assert record.hex(" ") == vector["hex"]
