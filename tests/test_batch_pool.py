"""The thread pool behind reconstruct_masks where users put it: in processes that fork while
it exists (also while it is busy), at interpreter shutdown, with `threads` changing between
calls and with many Python threads calling at once. Each runs in a fresh interpreter, so that
the pool starts there, and a child that deadlocks is killed by its alarm."""

import pytest

from sanitizers import under_address_sanitizer

PRELUDE = """
import os, random, signal, sys, threading, warnings
import msgpack
import numpy as np
from tovik_mask import reconstruct_mask
from tovik_mask_tools import RecordError, reconstruct_masks

signal.alarm(60)
rng = random.Random(5)
RECORDS = [msgpack.packb([[[[c, rng.randrange(256)] for c in sorted(rng.sample(range(48), 6))]
                          for _ in range(rng.randrange(40))]]) for _ in range(96)]
EXPECTED = np.stack([reconstruct_mask(r, 48, 40) for r in RECORDS]).view(np.uint32)
LEVELS = np.rint(EXPECTED.view(np.float32).astype(np.float64) * 255).astype(np.uint8)

def check(threads, dtype=np.float32):
    got = reconstruct_masks(RECORDS, 48, 40, dtype=dtype, threads=threads)
    expected = {np.float32: EXPECTED, np.uint8: LEVELS, np.bool_: LEVELS != 0}[dtype]
    assert np.array_equal(got.view(np.uint32) if dtype is np.float32 else got, expected), threads

# Runs caller(seed) on `count` Python threads at once; what any of them raised fails.
def call_at_once(caller, count):
    failures = []
    def guarded(seed):
        try:
            caller(seed)
        except BaseException as error:
            failures.append(repr(error))
    threads = [threading.Thread(target=guarded, args=(seed,)) for seed in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures

def pool_threads():
    with open("/proc/self/status") as status:
        return int(next(line for line in status if line.startswith("Threads:")).split()[1])
"""


# The toolchain's AddressSanitizer does not lock its allocator around fork, so a child forked
# while other threads allocate can hang inside malloc before it reaches the pool; seen once in
# CI. The ordinary suites (built, wheels, sdist) run this test every time.
@pytest.mark.skipif(under_address_sanitizer(), reason="ASan's allocator is not fork-safe here")
def test_a_child_of_fork_decodes_while_the_parents_pool_is_busy(run_python):
    run_python(PRELUDE + """
check(4)  # the pool exists
stop = threading.Event()
def busy():
    while not stop.is_set():
        check(6)
worker = threading.Thread(target=busy)
worker.start()
warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads, on purpose
children = []
for _ in range(6):
    pid = os.fork()
    if pid == 0:
        signal.alarm(20)
        try:
            for threads in (4, 8, 1, 2, None):
                check(threads)
        except BaseException:
            os._exit(1)
        os._exit(0)
    children.append(pid)
statuses = [os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in children]
stop.set()
worker.join()
check(4)
assert statuses == [0] * 6, statuses
""")


def test_fork_workers_of_a_multiprocessing_pool(run_python):
    run_python(PRELUDE + """
import multiprocessing

def decode_in_worker(threads):
    check(threads)
    return threads

if __name__ == "__main__":
    check(8)
    warnings.simplefilter("ignore", DeprecationWarning)
    with multiprocessing.get_context("fork").Pool(3) as workers:
        assert workers.map(decode_in_worker, [1, 2, 4, 8, None, 3]) == [1, 2, 4, 8, None, 3]
""")


@pytest.mark.parametrize("ending", ["return", "sys.exit(0)", "os._exit(0)"])
def test_interpreter_shutdown_while_a_daemon_thread_decodes(run_python, ending):
    done = run_python(PRELUDE + f"""
import atexit, time
atexit.register(check, 4)  # decoding during shutdown, before the threads stop
started = threading.Event()
def forever():
    while True:
        check(4, np.uint8)
        started.set()
threading.Thread(target=forever, daemon=True).start()
started.wait()
time.sleep(0.05)
def main():
    {ending}
main()
""")
    assert done.stdout == "" and done.stderr == ""


def test_threads_changing_between_calls_reuse_the_pool(run_python):
    run_python(PRELUDE + """
cores = len(os.sched_getaffinity(0))
before = pool_threads()
most = 1
for threads in [1, 8, 2, 15, 3, None, 1, 8, 64, 2]:
    check(threads)
    most = max(most, min(threads or cores, len(RECORDS)))
    # Only ever the helpers of the largest call so far: nothing left behind by a call.
    assert pool_threads() <= before + most - 1, (threads, pool_threads(), before)
grown = pool_threads()
for _ in range(20):
    check(8)
assert pool_threads() == grown
""")


def test_many_python_threads_at_once(run_python):
    run_python(PRELUDE + """
BAD = list(RECORDS)
BAD[70] = b"\\x91\\x91\\x92\\x01"
def caller(seed):
    for k in range(12):
        threads = [1, 2, 4, 8, None][(seed + k) % 5]
        if (seed + k) % 4 == 0:
            try:
                reconstruct_masks(BAD, 48, 40, threads=threads)
            except RecordError as error:
                assert error.index == 70, error.index
            else:
                raise AssertionError("no RecordError")
        else:
            check(threads, [np.float32, np.uint8, np.bool_][(seed + k) % 3])
call_at_once(caller, 8)
""")


