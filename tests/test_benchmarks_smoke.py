"""The benchmark commands run to their end and print their tables. Their figures are not
judged here: times belong to the benchmarks' own printouts, never to a test."""

import subprocess
import sys
from pathlib import Path

BENCHMARKS = Path(__file__).resolve().parent.parent / "benchmarks"


def run(*arguments: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, *arguments], capture_output=True, text=True,
                          timeout=600)


def test_quick_benchmark_runs_and_prints_its_tables():
    done = run(str(BENCHMARKS / "run.py"), "--quick")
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
    assert "ratio plain / encode_mask" in out
    for case in ("7 1000 small", "8 64 dense", "9 dense 4096^2 bool", "10 64 dense bool"):
        assert case in out, f"no row for {case!r} in:\n{out}"
    for case in ("256^2 16 a row", "2048^2 1024 a row", "8192^2 16 a row",
                 "4096^2 256 a row x0.5", "512^2 32 a row x2.0"):
        assert case in out, f"no sweep row for {case!r} in:\n{out}"
    assert "spacing: 16 a row" in out and "even / random" in out
    assert "kept results" in out and "rss growth per result" in out


def test_quick_compare_of_one_installation_with_itself():
    done = run(str(BENCHMARKS / "compare.py"), "--before", sys.executable,
               "--after", sys.executable, "--quick")
    out = done.stdout
    assert done.returncode == 0, out[-3000:] + done.stderr[-3000:]
    assert "outputs: equal on both sides, bit for bit" in out
    header, *rows = out.split("\ncase ", 1)[1].split("\n\n", 1)[0].splitlines()
    assert header.split() == ["before", "after", "ratio", "paired", "noise", "verdict"]
    for name in ("small 64^2", "sweep 256^2 16 a row, reading", "sweep 512^2 32 a row x2.0",
                 "batch dense 4096^2 bool"):
        assert any(row.startswith(name + "  ") for row in rows), f"no row for {name!r}:\n{out}"
    assert "no verdicts: 2 rounds are too few" in out


def test_compare_reports_a_filter_that_matches_nothing():
    done = run(str(BENCHMARKS / "compare.py"), "--before", sys.executable,
               "--after", sys.executable, "--cases", "no such case")
    assert done.returncode == 2
    assert done.stderr == "compare: no case matches no such case\n"


def test_compare_finds_outputs_that_differ(tmp_path):
    # An "after" side whose reconstruct_mask gives one cell wrong, through a sitecustomize
    # module that the interpreter imports at start; its batch calls are left as they are.
    altered = tmp_path / "altered"
    altered.mkdir()
    (altered / "sitecustomize.py").write_text(
        "import tovik_mask\n"
        "real = tovik_mask.reconstruct_mask\n"
        "def reconstruct_mask(*args, **kwargs):\n"
        "    out = real(*args, **kwargs)\n"
        "    out.flat[-1] = 0.5\n"
        "    return out\n"
        "tovik_mask.reconstruct_mask = reconstruct_mask\n")
    after = tmp_path / "python"
    after.write_text(f'#!/bin/sh\nPYTHONPATH="{altered}" exec "{sys.executable}" "$@"\n')
    after.chmod(0o755)
    done = run(str(BENCHMARKS / "compare.py"), "--before", sys.executable,
               "--after", str(after), "--quick", "--cases", r"^small 64\^2$",
               r"^batch dense 4096\^2 bool$")
    assert done.returncode == 1, done.stdout + done.stderr
    mismatch = [line for line in done.stdout.splitlines() if "MISMATCH" in line]
    assert mismatch == ["!!!!!! MISMATCH: the two sides' outputs differ on: small 64^2"], \
        done.stdout
