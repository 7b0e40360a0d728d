"""encode_mask: the smallest array-form record of a mask, exact round trips through
reconstruct_mask, floats mapped to the nearest level, and clear refusals. Expected records
come from record_reference (plain Python runs packed by the msgpack package)."""

from __future__ import annotations

import re
import struct
import sys
from fractions import Fraction

import msgpack  # type: ignore[import-untyped]
import numpy as np
import pytest

from record_reference import as_floats, change_points, reference_record
from tovik_mask import reconstruct_mask
from tovik_mask_tools import RecordSummary, describe_record, encode_mask

rng = np.random.default_rng(20261218)


def runs_mask(height: int, width: int, longest: int, levels: int = 256) -> np.ndarray:
    """Rows of runs 1 to `longest` long, so that long equal stretches and single-cell
    changes both occur, at every alignment."""
    rows = []
    for _ in range(height):
        lengths = rng.integers(1, longest + 1, size=width)
        values = rng.integers(0, levels, size=width, dtype=np.uint8)
        rows.append(np.repeat(values, lengths)[:width])
    return np.array(rows, dtype=np.uint8).reshape(height, width)


def alternating(width: int) -> np.ndarray:
    return (np.arange(width) % 2 == 0).astype(np.uint8)[None, :] * 200


def with_zero_rows() -> np.ndarray:
    mask = np.zeros((12, 20), np.uint8)
    mask[[1, 2, 5, 7]] = runs_mask(4, 20, longest=6, levels=9) + 1  # never all zero
    return mask


def tall(height: int) -> np.ndarray:
    mask = np.zeros((height, 1), np.uint8)
    mask[-1, 0] = 9
    return mask


MASKS = {
    "all zero": np.zeros((5, 7), np.uint8),
    "all 255": np.full((4, 6), 255, np.uint8),
    "one row": rng.integers(0, 256, size=(1, 40), dtype=np.uint8),
    "one column": rng.integers(0, 3, size=(30, 1), dtype=np.uint8),
    "one cell": np.array([[128]], np.uint8),
    "dense random": rng.integers(0, 256, size=(40, 50), dtype=np.uint8),
    "runs": runs_mask(60, 301, longest=40),
    "few levels": runs_mask(30, 97, longest=5, levels=2),
    "zero rows before, inside and after": with_zero_rows(),
    "trailing zeros in rows": np.pad(runs_mask(6, 20, longest=6), ((0, 0), (3, 9))),
    "width 65536": runs_mask(2, 65536, longest=3000),
    "last column of 65536": np.pad(np.array([[0, 7]], np.uint8), ((0, 0), (65534, 0))),
    "65536 change points in a row": alternating(65536),
    "70000 rows": tall(70000),
    "no rows": np.zeros((0, 12), np.uint8),
    "no columns": np.zeros((6, 0), np.uint8),
}


def assert_bit_equal(actual: np.ndarray, expected: np.ndarray) -> None:
    assert actual.dtype == np.float32 and actual.shape == expected.shape
    assert np.array_equal(actual.view(np.uint32), expected.view(np.uint32))


@pytest.mark.parametrize("mask", MASKS.values(), ids=MASKS.keys())
def test_record_is_the_smallest_and_round_trips(mask: np.ndarray) -> None:
    record = encode_mask(mask)
    assert record == reference_record(mask)
    height, width = mask.shape
    assert_bit_equal(reconstruct_mask(record, width, height), as_floats(mask))


@pytest.mark.parametrize(
    ("mask", "hex_record"),
    [
        (np.zeros((3, 3), np.uint8), "9190"),
        (np.array([[0, 0, 255, 255, 51], [0] * 5, [1] * 5], np.uint8),
         "9193 92 9202ccff 920433  90  91 920001"),
        (np.pad(np.array([[300 - 256]], np.uint8), ((0, 0), (300, 0))), "9191 91 92cd012c2c"),
    ],
    ids=["zeros", "three rows", "uint16 column"],
)
def test_known_records(mask: np.ndarray, hex_record: str) -> None:
    assert encode_mask(mask) == bytes.fromhex(hex_record.replace(" ", ""))


