"""The installed type information: mypy sees the functions and the types they accept."""

import subprocess
import sys

import pytest

pytest.importorskip("mypy")

SNIPPET = """
import numpy as np
import numpy.typing as npt
from tovik_mask import reconstruct_mask

good: npt.NDArray[np.float32] = reconstruct_mask(b"", 1, 2, (2.0,))
plain = reconstruct_mask(bytes=b"", width=1, height=2)
bad = reconstruct_mask(b"", 1, 2, 2.0)
"""

# Sizes go through __index__ and the factor through __float__ or __index__, as at run time.
INDEXABLE_SNIPPET = """
import numpy as np
from tovik_mask import reconstruct_mask

sizes = reconstruct_mask(b"", np.uint64(3), True, (2,))
factor = reconstruct_mask(b"", 3, 2, (np.float32(0.5),))
text_width = reconstruct_mask(b"", "3", 2)
"""

TOOLS_SNIPPET = """
import numpy as np
import tovik_mask_tools
from tovik_mask_tools import RecordSummary, describe_record, encode_mask

record: bytes = encode_mask(np.zeros((2, 3), np.uint8))
from_bytes: RecordSummary = describe_record(record)
from_bytearray = describe_record(bytearray(record))
from_view = describe_record(memoryview(record))
version: str = tovik_mask_tools.__version__
from_text = describe_record("not a buffer")
"""


def mypy_errors(tmp_path, code: str) -> list[str]:
    source = tmp_path / "use.py"
    source.write_text(code)
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(source)],
        capture_output=True, text=True, cwd=tmp_path, timeout=300,
    )
    return [line for line in done.stdout.splitlines() if ": error:" in line]


@pytest.mark.parametrize("code, line, message", [
    (SNIPPET, 8, 'Argument 4 to "reconstruct_mask"'),
    (INDEXABLE_SNIPPET, 7, 'Argument 2 to "reconstruct_mask"'),
    (TOOLS_SNIPPET, 11, 'Argument 1 to "describe_record"'),
], ids=["scale", "indexable", "tools"])
def test_mypy_checks_calls_against_the_stubs(tmp_path, code, line, message):
    errors = mypy_errors(tmp_path, code)
    assert len(errors) == 1, errors
    assert f"use.py:{line}:" in errors[0] and message in errors[0]


# ---------------------------------------------------------------------------------------------
# Every call of both modules, in one mypy run: each case is the body of a function of its own,
# and either type-checks (None) or fails with an error whose text holds the given words.

PRELUDE = '''
from collections.abc import Iterator
from typing import Any, assert_type

import numpy as np
import numpy.typing as npt
from tovik_mask import reconstruct_mask
from tovik_mask_tools import (RecordError, RecordSummary, describe_record, encode_mask,
                              from_coco, reconstruct_masks, to_coco)

records: list[bytes] = [b"\\x91\\x90"]
mask = np.zeros((2, 8), np.uint8)
rle = {"size": [2, 8], "counts": b"0`0"}
loaded: dict[str, Any] = {"size": [2, 8], "counts": [16]}


def generated() -> Iterator[bytes]:
    yield b"\\x91\\x90"


class ArrayMethod:
    def __array__(self, dtype: Any = None, copy: Any = None) -> npt.NDArray[np.uint8]:
        return mask
'''

NO_OVERLOAD = 'No overload variant of "reconstruct_masks"'
MISMATCH = "Expression is of type"

