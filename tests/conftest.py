import os
import subprocess
import sys
import textwrap

import pytest


def is_internal_failure(error: BaseException) -> bool:
    cls = type(error)
    return cls.__module__ == "native_runtime" and cls.__name__ == "InternalFailure"


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter; returns the completed process."""

    def run(code, env=None, check=True):
        full_env = dict(os.environ)
        full_env.pop("TOVIK_MASK_BACKTRACE", None)
        full_env.update(env or {})
        done = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True, text=True, env=full_env, timeout=120,
        )
        if check:
            assert done.returncode == 0, done.stderr
        return done

    return run


def pytest_terminal_summary(terminalreporter):
    """Says which row kernels the suite ran (test_vector_fills runs each one this processor
    runs), so that a green run never hides a kernel that could not run here."""
    from tovik_mask_tools import _native

    in_use, runnable = _native.row_kernels()
    line = f"row kernels tested: {' '.join(runnable)} (default here: {in_use})"
    untested = [name for name in ("baseline", "avx2", "avx512") if name not in runnable]
    if untested:
        line += f"; not run on this processor, so untested here: {' '.join(untested)}"
    terminalreporter.write_line(line)