BASE = runs_mask(24, 40, longest=7)
LAYOUTS = {
    "every other column": lambda m: m[:, ::2],
    "rows reversed": lambda m: m[::-1],
    "columns reversed": lambda m: m[:, ::-1],
    "transposed": lambda m: m.T,
    "fortran order": np.asfortranarray,
    "read-only": lambda m: np.frombuffer(m.tobytes(), np.uint8).reshape(m.shape),
    "broadcast row": lambda m: np.broadcast_to(m[3], (5, m.shape[1])),
    "unaligned float32": lambda m: np.frombuffer(b"\0" + as_floats(m).tobytes(), np.float32,
                                                 offset=1).reshape(m.shape),
    "strided float64": lambda m: (m.astype(np.float64) / 255)[::2, ::-3],
}


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_any_layout_is_read_as_the_array_it_shows(layout) -> None:
    view = layout(BASE)
    levels = np.rint(np.asarray(view, np.float64) * 255).astype(np.uint8) \
        if view.dtype.kind == "f" else view
    assert encode_mask(view) == reference_record(levels)


# ---------------------------------------------------------------------------------------------
# integers and booleans


INTEGER_TYPES = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64]
BYTE_ORDERS = {"native": "=", "little": "<", "big": ">"}
INTEGER_LAYOUTS = {
    "contiguous": lambda m: m,
    "every third column reversed": lambda m: m[:, ::-3],
    "transposed": lambda m: m.T,
    "rows reversed": lambda m: m[::-1],
    "unaligned": lambda m: np.frombuffer(b"\0" + m.tobytes(), m.dtype, offset=1).reshape(m.shape),
}


@pytest.mark.parametrize("layout", INTEGER_LAYOUTS.values(), ids=INTEGER_LAYOUTS.keys())
@pytest.mark.parametrize("order", BYTE_ORDERS.values(), ids=BYTE_ORDERS.keys())
@pytest.mark.parametrize("integer", INTEGER_TYPES, ids=lambda t: np.dtype(t).name)
def test_integers_of_0_to_255_are_their_levels(integer, order, layout) -> None:
    # Values at both ends of the range, in runs and single cells, so that a wrong byte order
    # or a truncation of wider values shows.
    levels = runs_mask(9, 33, longest=4)
    levels[0, :4] = [255, 0, 1, 128]
    if integer is np.int8:
        levels //= 2  # 0 to 127
    mask = layout(levels.astype(np.dtype(integer).newbyteorder(order)))
    assert encode_mask(mask) == reference_record(layout(levels))


def test_booleans_are_0_and_255() -> None:
    mask = BASE % 3 == 0
    assert encode_mask(mask) == reference_record(mask.astype(np.uint8) * 255)
    assert encode_mask(mask[::-1, ::2]) == reference_record(mask[::-1, ::2].astype(np.uint8) * 255)


def test_a_boolean_byte_other_than_1_is_true() -> None:
    # NumPy treats every byte but 0 as True; so does the encoder.
    mask = np.array([[0, 1, 2, 255, 0, 0, 7]], np.uint8).view(np.bool_)
    assert encode_mask(mask) == reference_record(np.array([[0, 255, 255, 255, 0, 0, 255]]))


def test_reconstructed_levels_encode_back_from_every_integer_type() -> None:
    mask = MASKS["runs"]
    levels = np.rint(reconstruct_mask(reference_record(mask), mask.shape[1], mask.shape[0])
                     * 255)
    for integer in INTEGER_TYPES[1:]:  # int8 cannot hold levels above 127
        assert encode_mask(levels.astype(integer)) == reference_record(mask)


