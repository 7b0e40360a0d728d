"""reconstruct_masks called from several Python threads at once, in batches of every length
from one record to many, with every thread count, while another thread ends the pool now and
then: run under ThreadSanitizer by CI, which fails on any data race in the pool or the batch
decoder. Exits non-zero on a wrong mask. The records are 128 x 128 masks, a few of which
make work enough for a helper, so that batches have from none to many."""

import random
import threading

import msgpack
import numpy as np

from tovik_mask import reconstruct_mask
from tovik_mask_tools import RecordError, reconstruct_masks, shutdown_pool

SIZE = 128
rng = random.Random(5)
RECORDS = [msgpack.packb([[[[c, rng.randrange(256)] for c in sorted(rng.sample(range(SIZE), 6))]
                          for _ in range(rng.randrange(SIZE))]]) for _ in range(96)]
EXPECTED = np.stack([reconstruct_mask(r, SIZE, SIZE) for r in RECORDS]).view(np.uint32)
BAD = list(RECORDS)
BAD[50] = b"\x91\x91\x92\x01"


def caller(seed: int) -> None:
    local = random.Random(seed)
    for _ in range(300):
        start = local.randrange(len(RECORDS) - 40)
        count = local.randrange(1, 40)
        threads = local.choice([2, 3, 8, 15, None])
        if local.random() < 0.1:
            try:
                reconstruct_masks(BAD, SIZE, SIZE, threads=threads)
            except RecordError as error:
                assert error.index == 50, error.index
            else:
                raise AssertionError("no RecordError")
            continue
        got = reconstruct_masks(RECORDS[start:start + count], SIZE, SIZE, threads=threads)
        assert np.array_equal(got.view(np.uint32), EXPECTED[start:start + count]), start


failures: list[str] = []
stop = threading.Event()


def guarded(seed: int) -> None:
    try:
        caller(seed)
    except BaseException as error:  # noqa: BLE001 - reported below
        failures.append(repr(error))


def ender() -> None:
    local = random.Random(7)
    while not stop.wait(local.random() * 0.02):
        shutdown_pool()


ending = threading.Thread(target=ender)
ending.start()
callers = [threading.Thread(target=guarded, args=(seed,)) for seed in range(4)]
for t in callers:
    t.start()
for t in callers:
    t.join()
stop.set()
ending.join()
guarded(99)
shutdown_pool()
if failures:
    raise SystemExit(f"pool races: {failures}")
print("pool races: every mask as expected")
