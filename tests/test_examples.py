"""The Dask example runs on two local worker processes and gives what a plain local loop of
reconstruct_mask gives, mask for mask."""

import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLE = Path(__file__).resolve().parent.parent / "examples" / "dask_masks.py"


def test_the_dask_example_matches_a_local_loop():
    pytest.importorskip("dask.distributed")
    done = subprocess.run([sys.executable, str(EXAMPLE), "--workers", "2", "--masks", "300",
                           "--size", "96", "--partitions", "5"],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "300 masks decoded on 2 workers in 5 partitions" in done.stdout
    assert "the same figures as a local loop" in done.stdout


def test_the_figures_of_a_partition():
    sys.path.insert(0, str(EXAMPLE.parent))
    try:
        import dask_masks
    finally:
        sys.path.remove(str(EXAMPLE.parent))
    import msgpack

    records = [msgpack.packb([[[], [[2, 9], [5, 0]], [[3, 1]]]]), msgpack.packb([[]])]
    assert dask_masks.decode_partition(records, 6) == [
        dask_masks.MaskStats(3 + 3, (1, 2, 2, 5)), dask_masks.MaskStats(0, None)]