CALLS = {
    # reconstruct_masks: the records, as any iterable of buffers
    "batch of bytes": ("assert_type(reconstruct_masks(records, 8, 2), npt.NDArray[np.float32])",
                       None),
    "batch from a generator": ("reconstruct_masks(generated(), 8, 2)", None),
    "batch of other buffers": ("reconstruct_masks((bytearray(b''), memoryview(b''), mask), 8, 2)",
                               None),
    "batch of one bytes": ("reconstruct_masks(b'', 8, 2)",
                           'incompatible type "bytes"; expected "Iterable[Buffer]"'),
    "batch of str": ("reconstruct_masks(['\\x91\\x90'], 8, 2)",
                     'incompatible type "str"; expected "Buffer"'),
    "batch of ints": ("reconstruct_masks([1, 2], 8, 2)",
                      'incompatible type "int"; expected "Buffer"'),
    # reconstruct_masks: sizes, scale and threads
    "batch with NumPy sizes": (
        "reconstruct_masks(records, np.int64(8), np.uint32(2), (np.float32(0.5),), "
        "threads=np.int64(2))", None),
    "batch with a whole factor": ("reconstruct_masks(records, 8, 2, (2,), threads=None)", None),
    "batch with a float width": ("reconstruct_masks(records, 8.0, 2)", NO_OVERLOAD),
    "batch with a bare factor": ("reconstruct_masks(records, 8, 2, 0.5)", NO_OVERLOAD),
    "batch with text threads": ("reconstruct_masks(records, 8, 2, threads='2')", NO_OVERLOAD),
    # reconstruct_masks: the result's dtype follows dtype, and out must be of it
    "batch as float32": (
        "assert_type(reconstruct_masks(records, 8, 2, dtype=np.float32), npt.NDArray[np.float32])\n"
        "assert_type(reconstruct_masks(records, 8, 2, dtype='float32'), npt.NDArray[np.float32])",
        None),
    "batch as uint8": (
        "assert_type(reconstruct_masks(records, 8, 2, dtype=np.uint8), npt.NDArray[np.uint8])\n"
        "assert_type(reconstruct_masks(records, 8, 2, dtype='uint8'), npt.NDArray[np.uint8])",
        None),
    "batch as bool": (
        "assert_type(reconstruct_masks(records, 8, 2, dtype=bool), npt.NDArray[np.bool_])\n"
        "assert_type(reconstruct_masks(records, 8, 2, dtype=np.bool_), npt.NDArray[np.bool_])",
        None),
    "batch into out": (
        "out = np.empty((1, 2, 8), np.uint8)\n"
        "assert_type(reconstruct_masks(records, 8, 2, dtype=np.uint8, out=out), "
        "npt.NDArray[np.uint8])", None),
    "batch as uint8 is not float32": (
        "assert_type(reconstruct_masks(records, 8, 2, dtype=np.uint8), npt.NDArray[np.float32])",
        MISMATCH),
    "batch of another dtype": ("reconstruct_masks(records, 8, 2, dtype=np.int16)",
                               'Argument "dtype" to "reconstruct_masks"'),
    # (an out made inline, np.empty(..., np.float32), is NDArray[Any] to mypy and passes)
    "batch into out of another dtype": (
        "floats = np.empty((1, 2, 8), np.float32)\n"
        "reconstruct_masks(records, 8, 2, dtype=np.uint8, out=floats)",
        'Argument "dtype" to "reconstruct_masks"'),
    "batch of floats into uint8": (
        "levels = np.empty((1, 2, 8), np.uint8)\n"
        "reconstruct_masks(records, 8, 2, out=levels)", 'Argument "out" to "reconstruct_masks"'),
    "record error": (
        "try:\n    reconstruct_masks(records, 8, 2)\nexcept RecordError as error:\n"
        "    assert_type(error.index, int | None)\n    assert_type(error.reason, str)", None),
    # reconstruct_mask
    "one mask": ("assert_type(reconstruct_mask(b'', np.int64(8), 2, (0.5,)), "
                 "npt.NDArray[np.float32])", None),
    "one mask from a bytearray": ("reconstruct_mask(bytearray(b''), 8, 2)",
                                  'Argument 1 to "reconstruct_mask"'),
    # encode_mask
    "encode arrays and buffers": (
        "assert_type(encode_mask(mask), bytes)\n"
        "encode_mask(mask > 0, with_size=True)\n"
        "encode_mask(np.zeros((2, 2), '>i8'))\n"
        "encode_mask(memoryview(b'\\x00\\x07').cast('B', (1, 2)))\n"
        "encode_mask(ArrayMethod())", None),
    "encode a list": ("encode_mask([[0, 255]])", 'Argument 1 to "encode_mask"'),
    "encode with a positional size flag": ("encode_mask(mask, True)", "Too many positional"),
    "encode by keyword": ("encode_mask(mask=mask)", 'Unexpected keyword argument "mask"'),
    # describe_record
    "describe buffers": (
        "assert_type(describe_record(b''), RecordSummary)\n"
        "describe_record(bytearray(b''))\ndescribe_record(memoryview(b''))", None),
    "describe text": ("describe_record('')", 'Argument 1 to "describe_record"'),
    # from_coco and to_coco
    "from coco": (
        "assert_type(from_coco(rle), bytes)\n"
        "from_coco(loaded, with_size=True)\n"
        "from_coco(to_coco(b'', np.int64(8), 2))", None),
    "from coco bytes": ("from_coco(b'0`0')", 'Argument 1 to "from_coco"'),
    "from coco with a positional size flag": ("from_coco(rle, True)", "Too many positional"),
    "to coco": (
        "assert_type(to_coco(b'', 8, 2)['counts'], bytes)\n"
        "assert_type(to_coco(bytearray(b''), np.uint16(8), 2)['size'], list[int])", None),
    "to coco from text": ("to_coco('', 8, 2)", 'Argument 1 to "to_coco"'),
    "to coco with a float size": ("to_coco(b'', 8, 2.0)", 'Argument 3 to "to_coco"'),
    "to coco counts are not text": ("text: str = to_coco(b'', 8, 2)['counts']",
                                    "Incompatible types in assignment"),
}

PIL_CALLS = {
    "encode a PIL image": ("from PIL import Image\nencode_mask(Image.new('L', (4, 3)))", None),
}


@pytest.fixture(scope="module")
def checked_calls(tmp_path_factory) -> dict[str, list[str]]:
    """The errors mypy finds in each case."""
    calls = dict(CALLS)
    try:
        import PIL  # noqa: F401
    except ImportError:
        pass
    else:
        calls.update(PIL_CALLS)
    lines = PRELUDE.splitlines()
    spans = {}
    for number, (name, (code, _)) in enumerate(calls.items()):
        first = len(lines) + 1
        lines += ["", "", f"def case_{number}() -> None:"]
        lines += ["    " + line for line in code.splitlines()]
        spans[name] = range(first, len(lines) + 1)
    errors = mypy_errors(tmp_path_factory.mktemp("calls"), "\n".join(lines) + "\n")
    found: dict[str, list[str]] = {name: [] for name in calls}
    for error in errors:
        line = int(error.split(":")[1])
        owner = next((name for name, span in spans.items() if line in span), None)
        assert owner is not None, f"an error outside every case: {error}"
        found[owner].append(error)
    return found


@pytest.mark.parametrize("name", [*CALLS, *PIL_CALLS])
def test_mypy_accepts_what_runs_and_refuses_what_fails(checked_calls, name) -> None:
    if name not in checked_calls:
        pytest.skip("Pillow is not installed")
    expected = {**CALLS, **PIL_CALLS}[name][1]
    errors = checked_calls[name]
    if expected is None:
        assert errors == []
    else:
        assert errors and all(expected in error for error in errors), errors
