"""The tovik-mask command line telling plainly what went wrong, and behaving as a Unix tool:
records that do not fit the size, options checked before any work, colour images and
integer arrays, its own large images, the progress bar, info's order and a closed pipe,
--version and the exit statuses, and what it says without its optional packages. Child
processes on temporary folders; records are packed by the msgpack package."""

from __future__ import annotations

import fcntl
import os
import pty
import select
import struct
import subprocess
import sys
import termios
import time
import zlib
from importlib import metadata
from pathlib import Path

import msgpack  # type: ignore[import-untyped]
import numpy as np
import pytest
from PIL import Image

from cli_helpers import COMMAND, leftovers, png_levels, sized_record, tovik_mask

# 3 rows, columns up to 5; the last row empty: it needs a width of 6 and a height of 3.
POINTS = [[[1, 40], [5, 200]], [[0, 9]], []]


@pytest.fixture
def record(tmp_path: Path) -> Path:
    path = tmp_path / "r.msgpack"
    path.write_bytes(msgpack.packb([POINTS]))
    return path


# ---------------------------------------------------------------------------------------------
# records that do not fit


FIT_CASES = [
    (6, 3, None),
    (9, 5, None),
    (5, 3, "the record needs a width of at least 6 (it has columns up to 5) and a height of "
           "at least 3; got 5 x 3"),
    (6, 2, "the record needs a width of at least 6 (it has columns up to 5) and a height of "
           "at least 3; got 6 x 2"),
    (0, 0, "the record needs a width of at least 6 (it has columns up to 5) and a height of "
           "at least 3; got 0 x 0"),
]


@pytest.mark.parametrize("width, height, problem", FIT_CASES)
def test_decode_says_what_size_a_record_needs(tmp_path, record, width, height, problem) -> None:
    done = tovik_mask("decode", record.name, "--width", width, "--height", height,
                      "-o", "r.npy", cwd=tmp_path)
    if problem is None:
        assert (done.returncode, done.stderr) == (0, "")
        assert np.load(tmp_path / "r.npy").shape == (height, width)
    else:
        assert done.returncode == 1
        assert done.stderr == f"r.msgpack: {problem}\ntovik-mask: 1 of 1 files failed\n"
        assert not (tmp_path / "r.npy").exists()


@pytest.mark.parametrize("width, height, problem", FIT_CASES)
def test_info_with_a_size_gives_the_same_verdict(tmp_path, record, width, height,
                                                 problem) -> None:
    done = tovik_mask("info", record.name, "--width", width, "--height", height, cwd=tmp_path)
    if problem is None:
        assert done.returncode == 0
        assert f"a mask of {width}x{height};" in done.stdout
    else:
        assert (done.returncode, done.stdout) == (1, "")
        assert done.stderr.startswith(f"r.msgpack: {problem}\n")


@pytest.mark.parametrize(
    "rows, width, height, problem",
    [
        ([[], [], []], 0, 1, None),  # no cells at all: empty rows past the height are fine
        ([[], [], []], 4, 3, None),
        ([[], [], []], 4, 2, "the record needs a height of at least 3 (it lists 3 rows) or a "
                             "width of 0; got 4 x 2"),
        ([[[0, 1]]], 0, 5, "the record needs a width of at least 1 (it has columns up to 0) "
                           "and a height of at least 1; got 0 x 5"),
    ],
)
def test_records_without_points_and_sizes_of_zero(tmp_path, rows, width, height,
                                                  problem) -> None:
    (tmp_path / "e.msgpack").write_bytes(msgpack.packb({"data": rows}))
    done = tovik_mask("decode", "e.msgpack", "--width", width, "--height", height,
                      "-o", "e.npy", cwd=tmp_path)
    if problem is None:
        assert (done.returncode, done.stderr) == (0, "")
    else:
        assert done.stderr.splitlines()[0] == f"e.msgpack: {problem}"