# The value refused in each type, put at row 2, column 5 of a mask of valid values.
@pytest.mark.parametrize(("dtype", "value"), [
    (np.int8, -1), (np.int8, -128),
    (np.int16, 256), (np.int16, -32768), (">i2", 300), ("<i2", -2),
    (np.int32, 2**31 - 1), (">i4", -(2**31)),
    (np.int64, -(2**63)), (np.int64, 2**63 - 1), (">i8", 256),
    (np.uint16, 300), (">u2", 65535),
    (np.uint32, 2**32 - 1), (">u4", 256),
    (np.uint64, 2**64 - 1), (">u8", 1 << 56),
])
def test_an_integer_outside_0_to_255_is_refused_by_its_place(dtype, value) -> None:
    mask = np.full((4, 7), 100, dtype)
    mask[2, 5] = value
    mask[3, 0] = value  # a later one is not the one named
    message = rf"^encode_mask\(\): the value at row 2, column 5 is {value}, outside 0 to 255$"
    with pytest.raises(ValueError, match=message):
        encode_mask(mask)


# ---------------------------------------------------------------------------------------------
# what the mask may be: buffers, and what NumPy views as an array


def test_buffers_other_than_numpy_arrays_name_their_format() -> None:
    words = memoryview(struct.pack("=6h", 0, 7, 7, 255, 0, 0)).cast("B").cast("h", (2, 3))
    assert encode_mask(words) == reference_record(np.array([[0, 7, 7], [255, 0, 0]]))
    flags = memoryview(bytes([0, 1, 1, 0])).cast("?", (2, 2))
    assert encode_mask(flags) == reference_record(np.array([[0, 255], [255, 0]]))
    with pytest.raises(ValueError, match=r"row 1, column 0 is -3, outside 0 to 255$"):
        encode_mask(memoryview(struct.pack("=4q", 0, 1, -3, 4)).cast("B").cast("q", (2, 2)))


class Interface:
    """Offers a NumPy array through the array interface only (no buffer), as PIL does."""

    def __init__(self, array: np.ndarray) -> None:
        self._array = array

    @property
    def __array_interface__(self) -> dict:
        return self._array.__array_interface__


class ArrayMethod:
    """Offers a NumPy array through __array__ only, as many array libraries do."""

    def __init__(self, array: np.ndarray) -> None:
        self._array = array

    def __array__(self, dtype=None, copy=None) -> np.ndarray:
        return self._array


class InstanceInterface:
    """Holds its array interface as an instance attribute, which NumPy reads too."""

    def __init__(self, array: np.ndarray) -> None:
        self.__array_interface__ = array.__array_interface__
        self._keep = array


ARRAY_LIKES = {
    "__array_interface__": Interface,
    "__array__": ArrayMethod,
    "instance __array_interface__": InstanceInterface,
}


@pytest.mark.parametrize("wrap", ARRAY_LIKES.values(), ids=ARRAY_LIKES.keys())
@pytest.mark.parametrize("dtype", [np.uint8, ">u2", np.int64, np.bool_, np.float32])
def test_objects_numpy_views_as_arrays(wrap, dtype) -> None:
    levels = BASE[:, ::-1]
    if np.dtype(dtype) == np.bool_:
        array, expected = levels > 100, (levels > 100).astype(np.uint8) * 255
    elif np.dtype(dtype).kind == "f":
        array, expected = levels.astype(dtype) / np.float32(255), levels
    else:
        array, expected = levels.astype(dtype), levels
    assert encode_mask(wrap(array)) == reference_record(expected)


@pytest.mark.parametrize(("wrapped", "error", "message"), [
    (Interface(np.zeros((2, 2, 3), np.uint8)), ValueError, "2-D array, not one of 3 dimensions"),
    (ArrayMethod(np.zeros((2, 2), np.float16)), TypeError, "not dtype float16"),
    (ArrayMethod(np.array([[0, 256]], np.int16)), ValueError, "column 1 is 256, outside 0 to 255"),
], ids=["3-D", "float16", "out of range"])
def test_objects_numpy_views_are_refused_as_arrays_are(wrapped, error, message) -> None:
    with pytest.raises(error, match=message):
        encode_mask(wrapped)


def test_buffers_are_read_without_importing_numpy(run_python) -> None:
    run_python("""
import sys
from tovik_mask_tools import encode_mask
words = memoryview(bytes([0, 0, 9, 1])).cast("H", (1, 2))  # 0, and 265 or 2305
try:
    encode_mask(words)
except ValueError as error:
    assert "outside 0 to 255" in str(error), error
assert "numpy" not in sys.modules
""")


