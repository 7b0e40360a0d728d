"""What differs between the interpreters the package supports (3.12 to 3.15), as the module's
users see it; docs/python-versions.md says why. The subinterpreter rules, which changed in
3.13, are tested in test_module.py."""

import sys
import sysconfig

import pytest

import tovik_mask
import tovik_mask_tools._native

# A record with a column outside a grid 2 wide: an internal failure, whose report names the
# thread that hit it.
MISFIT = bytes.fromhex("91919192 0501")


def test_each_module_is_built_for_this_very_interpreter():
    # The full, version-specific interface: one build per version, never the stable ABI.
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    assert f"cpython-{sys.version_info[0]}{sys.version_info[1]}" in suffix
    for module in (tovik_mask, tovik_mask_tools._native):
        assert module.__file__.endswith(suffix), module.__file__


@pytest.mark.parametrize("name, shown", [
    (None, "Thread-1 (work)"),
    ("a-rather-long-thread-name", "a-rather-long-t"),  # the system keeps 15 bytes
    ("écrivain-des-masques", "écrivain-des-m"),  # and cuts between characters
], ids=["default name", "long name", "non-ASCII name"])
def test_python_threads_name_their_reports_from_3_14_on(run_python, name, shown):
    done = run_python(f"""
        import threading, tovik_mask
        def work():
            try:
                tovik_mask.reconstruct_mask({MISFIT!r}, 2, 1)
            except BaseException:
                pass
        thread = threading.Thread(target=work, name={name!r})
        thread.start()
        thread.join()
    """)
    if sys.version_info < (3, 14):
        # Up to 3.13, threading leaves the system's name of its threads alone.
        shown = "<unnamed>"
    assert done.stderr.splitlines()[0].startswith(f"thread '{shown}' hit an internal failure")


SMALL_STACK_FIRST_CALL = """
    import threading, tovik_mask
    {before}
    def work():
        for _ in range(2):
            try:
                print(tovik_mask.reconstruct_mask(b"\\x91\\x90", 1, 1).shape, flush=True)
            except BaseException as e:
                print(type(e).__name__, e, flush=True)
    threading.stack_size(64 * 1024)
    thread = threading.Thread(target=work)
    thread.start()
    thread.join()
"""


def test_a_first_call_on_a_small_stack(run_python):
    # The first call takes NumPy's table, importing NumPy when nobody has yet.
    lines = run_python(SMALL_STACK_FIRST_CALL.format(before="")).stdout.splitlines()
    if sys.version_info < (3, 14):
        assert lines == ["(1, 1)", "(1, 1)"]
        return
    # From 3.14 on the interpreter guards the thread's real stack: NumPy's import is refused
    # (a RecursionError, or the parser's MemoryError when NumPy's bytecode is not cached
    # yet), the module reports an internal failure, and NumPy cannot be imported again in
    # the process.
    assert len(lines) == 2, lines
    assert all(line.startswith("InternalFailure Failed to access NumPy array API capsule")
               for line in lines), lines
    assert "stack overflow" in lines[0].lower()


def test_a_first_call_on_a_small_stack_once_numpy_is_imported(run_python):
    lines = run_python(SMALL_STACK_FIRST_CALL.format(before="import numpy")).stdout.splitlines()
    assert lines == ["(1, 1)", "(1, 1)"]
