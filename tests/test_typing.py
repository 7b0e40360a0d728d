"""The installed type information: mypy sees the one function and its types."""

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


def test_mypy_checks_calls_against_the_stubs(tmp_path):
    source = tmp_path / "use.py"
    source.write_text(SNIPPET)
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", str(source)],
        capture_output=True, text=True, cwd=tmp_path, timeout=300,
    )
    errors = [line for line in done.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1, done.stdout
    assert "use.py:8:" in errors[0] and 'Argument 4 to "reconstruct_mask"' in errors[0]
