"""TOVIK_MASK_VECTOR_ISA narrows the kernels to a set this build has and this processor runs;
any other value fails the import of both modules, naming the setting, instead of being
silently replaced by another set."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from sanitizers import under_address_sanitizer
from tovik_mask_tools import _native

RUNNABLE = _native.row_kernels()[1]
IMPORTS = """
import sys
try:
    import {module}
except RuntimeError as error:
    print("RuntimeError", error)
    sys.exit(0)
from tovik_mask_tools import _native
print("imported", _native.row_kernels()[0])
"""


@pytest.mark.parametrize("module", ["tovik_mask", "tovik_mask_tools"])
@pytest.mark.parametrize("value, message", [
    ("avx512", "TOVIK_MASK_VECTOR_ISA='avx512': not a set of vector instructions this build has "
               "kernels for (it has: baseline, avx2)"),
    ("AVX2", "TOVIK_MASK_VECTOR_ISA='AVX2': not a set of vector instructions this build has "
             "kernels for (it has: baseline, avx2)"),
    ("sse2 ", "TOVIK_MASK_VECTOR_ISA='sse2 ': not a set of vector instructions this build has "
              "kernels for (it has: baseline, avx2)"),
])
def test_an_unknown_set_fails_the_import(run_python, module, value, message):
    done = run_python(IMPORTS.format(module=module), env={"TOVIK_MASK_VECTOR_ISA": value})
    assert done.stdout.strip() == f"RuntimeError {message}"


@pytest.mark.parametrize("module", ["tovik_mask", "tovik_mask_tools"])
@pytest.mark.parametrize("value", ["baseline", "avx2", ""])
def test_a_set_this_processor_runs_is_used(run_python, module, value):
    if value and value not in RUNNABLE:
        pytest.skip(f"this processor does not run {value}")
    done = run_python(IMPORTS.format(module=module), env={"TOVIK_MASK_VECTOR_ISA": value})
    assert done.stdout.split() == ["imported", value or RUNNABLE[-1]]


@pytest.fixture
def without_avx2():
    """Runs a snippet on a processor without AVX2: this one, or one that qemu's user mode
    emulates (SSE 4.2, no AVX) where this one has it. Returns the completed process."""
    prefix = []
    if "avx2" in RUNNABLE:
        qemu = shutil.which("qemu-x86_64")
        if qemu is None:
            pytest.skip("this processor runs AVX2, and qemu-x86_64 (Debian's qemu-user) "
                        "is not installed to emulate one that does not")
        if under_address_sanitizer():
            pytest.skip("AddressSanitizer's memory layout does not run under qemu's user mode")
        with open(os.path.realpath(sys.executable), "rb") as interpreter:
            if interpreter.read(4) != b"\x7fELF":
                # A launcher script (Debian's 3.14 and 3.15 here) would exec the interpreter
                # natively, outside the emulation.
                pytest.skip("this interpreter is started by a script, which qemu's user mode "
                            "cannot run")
        prefix = [qemu, "-cpu", "Westmere"]

    def run(code, env=None):
        full_env = {**os.environ, **(env or {})}
        done = subprocess.run([*prefix, sys.executable, "-c", textwrap.dedent(code)],
                              capture_output=True, text=True, env=full_env, timeout=300)
        assert done.returncode == 0, done.stderr
        return done

    return run


@pytest.mark.parametrize("module", ["tovik_mask", "tovik_mask_tools"])
def test_a_set_this_processor_lacks_fails_the_import(without_avx2, module):
    done = without_avx2(IMPORTS.format(module=module), env={"TOVIK_MASK_VECTOR_ISA": "avx2"})
    assert done.stdout.strip() == (
        "RuntimeError TOVIK_MASK_VECTOR_ISA='avx2': this processor does not run avx2 "
        "(it runs: baseline)")


def test_a_processor_without_avx2_decodes_with_the_baseline_kernels(without_avx2):
    # A 6 x 2 mask whose runs start at the first, a middle and the last column, packed by
    # hand: [[[[0, 10], [3, 200], [5, 0]], [[0, 255]]]].
    done = without_avx2("""
        import numpy as np
        from tovik_mask import reconstruct_mask
        from tovik_mask_tools import _native, reconstruct_masks
        record = bytes.fromhex("91 92 93 92000a 9203ccc8 920500 91 9200ccff".replace(" ", ""))
        levels = np.array([[10, 10, 10, 200, 200, 0], [255] * 6], np.uint8)
        quotients = levels.astype(np.float32) / np.float32(255)
        single = reconstruct_mask(record, 6, 2)
        batch = reconstruct_masks([record] * 3, 6, 2, dtype=np.uint8)
        print(_native.row_kernels()[0],
              np.array_equal(single.view(np.uint32), quotients.view(np.uint32)),
              np.array_equal(batch, np.stack([levels] * 3)))
    """)
    assert done.stdout.split() == ["baseline", "True", "True"]
