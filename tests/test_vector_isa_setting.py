"""TOVIK_MASK_VECTOR_ISA narrows the kernels to a set this build has and this processor runs;
any other value fails the import of both modules, naming the setting, instead of being
silently replaced by another set."""

import pytest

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


def test_a_set_this_processor_lacks_fails_the_import(run_python):
    if "avx2" in RUNNABLE:
        pytest.skip("this processor runs every set the build has")
    done = run_python(IMPORTS.format(module="tovik_mask"), env={"TOVIK_MASK_VECTOR_ISA": "avx2"})
    assert done.stdout.strip() == (
        "RuntimeError TOVIK_MASK_VECTOR_ISA='avx2': this processor does not run avx2 "
        "(it runs: baseline)")


def test_a_failed_import_fails_again_and_leaves_the_other_module_alone(run_python):
    done = run_python("""
        import sys
        for attempt in range(2):
            try:
                import tovik_mask
            except RuntimeError as error:
                print("refused", "avx9" in str(error))
        try:
            import tovik_mask_tools
        except RuntimeError:
            print("refused too")
    """, env={"TOVIK_MASK_VECTOR_ISA": "avx9"})
    assert done.stdout.split() == ["refused", "True", "refused", "True", "refused", "too"]
