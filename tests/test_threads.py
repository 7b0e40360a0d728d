"""Many threads calling at once get exactly what a lone caller gets, and the reports of their
internal failures on standard error never run into one another."""

import random
import re
import sys
import threading
import time

import msgpack
import pytest

from tovik_mask import reconstruct_mask

THREADS = 16
ROUNDS = 40


def rows_for(seed, width, height):
    rng = random.Random(seed)
    return [[[rng.randrange(width), rng.randrange(65536)] for _ in range(rng.randrange(6))]
            for _ in range(height)]


class Yielding:
    """A size or factor whose conversion lets other threads run in the middle of a call."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        time.sleep(0)
        return self.value

    def __float__(self):
        time.sleep(0)
        return float(self.value)


# Valid records with and without a factor, refused ones and failing ones, mixed.
CASES = [
    (msgpack.packb([rows_for(9, 16, 8)]), Yielding(16), Yielding(8), (Yielding(0.6),)),
    (msgpack.packb([rows_for(10, 16, 8)]), 15, Yielding(8), None),
    (msgpack.packb([rows_for(1, 16, 8)]), 16, 8, None),
    (msgpack.packb([rows_for(2, 16, 8)]), 16, 8, (0.6,)),
    (msgpack.packb([rows_for(3, 5, 9)]), 5, 9, (2.5,)),
    (msgpack.packb({"data": rows_for(4, 33, 3), "x": [[1], {}]}), 33, 3, (1.0,)),
    (msgpack.packb([[]]), 7, 0, (3.0,)),
    (b"\x91\x91\x92\x01", 4, 4, None),  # input ends early
    (b"\x92\x90\x90", 4, 4, None),  # two elements
    (msgpack.packb([rows_for(5, 16, 8)]), 16, -1, None),
    (msgpack.packb([rows_for(6, 16, 8)]), 16, 8, 2.0),
    (msgpack.packb([rows_for(7, 16, 8)]), 15, 8, None),  # columns up to 15: one outside, likely
    (msgpack.packb([rows_for(8, 16, 8)]), 16, 7, (2.0,)),  # a row outside
    (msgpack.packb([[]]), 2**63, 0, None),  # shape too large
    (msgpack.packb([[]]), 2**40, 2**20, None),  # memory error
]


def outcome(case):
    data, width, height, scale = case
    try:
        mask = reconstruct_mask(data, width, height, scale)
    except BaseException as e:  # noqa: BLE001 - internal failures are BaseExceptions
        return type(e).__name__, str(e)
    return "ok", mask.shape, mask.dtype.str, mask.tobytes()


@pytest.fixture
def frequent_switches():
    """Threads switch every few bytecodes, so calls of different threads alternate closely."""
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(before)


def test_concurrent_callers_get_what_a_lone_caller_gets(frequent_switches, capfd):
    lone = [outcome(case) for case in CASES]
    assert {result[0] for result in lone} == {
        "ok", "ValueError", "OverflowError", "TypeError", "InternalFailure", "MemoryError"}

    start = threading.Barrier(THREADS)
    seen = [[] for _ in range(THREADS)]

    def work(k):
        rng = random.Random(k)
        order = [i for _ in range(ROUNDS) for i in range(len(CASES))]
        rng.shuffle(order)
        start.wait()
        for i in order:
            seen[k].append((i, outcome(CASES[i])))

    threads = [threading.Thread(target=work, args=(k,)) for k in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()

    for k in range(THREADS):
        assert len(seen[k]) == ROUNDS * len(CASES)
        for i, result in seen[k]:
            assert result == lone[i], f"thread {k}, case {i}"
    capfd.readouterr()  # the internal failures' reports


# A child whose threads, each with a name of its own, fail again and again at the same time.
FAILING_CHILD = """
    import ctypes, threading, msgpack, tovik_mask
    libc = ctypes.CDLL(None)
    failing = [
        (msgpack.packb([[[[9, 1]]]]), 4, 1),
        (msgpack.packb([[[], [[0, 1]]]]), 4, 1),
        (msgpack.packb([[]]), 2**63, 0),
    ]
    threads, calls = {threads}, {calls}
    start = threading.Barrier(threads)

    def work(k):
        libc.prctl(15, f"worker-{{k}}".encode())  # PR_SET_NAME: the name reports show
        start.wait()
        for n in range(calls):
            data, width, height = failing[(k + n) % len(failing)]
            try:
                tovik_mask.reconstruct_mask(data, width, height)
            except BaseException:
                pass

    pool = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join()
"""
REPORT_HEAD = re.compile(r"^thread '(worker-\d+)' .*[\w./]+:\d+:\d+:$")
MESSAGES = {"index out of bounds", "shape too large for a mask grid"}


def test_reports_of_concurrent_failures_never_interleave(run_python):
    threads, calls = 12, 200
    done = run_python(FAILING_CHILD.format(threads=threads, calls=calls),
                      env={"PYTHONUNBUFFERED": "1"})
    lines = done.stderr.splitlines()
    per_thread = {}
    hints = 0
    k = 0
    while k < len(lines):
        head = REPORT_HEAD.match(lines[k])
        if head is None and "TOVIK_MASK_BACKTRACE" in lines[k] and k >= 2:
            hints += 1  # the hint follows the first report's message
            assert REPORT_HEAD.match(lines[k - 2])
            k += 1
            continue
        assert head, f"line {k} is not a report head: {lines[k]!r}"
        assert k + 1 < len(lines) and lines[k + 1] in MESSAGES, f"line {k + 1}: {lines[k + 1:k + 2]}"
        per_thread[head.group(1)] = per_thread.get(head.group(1), 0) + 1
        k += 2
    assert hints == 1
    assert per_thread == {f"worker-{n}": calls for n in range(threads)}