def test_a_mask_too_large_for_memory_is_refused_before_the_module_runs(tmp_path, record) -> None:
    done = tovik_mask("decode", record.name, "--width", 2**40, "--height", 2**40,
                      "-o", "r.npy", cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr.startswith("tovik-mask: a 1099511627776 x 1099511627776 mask would "
                                  "need 4294967296.0 PiB of memory, more than the ")
    assert "internal" not in done.stderr.lower()


# ---------------------------------------------------------------------------------------------
# records that do not decode

# A sized record, {"width": 5, "height": 3, "data": [[[1, 300]]]}: the key height starts at
# byte 8, and the value 300 (a uint 16, CD 01 2C) at byte 25.
SIZED = bytes.fromhex("83a5776964746805a668656967687403a46461746191919201cd012c")


@pytest.mark.parametrize("command", [["decode", "-o", "t.npy"], ["info"]])
@pytest.mark.parametrize("cut, offset", [(27, 25), (25, 25), (10, 8)],
                         ids=["inside a value", "where a value is due", "inside a key"])
def test_a_truncated_record_is_told_with_where_and_why(tmp_path, command, cut, offset) -> None:
    assert msgpack.unpackb(SIZED) == {"width": 5, "height": 3, "data": [[[1, 300]]]}
    (tmp_path / "t.msgpack").write_bytes(SIZED[:cut])
    done = tovik_mask(command[0], "t.msgpack", *command[1:], cwd=tmp_path)
    assert done.returncode == 1
    first = done.stderr.splitlines()[0]
    assert first.startswith(f"t.msgpack: at byte {offset}, the record ends early"), first
    assert "Failed to deserialize" not in done.stderr


# ---------------------------------------------------------------------------------------------
# options


@pytest.mark.parametrize(
    "args, says",
    [
        (["--width", 2**64, "--height", 3, "-o", "r.png"], "argument --width: must lie in 0 to"),
        (["--width", "6.5", "--height", 3, "-o", "r.png"], "argument --width: not a whole number"),
        (["--width", 6, "--height", -1, "-o", "r.png"], "argument --height: must lie in 0 to"),
        (["--width", 6, "--height", 3, "--scale", "nan", "-o", "r.png"],
         "argument --scale: must be a positive number, not nan: a NaN, zero or negative factor"),
        *[(["--width", 6, "--height", 3, "--scale", factor, "-o", "r.png"],
           f"argument --scale: {says}")
          for factor, says in [("0", "must be a positive"), ("-2", "must be a positive"),
                               ("inf", "must be a finite"), ("1e39", "must be a finite"),
                               ("1e-50", "is too small")]],
        (["--width", 6, "--height", 3, "--format", "npy", "-o", "r.png"],
         "--format npy contradicts the output's suffix .png"),
        (["--width", 6, "--height", 3, "-o", "r.tiff"], "OUT is a .png or .npy file, or a folder"),
        (["--width", 6, "--height", 3, "--scale", "0.01", "-o", "r.png"],
         "the mask would be 0 x 0, and a PNG cannot be empty"),
        (["--width", 6, "--height", 3, "-j", "0", "-o", "r.png"],
         "argument -j/--jobs: must be at least 1"),
    ],
)
def test_decode_options_are_checked_before_any_work(tmp_path, record, args, says) -> None:
    done = tovik_mask("decode", record.name, *args, cwd=tmp_path)
    assert done.returncode == 2
    assert done.stderr.startswith("usage: tovik-mask decode")
    assert says in done.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["r.msgpack"]


@pytest.mark.parametrize(
    "inputs, out, written",
    [
        (["r.msgpack"], "new/deeper/", ["new/deeper/r.png"]),
        (["r.msgpack"], "made/r.npy", ["made/r.npy"]),
        (["r.msgpack", "s.msgpack"], "masks", ["masks/r.png", "masks/s.png"]),
    ],
    ids=["one into a folder", "one into a new folder", "several into a new folder"],
)
def test_output_folders_are_made(tmp_path, record, inputs, out, written) -> None:
    (tmp_path / "s.msgpack").write_bytes(record.read_bytes())
    done = tovik_mask("decode", *inputs, "--width", 6, "--height", 3, "-o", out, cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    assert sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*.[pn][np][gy]")) == written


def test_several_files_into_a_file_is_a_usage_error(tmp_path, record) -> None:
    (tmp_path / "taken").write_text("")
    done = tovik_mask("encode", "a.png", "b.png", "-o", "taken", cwd=tmp_path)
    assert done.returncode == 2
    assert done.stderr.startswith("usage: tovik-mask encode")
    assert "-o/--output: taken is a file, and the outputs go into a folder" in done.stderr


# ---------------------------------------------------------------------------------------------
# what encode takes

LEVELS = np.array([[0, 3, 3, 250], [255, 255, 0, 0], [0, 0, 0, 7]], np.uint8)


@pytest.mark.parametrize("dtype", [np.int64, np.int16, np.uint16, ">i4", np.uint8])
def test_encode_takes_integer_arrays_of_levels(tmp_path, dtype) -> None:
    np.save(tmp_path / "m.npy", LEVELS.astype(dtype))
    done = tovik_mask("encode", "m.npy", "-o", "m.msgpack", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    assert (tmp_path / "m.msgpack").read_bytes() == sized_record(LEVELS)


def test_encode_takes_booleans_as_0_and_255(tmp_path) -> None:
    np.save(tmp_path / "b.npy", LEVELS > 100)
    done = tovik_mask("encode", "b.npy", "-o", "b.msgpack", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    expected = np.where(LEVELS > 100, 255, 0).astype(np.uint8)
    assert (tmp_path / "b.msgpack").read_bytes() == sized_record(expected)


@pytest.mark.parametrize(
    "array, says",
    [
        (np.array([[0, 5, 7], [9, 256, -1]], np.int32), "the value at row 1, column 1 is 256"),
        (np.array([[0, 5], [-3, 1]], np.int8), "the value at row 1, column 0 is -3"),
        (np.zeros((2, 2, 2), np.uint8), "a mask is a 2-D array, and this one has shape (2, 2, 2)"),
        (np.zeros((2, 2), np.complex64), "a mask holds integers of 0 to 255, booleans, or "
                                         "float32 or float64 values in [0, 1], not dtype "
                                         "complex64"),
    ],
)
def test_encode_refuses_other_arrays_naming_the_first_bad_value(tmp_path, array, says) -> None:
    np.save(tmp_path / "m.npy", array)
    done = tovik_mask("encode", "m.npy", "-o", "m.msgpack", cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr.startswith(f"m.npy: {says}")
    assert not (tmp_path / "m.msgpack").exists()


def colour_image() -> Image.Image:
    rgba = np.stack([LEVELS, 255 - LEVELS, LEVELS // 2, np.full_like(LEVELS, 128)], axis=-1)
    return Image.fromarray(rgba, "RGBA")


@pytest.mark.parametrize("mode, shown", [("RGB", "RGB"), ("RGBA", "RGBA"),
                                         ("P", "P (a colour palette)"),
                                         ("LA", "LA (gray with alpha)")])
def test_encode_refuses_colour_images_and_says_how_to_make_them_gray(tmp_path, mode,
                                                                     shown) -> None:
    colour_image().convert(mode).save(tmp_path / "c.png")
    done = tovik_mask("encode", "c.png", "-o", "c.msgpack", cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr.startswith(f"c.png: a mask is 8-bit gray, and this image is {shown}; "
                                  "save it as 8-bit grayscale, or pass --gray-from luma")
    assert not (tmp_path / "c.msgpack").exists()


@pytest.mark.parametrize(
    "gray_from, expected",
    [
        ("luma", lambda image: np.asarray(image.convert("L"))),
        ("red", lambda image: LEVELS),
        ("green", lambda image: 255 - LEVELS),
        ("alpha", lambda image: np.full_like(LEVELS, 128)),
    ],
)
def test_encode_makes_colour_gray_only_as_asked(tmp_path, gray_from, expected) -> None:
    image = colour_image()
    image.save(tmp_path / "c.png")
    done = tovik_mask("encode", "c.png", "-o", "c.msgpack", "--gray-from", gray_from,
                      cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    assert (tmp_path / "c.msgpack").read_bytes() == sized_record(expected(image))


def test_encode_takes_no_alpha_from_an_image_without_one(tmp_path) -> None:
    colour_image().convert("RGB").save(tmp_path / "c.png")
    done = tovik_mask("encode", "c.png", "-o", "c.msgpack", "--gray-from", "alpha",
                      cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr.startswith("c.png: --gray-from alpha: this image (RGB) has no alpha "
                                  "channel\n")


@pytest.mark.parametrize("make", [lambda: Image.fromarray(LEVELS > 100).convert("1"),
                                  lambda: Image.fromarray(LEVELS).convert("P")],
                         ids=["bilevel", "gray palette"])
def test_encode_takes_gray_images_in_other_modes_as_they_are(tmp_path, make) -> None:
    image = make()
    image.save(tmp_path / "g.png")
    done = tovik_mask("encode", "g.png", "-o", "g.msgpack", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    assert (tmp_path / "g.msgpack").read_bytes() == sized_record(np.asarray(image.convert("L")))


def test_encode_reads_back_a_large_image_that_decode_writes(tmp_path) -> None:
    # 182 million pixels: past the limit Pillow sets against decompression bombs.
    width, height = 14000, 13000
    rows = [[] for _ in range(height - 1)] + [[[13990, 7]]]
    (tmp_path / "big.msgpack").write_bytes(msgpack.packb([rows]))
    done = tovik_mask("decode", "big.msgpack", "--width", width, "--height", height,
                      "-o", "big.png", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    done = tovik_mask("encode", "big.png", "-o", "back.msgpack", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    assert (tmp_path / "back.msgpack").read_bytes() == msgpack.packb(
        {"width": width, "height": height, "data": rows})


def png_header_only(width: int, height: int) -> bytes:
    """A PNG that claims a size in its header and holds one empty compressed block."""
    def chunk(kind: bytes, data: bytes) -> bytes:
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data)))
    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(b"")) + chunk(b"IEND", b""))


def test_an_image_too_large_for_memory_is_refused_saying_so(tmp_path) -> None:
    (tmp_path / "huge.png").write_bytes(png_header_only(2_000_000, 2_000_000))
    done = tovik_mask("encode", "huge.png", "-o", "huge.msgpack", cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr.startswith("huge.png: reading this 2000000 x 2000000 image would need "
                                  "7.3 TiB of memory, more than the ")


# ---------------------------------------------------------------------------------------------
# the progress bar


def run_on_a_terminal(argv: list[object], cwd: Path) -> tuple[int, str]:
    """Runs ``argv`` with standard error on a pseudo-terminal; its status and what the
    terminal showed."""
    controller, terminal = pty.openpty()
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))  # 100 wide
    child = subprocess.Popen(list(map(str, argv)), stdout=subprocess.DEVNULL, stderr=terminal,
                             cwd=cwd)
    os.close(terminal)
    shown = b""
    while True:
        try:
            chunk = os.read(controller, 65536)
        except OSError:  # the child's end closed
            break
        if not chunk:
            break
        shown += chunk
    os.close(controller)
    return child.wait(timeout=60), shown.decode(errors="replace")


@pytest.fixture
def records_and_a_bad_one(tmp_path, record) -> list[str]:
    names = []
    for index in range(12):
        names.append(f"r{index}.msgpack")
        (tmp_path / names[-1]).write_bytes(record.read_bytes())
    (tmp_path / "bad.msgpack").write_bytes(b"\xc1")
    return [*names[:6], "bad.msgpack", *names[6:]]


def test_the_progress_bar_shows_on_a_terminal_and_errors_keep_their_own_line(
        tmp_path, records_and_a_bad_one) -> None:
    status, shown = run_on_a_terminal(
        [*COMMAND, "decode", *records_and_a_bad_one, "--width", 6, "--height", 3, "-o", "out",
         "-j", 2],
        tmp_path)
    assert status == 1
    assert "13/13" in shown
    error = "bad.msgpack: at byte 0,"
    before, after = shown.split(error)
    assert before.endswith("\r") or before.endswith("\n")  # the bar was cleared first
    assert after.split("\n", 1)[0].endswith("\r")


@pytest.mark.parametrize("on_terminal", [True, False])
def test_no_progress_bar_when_quiet_or_not_on_a_terminal(
        tmp_path, records_and_a_bad_one, on_terminal) -> None:
    args = ["decode", *records_and_a_bad_one, "--width", 6, "--height", 3, "-o", "out", "-j", 2]
    if on_terminal:
        status, shown = run_on_a_terminal([*COMMAND, *args, "--quiet"], tmp_path)
        lines = shown.splitlines()
    else:
        done = tovik_mask(*args, cwd=tmp_path)
        status, lines = done.returncode, done.stderr.splitlines()
    assert status == 1
    assert lines == ["bad.msgpack: at byte 0, the record "
                     "begins with 0xc1, a byte MessagePack never uses",
                     "tovik-mask: 1 of 13 files failed"]


# ---------------------------------------------------------------------------------------------
# info as output arrives, and a closed pipe


def test_info_prints_each_line_as_soon_as_it_is_done_in_input_order(tmp_path, record) -> None:
    for name in ("a", "b", "c"):
        (tmp_path / f"{name}.msgpack").write_bytes(record.read_bytes())
    os.mkfifo(tmp_path / "slow.msgpack")  # read only when this test writes to it
    child = subprocess.Popen([*COMMAND, "info", "a.msgpack", "b.msgpack", "slow.msgpack",
                              "c.msgpack", "-j", "1"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, cwd=tmp_path)
    try:
        assert child.stdout is not None
        early = b""
        while early.count(b"\n") < 2:
            ready, _, _ = select.select([child.stdout], [], [], 30)
            assert ready, "no line before the slow file was done"
            early += os.read(child.stdout.fileno(), 65536)
        assert [line.split(b":")[0] for line in early.splitlines()] == [b"a.msgpack",
                                                                        b"b.msgpack"]
        with open(tmp_path / "slow.msgpack", "wb") as fifo:
            fifo.write(record.read_bytes())
        rest, errors = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert (child.returncode, errors) == (0, b"")
    assert [line.split(b":")[0] for line in rest.splitlines()] == [b"slow.msgpack", b"c.msgpack"]


def test_info_keeps_input_order_across_workers(tmp_path, record) -> None:
    names = [f"r{index:03d}.msgpack" for index in range(60)]
    for name in names:
        (tmp_path / name).write_bytes(record.read_bytes())
    done = tovik_mask("info", *names, "-j", 4, cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    assert [line.split(":")[0] for line in done.stdout.splitlines()] == names


def test_info_tells_failures_in_input_order_among_its_lines(tmp_path, record) -> None:
    """The first record is slow (a FIFO that this test fills late), so that the failures
    after it are known long before its line is."""
    os.mkfifo(tmp_path / "slow.msgpack")
    (tmp_path / "bad.msgpack").write_bytes(b"\xc1")
    (tmp_path / "good.msgpack").write_bytes(record.read_bytes())
    (tmp_path / "no_data.msgpack").write_bytes(b"\x80")
    names = ["slow.msgpack", "bad.msgpack", "good.msgpack", "missing.msgpack",
             "no_data.msgpack"]
    child = subprocess.Popen([*COMMAND, "info", *names, "-j", "3"], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True, cwd=tmp_path)  # as 2>&1
    try:
        deadline = time.monotonic() + 60
        while True:  # a writer can open the FIFO once a worker opened it to read
            try:
                fifo = os.open(tmp_path / "slow.msgpack", os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError:
                assert child.poll() is None and time.monotonic() < deadline
                time.sleep(0.01)
        time.sleep(1.0)  # the other workers meanwhile finish the files after it
        os.write(fifo, record.read_bytes())
        os.close(fifo)
        shown, _ = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 1
    lines = shown.splitlines()
    assert [line.split(": ")[0] for line in lines[:-1]] == names, shown
    assert lines[1] == "bad.msgpack: at byte 0, the record begins with 0xc1, a byte " \
                       "MessagePack never uses"
    assert lines[-1] == "tovik-mask: 3 of 5 files failed"


def test_info_into_a_pipe_that_closes_ends_quietly(tmp_path, record) -> None:
    for index in range(2000):  # far more lines than a pipe holds
        (tmp_path / f"n{index:04d}.msgpack").write_bytes(record.read_bytes())
    command = " ".join(COMMAND)
    done = subprocess.run(
        ["bash", "-c",
         f'{command} info n*.msgpack -j 2 | head -2; echo "status ${{PIPESTATUS[0]}}"'],
        capture_output=True, text=True, cwd=tmp_path, timeout=120)
    lines = done.stdout.splitlines()
    assert [line.split(":")[0] for line in lines[:2]] == ["n0000.msgpack", "n0001.msgpack"]
    assert lines[2] == "status 141"  # as a tool that SIGPIPE ended
    assert done.stderr == ""


# ---------------------------------------------------------------------------------------------
# version, help, exit statuses


def test_version_is_the_package_version(tmp_path) -> None:
    done = tovik_mask("--version", cwd=tmp_path)
    assert (done.returncode, done.stdout) == (0, f"tovik-mask {metadata.version('tovik-mask')}\n")


@pytest.mark.parametrize("command", [[], ["decode"], ["encode"], ["info"]])
def test_help_lists_the_exit_statuses(tmp_path, command) -> None:
    done = tovik_mask(*command, "--help", cwd=tmp_path)
    assert done.returncode == 0
    assert "exit status:" in done.stdout
    for status in ("0 ", "1 ", "2 ", "130 "):
        assert f"\n  {status}" in done.stdout


# ---------------------------------------------------------------------------------------------
# without the optional packages

WITHOUT_EXTRAS = ("import sys; sys.modules['PIL'] = sys.modules['tqdm'] = None; "
                  "from tovik_mask_tools.cli import main; sys.exit(main())")


def without_extras(*args: object, cwd: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-c", WITHOUT_EXTRAS, *map(str, args)],
                          capture_output=True, text=True, cwd=cwd, timeout=120)


@pytest.mark.parametrize(
    "args",
    [["decode", "r.msgpack", "--width", 6, "--height", 3, "-o", "r.png"],
     ["encode", "m.npy", "n.png", "-o", "records"]],
    ids=["writing a png", "reading a png"])
def test_images_without_pillow_say_in_one_line_what_to_install(tmp_path, record, args) -> None:
    done = without_extras(*args, cwd=tmp_path)
    assert done.returncode == 1
    assert len(done.stderr.splitlines()) == 1
    assert done.stderr.startswith("tovik-mask: ")
    assert done.stderr.endswith("needs Pillow, which is not installed: "
                                "pip install 'tovik-mask[cli]'\n")


def test_arrays_need_numpy_alone(tmp_path, record) -> None:
    done = without_extras("decode", "r.msgpack", "--width", 6, "--height", 3, "-o", "r.npy",
                          cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    done = without_extras("encode", "r.npy", "-o", "back.msgpack", "--force", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    assert (tmp_path / "back.msgpack").read_bytes() == msgpack.packb(
        {"width": 6, "height": 3, "data": POINTS[:2]})
    assert leftovers(tmp_path) == []


def test_without_tqdm_a_terminal_is_told_once_and_the_work_is_done(tmp_path, record) -> None:
    names = [f"r{index}.msgpack" for index in range(3)]
    for name in names:
        (tmp_path / name).write_bytes(record.read_bytes())
    status, shown = run_on_a_terminal(
        [sys.executable, "-c", WITHOUT_EXTRAS, "decode", *names, "--width", 6, "--height", 3,
         "-o", "out", "--format", "npy"], tmp_path)
    assert status == 0
    assert shown.splitlines() == [
        "tovik-mask: no progress bar without tqdm: pip install 'tovik-mask[cli]' "
        "(or pass --quiet)"]
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["r0.npy", "r1.npy", "r2.npy"]


def test_file_names_that_are_not_text_are_written_back_as_given(tmp_path, record) -> None:
    name = b"m\xff.msgpack"
    os.rename(record, os.path.join(os.fsencode(tmp_path), name))
    (tmp_path / "bad.msgpack").write_bytes(b"\xc1")
    strict = {**os.environ, "PYTHONIOENCODING": "utf-8"}  # strict, as under en_US.UTF-8
    done = subprocess.run([*map(os.fsencode, COMMAND), b"info", name, b"bad.msgpack"],
                          capture_output=True, cwd=tmp_path, timeout=120, env=strict)
    assert done.returncode == 1
    assert done.stdout.startswith(name + b": 3 rows, 3 change points")
    assert done.stderr.startswith(b"bad.msgpack: at byte 0,")


# ---------------------------------------------------------------------------------------------
# worker processes

NO_PROCESSES = """
import os, sys, _posixsubprocess

def refused(*args, **kwargs):
    raise AssertionError("a process was started")

os.fork = os.posix_spawn = _posixsubprocess.fork_exec = refused
from tovik_mask_tools.cli import main
sys.exit(main())
"""


@pytest.mark.parametrize(
    "args",
    [["info", "a.msgpack", "b.msgpack", "c.msgpack", "-j", 1],
     ["info", "a.msgpack"],
     ["decode", "a.msgpack", "-o", "a.npy"],
     ["decode", "a.msgpack", "b.msgpack", "-o", "out", "-j", 1],
     ["encode", "m.npy", "-o", "back.msgpack"]],
    ids=["info, one job", "info, one file", "decode, one file", "decode, one job",
         "encode, one file"])
def test_one_job_or_one_file_starts_no_process(tmp_path, record, args) -> None:
    for name in ("a", "b", "c"):
        (tmp_path / f"{name}.msgpack").write_bytes(msgpack.packb(
            {"width": 6, "height": 3, "data": POINTS}))
    np.save(tmp_path / "m.npy", np.zeros((2, 3), np.uint8))
    done = subprocess.run([sys.executable, "-c", NO_PROCESSES, *map(str, args)],
                          capture_output=True, text=True, cwd=tmp_path, timeout=120)
    assert (done.returncode, done.stderr) == (0, "")
