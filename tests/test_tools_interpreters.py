"""tovik_mask_tools keeps what it needs for each interpreter apart (its internal-failure class,
its calls that let the interpreter lock go), and fails as tovik_mask does: through the same
entry guard, as native_runtime.InternalFailure with a report."""

import pytest

PRELUDE = """
import threading, time
import msgpack
from tovik_mask_tools import reconstruct_masks

RECORDS = [msgpack.packb([[[[c, 200] for c in range(0, 256, 4)]] * 256]) for _ in range(300)]

def main_thread_ran_during_a_batch():
    # Whether this thread ran while another one was inside a long native call: it notes the
    # time now and then, and the other the times the call began and ended.
    call = []
    def decode():
        began = time.perf_counter()
        reconstruct_masks(RECORDS, 256, 256, threads=1)
        call.extend([began, time.perf_counter()])
    worker = threading.Thread(target=decode)
    seen = []
    worker.start()
    spins = 0
    while worker.is_alive():
        spins += 1
        if spins % 1000 == 0:
            seen.append(time.perf_counter())
    worker.join()
    began, ended = call
    return sum(began < t < ended for t in seen) > 5
"""


def test_a_subinterpreter_that_ends_leaves_the_main_interpreter_releasing_the_lock(run_python):
    _testcapi = pytest.importorskip("_testcapi")
    if not hasattr(_testcapi, "run_in_subinterp"):
        pytest.skip("no _testcapi.run_in_subinterp")
    done = run_python(PRELUDE + """
import _testcapi
# The subinterpreter's exit runs its atexit callbacks, which settle its own calls only.
assert _testcapi.run_in_subinterp("import tovik_mask_tools") == 0
print("ran", main_thread_ran_during_a_batch())
""")
    assert done.stdout.split() == ["ran", "True"], done.stderr


def test_an_internal_failure_coming_back_through_the_tools_is_resumed(run_python):
    done = run_python("""
import msgpack
import numpy as np
from tovik_mask import reconstruct_mask
from tovik_mask_tools import _native

try:
    reconstruct_mask(msgpack.packb([[[[9, 1]]]]), 4, 4)
except BaseException as caught:
    failure = caught

def records():
    yield msgpack.packb([[]])
    raise failure

try:
    _native.decode_masks(records(), 4, 4, None, np.zeros((1, 4, 4), np.float32), 1)
except BaseException as error:
    cls = type(error)
    print(cls.__module__, cls.__name__, cls.__bases__ == (BaseException,), repr(str(error)),
          error is not failure)
""")
    assert done.stdout.split() == ["native_runtime", "InternalFailure", "True",
                                   "'index", "out", "of", "bounds'", "True"]
    assert "resuming an internal failure fetched back from the Python interpreter" in done.stderr