def test_short_calls_back_to_back_from_several_threads(run_python):
    # Batches of a few small records end before most workers arrive: the callers keep
    # leaving while workers join and go, and each result must still be whole.
    run_python(PRELUDE + """
def caller(seed):
    local = random.Random(seed)
    for _ in range(400):
        start = local.randrange(len(RECORDS) - 5)
        count = local.randrange(2, 6)
        threads = local.choice([2, 3, 8, 15])
        got = reconstruct_masks(RECORDS[start:start + count], 48, 40, threads=threads)
        assert np.array_equal(got.view(np.uint32), EXPECTED[start:start + count]), start
call_at_once(caller, 4)
""")


def test_ctrl_c_ends_a_long_batch_soon(run_python):
    # 2000 dense 2048 x 2048 records read whole and resized to 20 x 20: seconds of decoding.
    # SIGINT comes 0.2 s in; KeyboardInterrupt must follow long before the last mask, and
    # the pool must serve the next call as usual.
    done = run_python(PRELUDE + """
columns = np.sort(np.random.default_rng(3).random((2048, 256)).argsort(axis=1)[:, :256] * 8,
                  axis=1)
dense = msgpack.packb([[[[int(c), (k * 37) % 256] for k, c in enumerate(row)]
                        for row in columns]])
out = np.full((2000, 20, 20), -1, np.float32)
threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
try:
    reconstruct_masks([dense] * 2000, 2048, 2048, (0.01,), out=out, threads=2)
except KeyboardInterrupt:
    pass
else:
    raise AssertionError("no KeyboardInterrupt")
untouched = (out == -1).all(axis=(1, 2))
assert untouched[1000:].all() and not untouched[0], untouched.sum()
expected = reconstruct_mask(dense, 2048, 2048, (0.01,)).view(np.uint32)
again = reconstruct_masks([dense] * 6, 2048, 2048, (0.01,), threads=2).view(np.uint32)
assert all(np.array_equal(mask, expected) for mask in again)
check(8)
print("interrupted at mask", int(np.argmax(untouched)))
""")
    assert done.stdout.startswith("interrupted at mask"), done.stdout


def test_the_encoder_needs_no_numpy(run_python):
    # Interpreters with a GIL of their own cannot import NumPy; the batch imports it on first use.
    run_python("""
import sys
import tovik_mask_tools
assert tovik_mask_tools.encode_mask(memoryview(b"\\x00\\x07").cast("B", (1, 2))) == b"\\x91\\x91\\x91\\x92\\x01\\x07"
assert "numpy" not in sys.modules
from tovik_mask_tools import RecordError, reconstruct_masks
assert reconstruct_masks([b"\\x91\\x90"], 2, 1).shape == (1, 1, 2)
""")


def test_interpreter_shutdown_while_a_daemon_thread_encodes(run_python):
    # encode_mask and describe_record let the interpreter lock go as the batch does.
    done = run_python("""
import threading, time
import numpy as np
from tovik_mask_tools import describe_record, encode_mask
mask = (np.arange(512 * 512, dtype=np.uint32).reshape(512, 512) % 7 * 30).astype(np.uint8)
started = threading.Event()
def forever():
    while True:
        describe_record(encode_mask(mask))
        started.set()
threading.Thread(target=forever, daemon=True).start()
started.wait()
time.sleep(0.05)
""")
    assert done.stdout == "" and done.stderr == ""


@pytest.mark.parametrize("writer", ["baseline", "avx2"])
def test_every_kernel_set_decodes_batches_as_the_reference_expands(writer, run_python):
    from tovik_mask_tools import _native

    if writer not in _native.row_kernels()[1]:
        pytest.skip(f"this processor does not run the {writer} kernels")
    tests = str(__import__("pathlib").Path(__file__).resolve().parent)
    done = run_python(f"""
import random, sys
import msgpack
import numpy as np
sys.path.insert(0, {tests!r})
from mask_reference import as_floats, expand
from tovik_mask_tools import _native, reconstruct_masks
print(_native.row_kernels()[0])
rng = random.Random(11)
for width, height in [(3, 2), (64, 16), (300, 5)]:
    rows = [[[[rng.randrange(width), rng.randrange(512)] for _ in range(rng.randrange(9))]
             for _ in range(rng.randrange(height + 1))] for _ in range(60)]
    records = [msgpack.packb([r]) for r in rows]
    levels = np.stack([expand(r, width, height) for r in rows])
    for threads in (1, 5):
        got = reconstruct_masks(records, width, height, threads=threads)
        assert np.array_equal(got.view(np.uint32), as_floats(levels).view(np.uint32))
        got = reconstruct_masks(records, width, height, dtype=np.uint8, threads=threads)
        assert np.array_equal(got, levels)
        got = reconstruct_masks(records, width, height, dtype=np.bool_, threads=threads)
        assert np.array_equal(got, levels != 0)
""", env={"TOVIK_MASK_VECTOR_ISA": writer})
    assert done.stdout.split() == [writer]  # the kernels asked for are the ones that ran
