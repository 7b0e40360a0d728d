"""The tovik-mask command line with the user's files: nothing existing is replaced without
--force, no output is ever left half-written (a write that fails, a run that is stopped),
and Ctrl-C or SIGTERM ends a run of many files at once. Child processes on temporary
folders; records are packed by the msgpack package."""

from __future__ import annotations

import contextlib
import fcntl
import os
import pty
import re
import resource
import signal
import struct
import subprocess
import sys
import termios
import threading
import time
from collections.abc import Iterator
from pathlib import Path

import msgpack  # type: ignore[import-untyped]
import numpy as np
import pytest
from PIL import Image

from cli_helpers import COMMAND, leftovers, png_levels, tovik_mask
from record_reference import as_floats, reference_record

RING = np.pad(np.array([[0, 90, 90, 0], [90, 255, 255, 90], [0, 90, 90, 0]], np.uint8),
              ((1, 2), (2, 1)))  # 6 x 7


@pytest.fixture
def ring_record(tmp_path: Path) -> Path:
    path = tmp_path / "ring.msgpack"
    path.write_bytes(reference_record(RING))
    return path


# ---------------------------------------------------------------------------------------------
# existing files


@pytest.mark.parametrize(
    "make, args, output",
    [
        (lambda d: (Image.fromarray(RING).save(d / "ring.png"),  # from the user's original
                    (d / "ring.msgpack").write_bytes(msgpack.packb({"data": [[], [[2, 90]]]}))),
         ["encode", "ring.png", "-o", "ring.msgpack"], "ring.msgpack"),
        (lambda d: (d / "ring.png").write_bytes(b"keep me"),
         ["decode", "ring.msgpack", "--width", 7, "--height", 6, "-o", "ring.png"], "ring.png"),
        (lambda d: (d / "ring.npy").write_bytes(b"keep me"),
         ["decode", "ring.msgpack", "--width", 7, "--height", 6, "-o", "ring.npy"], "ring.npy"),
    ],
    ids=["encode onto the record", "decode onto a png", "decode onto an npy"],
)
def test_an_existing_output_is_kept_unless_forced(tmp_path, ring_record, make, args,
                                                   output) -> None:
    make(tmp_path)
    before = (tmp_path / output).read_bytes()
    done = tovik_mask(*args, cwd=tmp_path)
    assert done.returncode == 1
    assert f"{output}: already exists; pass --force to replace it\n" in done.stderr
    assert (tmp_path / output).read_bytes() == before

    os.chmod(tmp_path / output, 0o640)
    done = tovik_mask(*args, "--force", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    assert (tmp_path / output).read_bytes() != before
    assert (tmp_path / output).stat().st_mode & 0o777 == 0o640  # a replaced file keeps them
    assert leftovers(tmp_path) == []


def test_several_files_skip_only_those_whose_output_exists(tmp_path) -> None:
    for name in ("a", "b", "c"):
        (tmp_path / f"{name}.msgpack").write_bytes(reference_record(RING))
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "b.png").write_bytes(b"mine")
    done = tovik_mask("decode", "a.msgpack", "b.msgpack", "c.msgpack", "--width", 7,
                      "--height", 6, "-o", "out", "-j", 2, cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr.splitlines() == [
        f"{Path('out') / 'b.png'}: already exists; pass --force to replace it",
        "tovik-mask: 1 of 3 files failed"]
    assert (tmp_path / "out" / "b.png").read_bytes() == b"mine"
    for name in ("a", "c"):
        np.testing.assert_array_equal(png_levels(tmp_path / "out" / f"{name}.png"), RING)


@pytest.mark.parametrize(
    "links, args, output, source",
    [
        ([], ["encode", "ring.png", "-o", "ring.png"], "ring.png", "ring.png"),
        ([], ["encode", "ring.png", "-o", "sub/../ring.png"], "sub/../ring.png", "ring.png"),
        ([("ring.png", "symlink.png")], ["encode", "ring.png", "-o", "symlink.png"],
         "symlink.png", "ring.png"),
        ([("ring.png", "hard_link.png")], ["encode", "ring.png", "-o", "hard_link.png"],
         "hard_link.png", "ring.png"),
        ([("ring.msgpack", "symlink.npy")], ["decode", "ring.msgpack", "-o", "symlink.npy"],
         "symlink.npy", "ring.msgpack"),
        ([("ring.png", "out/hard_link.msgpack")],
         ["encode", "other.png", "hard_link.png", "-o", "out"], "out/hard_link.msgpack",
         "hard_link.png"),
    ],
    ids=["the same path", "another path", "a symlink", "a hard link", "decode onto a symlink",
         "a folder's output"])
def test_an_output_that_is_an_input_is_refused_even_with_force(tmp_path, ring_record, links,
                                                               args, output, source) -> None:
    Image.fromarray(RING).save(tmp_path / "ring.png")
    Image.fromarray(RING).save(tmp_path / "other.png")
    (tmp_path / "sub").mkdir()
    (tmp_path / "out").mkdir()
    for target, link in links:
        if "symlink" in link:
            os.symlink(target, tmp_path / link)
        else:
            os.link(tmp_path / target, tmp_path / link)
            if "out/" in link:  # the input of the same name, for encode's folder case
                os.link(tmp_path / target, tmp_path / Path(link).with_suffix(".png").name)
    before = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    done = tovik_mask(*args, "--force", cwd=tmp_path)
    assert done.returncode == 2
    assert done.stderr.startswith(f"usage: tovik-mask {args[0]}")
    assert f"the output {output} is the input {source}: an input is never replaced" in done.stderr
    assert {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()} == before


def test_standard_output_into_an_input_is_refused(tmp_path, ring_record) -> None:
    before = ring_record.read_bytes()
    with open(ring_record, "ab") as appended:  # as by: decode ring.msgpack -o - >> ring.msgpack
        done = subprocess.run([*COMMAND, "decode", ring_record.name, "-o", "-", "--format", "npy"],
                              stdout=appended, stderr=subprocess.PIPE, text=True, cwd=tmp_path,
                              timeout=120)
    assert done.returncode == 2
    assert "the output - (standard output) is the input ring.msgpack" in done.stderr
    assert ring_record.read_bytes() == before


@pytest.mark.parametrize("quiet", [False, True])
def test_skip_existing_leaves_existing_outputs_and_counts_them_once(tmp_path, quiet) -> None:
    for name in ("a", "b", "c", "d"):
        (tmp_path / f"{name}.msgpack").write_bytes(reference_record(RING))
    (tmp_path / "out").mkdir()
    for name in ("b", "d"):
        (tmp_path / "out" / f"{name}.png").write_bytes(b"mine")
    done = tovik_mask("decode", "a.msgpack", "b.msgpack", "c.msgpack", "d.msgpack",
                      "--width", 7, "--height", 6, "-o", "out", "-j", 2, "--skip-existing",
                      *(["--quiet"] if quiet else []), cwd=tmp_path)
    assert done.returncode == 0
    assert done.stderr == ("" if quiet else "tovik-mask: skipped 2 files whose output exists\n")
    for name in ("b", "d"):
        assert (tmp_path / "out" / f"{name}.png").read_bytes() == b"mine"
    for name in ("a", "c"):
        np.testing.assert_array_equal(png_levels(tmp_path / "out" / f"{name}.png"), RING)


# ---------------------------------------------------------------------------------------------
# failed writes


def _file_size_limit(limit: int):
    def limit_writes() -> None:
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a write past the limit fails instead
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return limit_writes


@pytest.mark.parametrize("suffix", [".npy", ".png"])
def test_a_write_that_fails_leaves_the_old_file_whole_and_names_the_output(
        tmp_path, suffix) -> None:
    rng = np.random.default_rng(3)
    noise = rng.integers(0, 256, size=(64, 64), dtype=np.uint8)  # no PNG squeezes it to 4 KiB
    (tmp_path / "noise.msgpack").write_bytes(reference_record(noise))
    out = tmp_path / f"noise{suffix}"
    out.write_bytes(b"the user's file")
    done = tovik_mask("decode", "noise.msgpack", "--width", 64, "--height", 64, "-o", out.name,
                      "--force", cwd=tmp_path, preexec_fn=_file_size_limit(4096))
    assert done.returncode == 1
    assert done.stderr.splitlines()[0] == f"{out.name}: File too large"
    assert out.read_bytes() == b"the user's file"
    assert leftovers(tmp_path) == []


def test_an_output_folder_that_cannot_be_written_is_named(tmp_path, ring_record) -> None:
    done = tovik_mask("decode", ring_record.name, "--width", 7, "--height", 6,
                      "-o", "/proc/nope.png", cwd=tmp_path)
    assert done.returncode == 1
    first = done.stderr.splitlines()[0]
    assert first.startswith("/proc/nope.png: ") and "ring.msgpack" not in first


# ---------------------------------------------------------------------------------------------
# stopping a run


SIDE = 1500
STRIPES = [[[(7 * row) % 300, 200], [600 + row % 50, 0], [900, 90]] for row in range(SIDE)]


def stripes() -> np.ndarray:
    mask = np.zeros((SIDE, SIDE), np.uint8)
    for row, ((start, high), (stop, _), (rest, low)) in enumerate(STRIPES):
        mask[row, start:stop] = high
        mask[row, rest:] = low
    return mask


@pytest.fixture(scope="module")
def many_records(tmp_path_factory) -> list[Path]:
    folder = tmp_path_factory.mktemp("many")
    record = msgpack.packb([STRIPES])
    paths = [folder / f"r{index:04d}.msgpack" for index in range(400)]
    for path in paths:
        path.write_bytes(record)
    return paths


def outputs(folder: Path) -> set[str]:
    if not folder.exists():
        return set()
    return {p.name for p in folder.iterdir() if not p.name.startswith(".")}


def processes():
    """Every process's pid, command and the fields of its /proc stat after the command."""
    for entry in Path("/proc").iterdir():
        try:
            stat = (entry / "stat").read_text() if entry.name.isdigit() else ""
        except OSError:  # a process that just ended
            continue
        if stat:
            yield int(entry.name), stat.split(" (")[1].split(")")[0], stat.rsplit(")", 1)[1].split()


def session_members(session: int) -> list[str]:
    """The processes of a session that still run (its zombies aside), as "pid command"."""
    return [f"{pid} {command}" for pid, command, fields in processes()
            if int(fields[3]) == session and fields[0] != "Z"]


def session_ends(session: int) -> list[str]:
    """Waits a little for the session's processes to end; those that did not."""
    deadline = time.monotonic() + 5
    while (members := session_members(session)) and time.monotonic() < deadline:
        time.sleep(0.05)
    return members


@contextlib.contextmanager
def past_four_outputs(command: list[str], cwd: Path,
                      out: Path) -> Iterator[subprocess.Popen[str]]:
    """A run started in a session of its own, handed over once it has written four files;
    killed with its whole session if it is still running when the block is left."""
    child = subprocess.Popen(command, stderr=subprocess.PIPE, text=True, cwd=cwd,
                             start_new_session=True)
    try:
        while len(outputs(out)) < 4:
            assert child.poll() is None, child.stderr.read() if child.stderr else ""
            time.sleep(0.005)
        yield child
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()


ENDINGS = [("SIGINT", False), ("SIGINT", True), ("SIGTERM", False), ("SIGTERM", True),
           ("SIGHUP", False), ("SIGHUP", True)]
ENDING_IDS = ["SIGINT to the command", "Ctrl-C: SIGINT to its process group",
              "SIGTERM to the command", "SIGTERM to its process group", "SIGHUP to the command",
              "a closed terminal: SIGHUP to its process group"]


@pytest.mark.parametrize("jobs", [1, 4])
@pytest.mark.parametrize("ending, to_group", ENDINGS, ids=ENDING_IDS)
def test_a_stopped_run_ends_at_once_and_leaves_only_whole_files(
        tmp_path, many_records, jobs, ending, to_group) -> None:
    status = 128 + getattr(signal, ending)
    out = tmp_path / "out"
    args = ["decode", *many_records, "--width", SIDE, "--height", SIDE, "-o", out, "-j", jobs]
    with past_four_outputs([*COMMAND, *map(str, args)], tmp_path, out) as child:
        at_signal = outputs(out)
        if to_group:  # as a terminal sends them: to every process of the group
            os.killpg(child.pid, getattr(signal, ending))
        else:
            child.send_signal(getattr(signal, ending))
        signalled = time.monotonic()
        _, errors = child.communicate(timeout=30)
        took = time.monotonic() - signalled
    assert child.returncode == status, errors
    assert took < 5, f"took {took:.1f} s to stop"  # not a speed figure: minutes without a stop
    at_exit = outputs(out)
    assert at_signal <= at_exit and len(at_exit - at_signal) <= jobs  # only those under way
    assert leftovers(tmp_path) == []
    # One line, and no warning or traceback of the worker pool's helper processes either.
    assert re.fullmatch(r"tovik-mask: stopped after \d+ of 400 files\n", errors), errors
    assert session_ends(child.pid) == []
    time.sleep(0.5)
    assert outputs(out) == at_exit  # nothing goes on after the command ended
    expected = stripes()
    for name in sorted(at_exit):  # every file there is whole
        np.testing.assert_array_equal(png_levels(out / name), expected)


# The command run as `nohup` runs it (SIGHUP ignored), or as a shell script runs a job in the
# background (SIGINT ignored).
STARTED_IGNORING = """
import signal, sys
signal.signal(getattr(signal, sys.argv.pop(1)), signal.SIG_IGN)
from tovik_mask_tools.cli import main
sys.exit(main(sys.argv[1:]))
"""


@pytest.mark.parametrize("jobs", [1, 4])
@pytest.mark.parametrize("ending", ["SIGHUP", "SIGINT"])
def test_a_signal_ignored_at_the_start_stays_ignored(tmp_path, many_records, jobs,
                                                     ending) -> None:
    out = tmp_path / "out"
    args = ["decode", *many_records, "--width", SIDE, "--height", SIDE, "-o", out, "-j", jobs]
    command = [sys.executable, "-c", STARTED_IGNORING, ending, *map(str, args)]
    with past_four_outputs(command, tmp_path, out) as child:
        os.killpg(child.pid, getattr(signal, ending))
        _, errors = child.communicate(timeout=120)
    assert (child.returncode, errors) == (0, "")
    assert len(outputs(out)) == len(many_records)
    assert leftovers(tmp_path) == []


def test_a_closed_terminal_stops_a_run_with_a_progress_bar_quietly(tmp_path,
                                                                  many_records) -> None:
    out = tmp_path / "out"
    controller, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    args = ["decode", *many_records, "--width", SIDE, "--height", SIDE, "-o", out, "-j", 4]
    child = subprocess.Popen([*COMMAND, *map(str, args)], stdout=subprocess.DEVNULL,
                             stderr=terminal, cwd=tmp_path, start_new_session=True)
    os.close(terminal)
    shown = bytearray()

    def read_terminal() -> None:  # until every process that holds the terminal let it go
        while True:
            try:
                chunk = os.read(controller, 65536)
            except OSError:
                return
            if not chunk:
                return
            shown.extend(chunk)

    reader = threading.Thread(target=read_terminal)
    reader.start()
    try:
        while len(outputs(out)) < 4:
            assert child.poll() is None
            time.sleep(0.005)
        os.killpg(child.pid, signal.SIGHUP)
        status = child.wait(timeout=30)
        reader.join(timeout=30)
    finally:
        if child.poll() is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
        reader.join(timeout=30)
        os.close(controller)
    text = shown.decode(errors="replace")
    assert status == 128 + signal.SIGHUP
    assert "/400" in text  # the bar was there
    assert text.count("tovik-mask: stopped after ") == 1
    for word in ("Traceback", "Error", "Warning", "resource_tracker"):
        assert word not in text, text
    assert session_ends(child.pid) == []
    assert leftovers(tmp_path) == []


def test_a_run_stopped_by_ctrl_c_resumes_with_skip_existing(tmp_path, many_records) -> None:
    records = many_records[:40]
    out = tmp_path / "out"
    args = ["decode", *records, "--width", SIDE, "--height", SIDE, "-o", out, "-j", 2]
    with past_four_outputs([*COMMAND, *map(str, args)], tmp_path, out) as child:
        os.killpg(child.pid, signal.SIGINT)
        child.communicate(timeout=30)
    assert child.returncode == 130
    done_before = {name: (out / name).stat().st_ino for name in outputs(out)}
    assert 4 <= len(done_before) < 40

    done = tovik_mask(*args, "--skip-existing", cwd=tmp_path)
    assert done.returncode == 0
    assert done.stderr == f"tovik-mask: skipped {len(done_before)} files whose output exists\n"
    assert outputs(out) == {f"{record.stem}.png" for record in records}
    assert {name: (out / name).stat().st_ino for name in done_before} == done_before  # untouched
    assert leftovers(tmp_path) == []
    np.testing.assert_array_equal(png_levels(out / sorted(outputs(out))[-1]), stripes())


def test_the_stripes_fixture_is_what_it_says(many_records, tmp_path) -> None:
    done = tovik_mask("decode", many_records[0], "--width", SIDE, "--height", SIDE,
                      "-o", "one.npy", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    np.testing.assert_array_equal(np.load(tmp_path / "one.npy"), as_floats(stripes()))


def children(parent: int) -> list[int]:
    return [pid for pid, _, fields in processes() if int(fields[1]) == parent]


def test_a_worker_that_dies_is_reported_once_and_leaves_nothing_behind(
        tmp_path, many_records) -> None:
    out = tmp_path / "out"
    args = ["decode", *many_records, "--width", SIDE, "--height", SIDE, "-o", out, "-j", 2]
    with past_four_outputs([*COMMAND, *map(str, args)], tmp_path, out) as child:
        # The workers are the fork server's children, the command's grandchildren.
        workers = [worker for server in children(child.pid) for worker in children(server)]
        assert workers
        os.kill(workers[0], signal.SIGKILL)  # as the kernel does when memory runs out
        _, errors = child.communicate(timeout=60)
    assert child.returncode == 1
    lines = errors.splitlines()
    assert lines.count("tovik-mask: a worker process ended abruptly (killed, or out of "
                       "memory?); the files not yet done were not done") == 1
    assert len(lines) <= 2 + 2, errors  # the line above and the count, a file or two between
    assert re.fullmatch(r"tovik-mask: \d+ of 400 files failed", lines[-1])
    assert leftovers(tmp_path) == []
