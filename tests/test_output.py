"""The returned array: type, layout, values, ownership, and NumPy's lookup."""

import msgpack
import numpy as np
import pytest

from conftest import is_internal_failure
from tovik_mask import reconstruct_mask


def full(value, width, height):
    return msgpack.packb([[[[0, value]]] * height])


def test_array_properties():
    mask = reconstruct_mask(full(51, 5, 3), 5, 3)
    assert type(mask) is np.ndarray
    assert mask.dtype == np.float32 and mask.dtype.byteorder in "=<"
    assert mask.shape == (3, 5) and mask.strides == (20, 4)
    assert mask.flags.c_contiguous and mask.flags.writeable and mask.flags.aligned
    assert not mask.flags.owndata
    assert type(mask.base).__name__ == "FloatBuffer"
    assert mask.view(np.uint32)[0, 0] == 0x3E4CCCCD


@pytest.mark.parametrize("value, expected", [(0, 0.0), (255, 1.0)])
def test_extreme_levels(value, expected):
    mask = reconstruct_mask(full(value, 4, 4), 4, 4)
    assert (mask == expected).all()


@pytest.mark.parametrize("shape", [(1, 7), (7, 1)])
def test_single_row_or_column_is_both_contiguous(shape):
    height, width = shape
    mask = reconstruct_mask(full(9, width, height), width, height)
    assert mask.flags.c_contiguous and mask.flags.f_contiguous


@pytest.mark.parametrize("width, height", [(0, 0), (0, 5), (5, 0)])
def test_empty_arrays(width, height):
    mask = reconstruct_mask(msgpack.packb([[]]), width, height)
    assert mask.shape == (height, width) and mask.strides == (0, 0) and mask.dtype == np.float32
    assert type(mask.base).__name__ == "FloatBuffer"


def test_calls_return_separate_writeable_buffers():
    record = full(255, 3, 2)
    a = reconstruct_mask(record, 3, 2)
    b = reconstruct_mask(record, 3, 2)
    assert not np.shares_memory(a, b)
    a[0, 0] = 7.0
    assert b[0, 0] == 1.0


def test_views_keep_the_buffer_alive():
    view = reconstruct_mask(full(255, 64, 64), 64, 64)[10:20, 5]
    other = reconstruct_mask(full(0, 64, 64), 64, 64)  # may reuse freed memory if it were freed
    assert other.sum() == 0 and (view == 1.0).all()


def test_the_buffer_owner_cannot_be_made_or_subclassed_from_python():
    owner_class = type(reconstruct_mask(full(1, 1, 1), 1, 1).base)
    with pytest.raises(TypeError, match="^No constructor defined for "):
        owner_class()
    with pytest.raises(TypeError):
        type("Sub", (owner_class,), {})


def test_a_failing_call_does_not_import_numpy(run_python):
    done = run_python("""
        import sys, tovik_mask
        for call in [lambda: tovik_mask.reconstruct_mask(b"", 1, 1),
                     lambda: tovik_mask.reconstruct_mask(b"\\x91\\x91\\x91\\x92\\x05\\x01", 2, 1)]:
            try:
                call()
            except BaseException as e:
                print(type(e).__name__)
        print("numpy" in sys.modules)
        tovik_mask.reconstruct_mask(b"\\x91\\x90", 1, 1)
        print("numpy" in sys.modules)
    """)
    assert done.stdout.split() == ["ValueError", "InternalFailure", "False", "True"]


def test_without_numpy_the_call_fails_and_recovers(run_python):
    done = run_python("""
        import sys, tovik_mask
        sys.modules["numpy"] = None  # makes "import numpy" fail
        for _ in range(2):
            try:
                tovik_mask.reconstruct_mask(b"\\x91\\x90", 2, 2)
            except BaseException as e:
                print(type(e).__name__, str(e).startswith("Failed to access NumPy array API capsule: "))
        del sys.modules["numpy"]
        print(tovik_mask.reconstruct_mask(b"\\x91\\x90", 2, 2).shape)
    """)
    assert done.stdout.splitlines() == ["InternalFailure True", "InternalFailure True", "(2, 2)"]
    assert "ImportError" in done.stderr or "import of numpy halted" in done.stderr


def test_the_table_comes_from_the_core_package_of_the_installed_numpy(run_python):
    # NumPy 2 warns when its old core package is used; make that an error to be sure.
    done = run_python("""
        import sys, warnings
        warnings.simplefilter("error")
        import numpy, tovik_mask
        tovik_mask.reconstruct_mask(b"\\x91\\x90", 1, 1)
        major = int(numpy.__version__.split(".")[0])
        name = ("numpy._core" if major >= 2 else "numpy.core") + ".multiarray"
        print(name in sys.modules)
    """)
    assert done.stdout.strip() == "True"
