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
