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
    """Says which row writers the cross-writer tests ran here: a writer for vector
    instructions this processor lacks is skipped, and a skip must not read as a pass."""
    from test_vector_fills import NEEDS, WRITERS, cpu_flags

    flags = cpu_flags()
    ran = [w for w in WRITERS if NEEDS[w] <= flags]
    skipped = [w for w in WRITERS if w not in ran]
    terminalreporter.write_line(f"row writers run on this processor: {', '.join(ran)}"
                                + (f"; not run: {', '.join(skipped)}" if skipped else ""))