# ---------------------------------------------------------------------------------------------
# PIL images, as NumPy views them


def pil_image(mode: str, levels: np.ndarray):
    Image = pytest.importorskip("PIL.Image")
    height, width = levels.shape
    if mode == "1":
        return Image.fromarray(levels.astype(np.uint8)).convert("1", dither=Image.Dither.NONE)
    if mode in ("I;16", "I;16B"):
        order = "<" if mode == "I;16" else ">"
        return Image.frombytes(mode, (width, height), levels.astype(order + "u2").tobytes())
    if mode == "I":
        return Image.fromarray(levels.astype(np.int32))
    return Image.fromarray(levels.astype(np.uint8)).convert(mode)


@pytest.mark.parametrize(("mode", "expected"), [
    ("L", lambda levels: levels),
    ("1", lambda levels: (levels >= 128).astype(np.uint8) * 255),
    ("I;16", lambda levels: levels),
    ("I;16B", lambda levels: levels),
    ("I", lambda levels: levels),
])
def test_grayscale_pil_images(mode, expected) -> None:
    levels = BASE[:13, :29]
    image = pil_image(mode, levels)
    assert image.mode == mode
    assert encode_mask(image) == reference_record(expected(levels))
    assert encode_mask(image, with_size=True) == msgpack.packb(
        {"width": 29, "height": 13, "data": change_points(expected(levels))})


@pytest.mark.parametrize(("mode", "error", "message"), [
    ("RGB", ValueError, "2-D array, not one of 3 dimensions"),
    ("LA", ValueError, "2-D array, not one of 3 dimensions"),
    ("F", ValueError, r"row 0, column 1 is \d+, outside \[0, 1\]"),
])
def test_pil_images_numpy_does_not_view_as_masks(mode, error, message) -> None:
    levels = BASE[:4, :6].copy()
    levels[0, :2] = [0, 77]
    with pytest.raises(error, match=message):
        encode_mask(pil_image(mode, levels))


def test_a_16_bit_image_with_values_above_255_is_refused_where_they_are() -> None:
    levels = np.zeros((3, 4), np.uint16)
    levels[1, 2] = 1000
    with pytest.raises(ValueError, match=r"row 1, column 2 is 1000, outside 0 to 255$"):
        encode_mask(pil_image("I;16B", levels))


# ---------------------------------------------------------------------------------------------
# with_size: the map form, carrying the mask's size


SIZED = {
    "all zero": np.zeros((5, 7), np.uint8),
    "no rows": np.zeros((0, 12), np.uint8),
    "no columns": np.zeros((6, 0), np.uint8),
    "width 128, height 255 (uint 8)": np.pad([[1]], ((254, 0), (127, 0))).astype(np.uint8),
    "width 256 (uint 16)": np.pad([[0, 9]], ((0, 0), (254, 0))).astype(np.uint8),
    "width 65536 (uint 32)": np.pad([[3]], ((1, 0), (65535, 0))).astype(np.uint8),
    "height 70000 (uint 32)": tall(70000),
    "runs": runs_mask(40, 301, longest=20),
}


@pytest.mark.parametrize("mask", SIZED.values(), ids=SIZED.keys())
def test_with_size_is_the_map_form_with_the_size_first(mask: np.ndarray) -> None:
    height, width = mask.shape
    # msgpack keeps the dict's order and writes every key as fixstr, every number shortest.
    expected = msgpack.packb({"width": width, "height": height, "data": change_points(mask)})
    record = encode_mask(mask, with_size=True)
    assert record == expected
    assert record.endswith(encode_mask(mask)[1:])  # data is the array form's element
    assert_bit_equal(reconstruct_mask(record, width, height), as_floats(mask))
    assert describe_record(record) == describe_record(encode_mask(mask))._replace(
        width=width, height=height)


