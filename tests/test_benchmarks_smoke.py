"""The benchmark command runs to its end and prints its tables. Its figures are not judged
here: times belong to the benchmark's own printout, never to a test."""

import subprocess
import sys
from pathlib import Path

import pytest

RUN = Path(__file__).resolve().parent.parent / "benchmarks" / "run.py"


def test_quick_benchmark_runs_and_prints_its_tables():
    done = subprocess.run([sys.executable, str(RUN), "--quick"], capture_output=True,
                          text=True, timeout=600)
    out = done.stdout
    # A non-zero status is also how the benchmark reports that a peer disagreed with the
    # module, which is a fault of the module or of the peer, so it fails here.
    assert done.returncode == 0, out[-3000:] + done.stderr[-3000:]
    assert "MISMATCH" not in out
    for case in ("1 dense", "2 empty", "3 small", "4 upscale", "5 downscale",
                 "vs python peer"):
        assert case in out, f"no row for {case!r} in:\n{out}"
    assert "ratio" in out and "target" in out
    assert "memory: one call" in out
    for case in ("7 1000 small", "8 64 dense", "9 dense 4096^2 bool", "10 64 dense bool",
                 "11 64 tiny, 5 ms apart", "12 64 256^2, back to back"):
        assert case in out, f"no row for {case!r} in:\n{out}"
    for case in ("256^2 16 a row", "2048^2 1024 a row", "8192^2 16 a row"):
        assert case in out, f"no sweep row for {case!r} in:\n{out}"
    assert "spacing: 16 a row" in out and "even / random" in out
    assert "kept results" in out and "rss growth per result" in out


LIMITS = RUN.parent / "limits"


@pytest.mark.parametrize("patch", sorted(p.name for p in LIMITS.glob("*.patch")))
def test_limit_patches_still_apply_to_the_tree(patch):
    # benchmarks/limits.py builds the tree with each of these; one that no longer applies
    # would only be found there, minutes into a run.
    root = RUN.parent.parent
    if not (root / ".git").exists():
        pytest.skip("not a git checkout")
    done = subprocess.run(["git", "apply", "--check", str(LIMITS / patch)], cwd=root,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
