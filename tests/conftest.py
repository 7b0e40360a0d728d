import itertools
import os
import pickle
import signal
import subprocess
import sys
import textwrap

import pytest


def _children_start_with_default_endings() -> None:
    """A suite started ignoring an ending signal (under nohup, or as a script's background
    job) would pass that on to every command it starts, and the tests that stop one with
    that signal would find it ignored. A handler of Python's own is not passed on across
    exec: the suite goes on ignoring the signal, and its children start with the default."""
    for ending in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(ending) == signal.SIG_IGN:
            signal.signal(ending, lambda *_: None)


_children_start_with_default_endings()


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


@pytest.fixture
def writer_outcomes(run_python, tmp_path):
    """Runs `script` over `cases` in a child whose row writer is `writer`; returns the outcomes.
    The script reads the pickled cases from sys.argv[1] and pickles its outcomes to sys.argv[2],
    which are replaced by the files' paths (run_python passes no arguments)."""
    calls = itertools.count()

    def run(script, cases, writer, check_writer=False):
        # Files of their own for every call, so that no outcomes are ever read from another.
        stem = f"{writer}.{next(calls)}"
        given, taken = tmp_path / f"{stem}.cases", tmp_path / f"{stem}.outcomes"
        given.write_bytes(pickle.dumps(cases))
        code = script.replace("sys.argv[1]", repr(str(given))).replace(
            "sys.argv[2]", repr(str(taken)))
        done = run_python(code, env={"TOVIK_MASK_VECTOR_ISA": writer})
        if check_writer:
            # The script prints the kernels in use: they must be the ones asked for.
            assert done.stdout.split() == [writer]
        return pickle.loads(taken.read_bytes())

    return run


def pytest_terminal_summary(terminalreporter):
    """Says which row kernels the suite ran (test_vector_fills runs each one this processor
    runs), so that a green run never hides a kernel that could not run here."""
    from tovik_mask_tools import _native

    in_use, runnable = _native.row_kernels()
    line = f"row kernels tested: {' '.join(runnable)} (default here: {in_use})"
    untested = [name for name in ("baseline", "avx2") if name not in runnable]
    if untested:
        line += f"; not run on this processor, so untested here: {' '.join(untested)}"
    terminalreporter.write_line(line)