def test_with_size_is_a_keyword_flag() -> None:
    mask = np.eye(3, dtype=np.uint8)
    assert encode_mask(mask, with_size=False) == encode_mask(mask) == reference_record(mask)
    assert encode_mask(mask, with_size=1) == encode_mask(mask, with_size=True)
    with pytest.raises(TypeError):
        encode_mask(mask, True)
    with pytest.raises(TypeError):
        encode_mask(mask=mask)


# ---------------------------------------------------------------------------------------------
# floats


ALL_LEVELS = np.arange(256, dtype=np.uint8).reshape(16, 16)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_each_levels_quotient_maps_back_to_its_level(dtype) -> None:
    quotients = ALL_LEVELS.astype(dtype) / dtype(255)
    assert encode_mask(quotients) == reference_record(ALL_LEVELS)


def test_reconstructed_floats_encode_as_the_levels_did() -> None:
    mask = MASKS["runs"]
    decoded = reconstruct_mask(reference_record(mask), mask.shape[1], mask.shape[0])
    assert encode_mask(decoded) == reference_record(mask)


def nearest_levels(values: np.ndarray) -> np.ndarray:
    """By exact arithmetic: the level whose quotient (in the values' precision) is nearest,
    the even one of two equally near."""
    dtype = values.dtype.type
    quotients = [Fraction(float(q)) for q in np.arange(256, dtype=dtype) / dtype(255)]
    out = []
    for x in values.tolist():
        guess = int(x * 255)
        candidates = range(max(guess - 2, 0), min(guess + 3, 256))
        out.append(min(candidates, key=lambda v: (abs(Fraction(x) - quotients[v]), v % 2)))
    return np.array(out, np.uint8)


def halfway_points(dtype) -> np.ndarray:
    """The midpoints between neighbouring quotients that the float type holds exactly, and
    the floats just beside them."""
    quotients = np.arange(256, dtype=dtype) / dtype(255)
    points = []
    for low, high in zip(quotients[:-1], quotients[1:]):
        middle = (Fraction(float(low)) + Fraction(float(high))) / 2
        if Fraction(float(dtype(float(middle)))) == middle:
            m = dtype(float(middle))
            points += [m, np.nextafter(m, dtype(0)), np.nextafter(m, dtype(1))]
    return np.array(points, dtype)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("kind", ["random", "halfway"])
def test_floats_become_the_nearest_level(dtype, kind) -> None:
    if kind == "random":
        values = np.concatenate([rng.random(3000).astype(dtype),
                                 np.array([0.0, -0.0, 1.0, 0.5, 1 / 510, 1e-40], dtype)])
    else:
        values = halfway_points(dtype)
        assert len(values) > 100  # ties are common, so the rule for them matters
    mask = values.reshape(1, -1)
    assert encode_mask(mask) == reference_record(nearest_levels(values).reshape(1, -1))


# ---------------------------------------------------------------------------------------------
# refusals


REFUSALS = [
    (np.zeros(5, np.uint8), ValueError, "2-D array, not one of 1 dimensions"),
    (np.zeros((2, 2, 2), np.uint8), ValueError, "not one of 3 dimensions"),
    (np.zeros((), np.uint8), ValueError, "not one of 0 dimensions"),
    (b"\x91\x90", ValueError, "2-D array"),
    (np.zeros((1, 65537), np.uint8), ValueError, "65537 columns wide"),
    (np.zeros((0, 70000), np.float32), ValueError, "at most 65536 columns"),
    (np.array([[0.0, 0.5], [0.2, np.nan]], np.float32), ValueError, "row 1, column 1 is NaN"),
    (np.array([[np.nan]]), ValueError, "is NaN"),
    (np.array([[0.5, 1.5]], np.float32), ValueError, r"row 0, column 1 is 1\.5, outside \[0, 1\]"),
    (np.array([[np.nextafter(1.0, 2.0)]]), ValueError, r"1\.0000000000000002, outside"),
    (np.array([[np.nextafter(np.float32(1), np.float32(2))]]), ValueError, r"1\.0000001, outside"),
    (np.array([[-1e-30]], np.float32), ValueError, "outside"),
    (np.array([[0.0, -np.inf]]), ValueError, "-inf, outside"),
    (np.array([[np.inf]], np.float32), ValueError, "inf, outside"),
    (np.zeros((2, 2), np.float16), TypeError, "not dtype float16"),
    (np.zeros((2, 2), np.complex64), TypeError, "not dtype complex64"),
    (np.zeros((2, 2), ">f4"), TypeError, "native byte order, not dtype >f4"),
    (np.zeros((2, 2), ">f8"), TypeError, "native byte order, not dtype >f8"),
    (np.zeros((2, 2), "M8[s]"), TypeError, r"not dtype datetime64\[s\]"),
    (np.zeros((2, 2), object), TypeError, "not dtype object"),
    (np.zeros((2, 2), "S1"), TypeError, "not dtype |S1"),
    (memoryview(bytes(8)).cast("e", (2, 2)), TypeError, "not buffer format 'e'"),
    ([[0, 1], [2, 3]], TypeError, r"takes a 2-D array \(a NumPy array, a buffer, or an object "
                                  r"NumPy views as an array, such as a grayscale PIL "
                                  r"image\), not list"),
    (None, TypeError, "not NoneType"),
]


@pytest.mark.parametrize(("mask", "error", "message"), REFUSALS,
                         ids=[f"{i}-{r[2][:30]}" for i, r in enumerate(REFUSALS)])
def test_refusals(mask, error, message) -> None:
    with pytest.raises(error, match=message):
        encode_mask(mask)


# A refused value is named by the shortest text that reads back as it, in its own precision.
@pytest.mark.parametrize(("value", "dtype", "text"), [
    (1.1, np.float32, "1.1"),
    (1.1, np.float64, "1.1"),
    (-1e-30, np.float32, "-1e-30"),
    (-1e-45, np.float32, "-1e-45"),
    (-5e-324, np.float64, "-5e-324"),
    (3e38, np.float32, "3e+38"),
    (1e300, np.float64, "1e+300"),
    (-0.1, np.float64, "-0.1"),
    (255.0, np.float32, "255"),
])
def test_a_refused_value_is_named_shortest(value, dtype, text) -> None:
    message = rf"^encode_mask\(\): the value at row 0, column 0 is {re.escape(text)}, outside \[0, 1\]$"
    with pytest.raises(ValueError, match=message):
        encode_mask(np.array([[value]], dtype))


def test_a_refused_value_is_found_wherever_it_is() -> None:
    mask = as_floats(runs_mask(50, 60, longest=9))
    mask[37, 59] = -0.25
    message = r"^encode_mask\(\): the value at row 37, column 59 is -0\.25, outside \[0, 1\]$"
    with pytest.raises(ValueError, match=message):
        encode_mask(mask)


# ---------------------------------------------------------------------------------------------
# describe_record: what a record holds, read as reconstruct_mask reads it


@pytest.mark.parametrize(
    ("record", "summary"),
    [
        (msgpack.packb([[]]), (0, 0, 0)),
        (msgpack.packb([[[], [[3, 1], [9, 0]], []]]), (3, 2, 10)),
        (msgpack.packb({"data": [[[65535, 4]]], "other": [1, 2]}), (1, 1, 65536)),
        (msgpack.packb({0: [[], [b"\x07\x09"]]}), (2, 1, 8)),
        (msgpack.packb([[[[5, 1], [2, 300]]]]) + b"\xc1", (1, 2, 6)),
    ],
    ids=["empty", "array form", "map form", "bin change point", "unordered, trailing byte"],
)
def test_describe_record(record: bytes, summary: tuple[int, int, int]) -> None:
    assert describe_record(record) == RecordSummary(*summary)


@pytest.mark.parametrize("record", [b"", b"\x90", msgpack.packb([[[[1]]]]), b"\x91\x91\x91\x92\x01"])
def test_describe_record_refuses_what_reconstruct_mask_refuses(record: bytes) -> None:
    with pytest.raises(ValueError, match="^Failed to deserialize CompactMaskModel$"):
        reconstruct_mask(record, 4, 4)
    with pytest.raises(ValueError, match="^Failed to deserialize CompactMaskModel: at byte "):
        describe_record(record)
