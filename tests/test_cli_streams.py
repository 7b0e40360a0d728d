"""The command line with standard streams and folders: ``-`` as an input is standard input,
``-o -`` standard output (one output only, never a terminal), and a folder as an input is its
files of the right kind, sorted by name, not recursive. Child processes on temporary folders;
records are packed by the msgpack package."""

from __future__ import annotations

import io
import os
import pty
import subprocess
from pathlib import Path

import msgpack  # type: ignore[import-untyped]
import numpy as np
import pytest
from PIL import Image

from cli_helpers import COMMAND, sized_record, tovik_mask
from record_reference import as_floats

MASK = np.array([[0, 0, 80, 80, 0], [255, 0, 0, 0, 0], [0, 0, 0, 0, 0]], np.uint8)


def run_binary(*args: object, cwd: Path, given: bytes = b"") -> subprocess.CompletedProcess[bytes]:
    return subprocess.run([*COMMAND, *map(str, args)], input=given, capture_output=True,
                          cwd=cwd, timeout=120)


def png_bytes(mask: np.ndarray) -> bytes:
    buffer = io.BytesIO()
    Image.fromarray(mask).save(buffer, format="PNG")
    return buffer.getvalue()


def npy_bytes(array: np.ndarray) -> bytes:
    buffer = io.BytesIO()
    np.save(buffer, array)
    return buffer.getvalue()


# ---------------------------------------------------------------------------------------------
# standard input and output


def test_info_reads_a_record_from_standard_input(tmp_path) -> None:
    record = sized_record(MASK)
    done = run_binary("info", "-", cwd=tmp_path, given=record)
    assert (done.returncode, done.stderr) == (0, b"")
    assert done.stdout == (f"-: 2 rows, 4 change points, a mask of 5x3; {len(record)} record "
                           f"bytes for 15 raw bytes, ratio {len(record) / 15:.4f}\n").encode()
    assert list(tmp_path.iterdir()) == []  # no file named "-"


@pytest.mark.parametrize("options, read", [
    ([], lambda data: np.asarray(Image.open(io.BytesIO(data)))),
    (["--format", "png"], lambda data: np.asarray(Image.open(io.BytesIO(data)))),
    (["--format", "npy"], lambda data: np.load(io.BytesIO(data))),
], ids=["png by default", "png", "npy"])
def test_decode_from_standard_input_to_standard_output(tmp_path, options, read) -> None:
    done = run_binary("decode", "-", "-o", "-", *options, cwd=tmp_path, given=sized_record(MASK))
    assert (done.returncode, done.stderr) == (0, b"")
    expected = as_floats(MASK) if "npy" in options else MASK
    np.testing.assert_array_equal(read(done.stdout), expected)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("given", [png_bytes(MASK), npy_bytes(MASK), npy_bytes(MASK > 0)],
                         ids=["png", "npy", "npy of booleans"])
def test_encode_tells_png_from_npy_on_standard_input_by_the_first_bytes(tmp_path,
                                                                        given) -> None:
    done = run_binary("encode", "-", "-o", "-", cwd=tmp_path, given=given)
    assert (done.returncode, done.stderr) == (0, b"")
    expected = np.where(MASK > 0, 255, 0).astype(np.uint8) if b"|b1" in given[:128] else MASK
    assert done.stdout == sized_record(expected)


def test_a_file_goes_to_standard_output_and_a_bad_one_says_so(tmp_path) -> None:
    (tmp_path / "r.msgpack").write_bytes(sized_record(MASK))
    done = run_binary("decode", "r.msgpack", "-o", "-", "--format", "npy", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, b"")
    np.testing.assert_array_equal(np.load(io.BytesIO(done.stdout)), as_floats(MASK))
    done = run_binary("decode", "-", "-o", "-", cwd=tmp_path, given=b"\x80")
    assert (done.returncode, done.stdout) == (1, b"")
    assert done.stderr.startswith(b"-: at byte 0, ")
    done = run_binary("encode", "-", "-o", "-", cwd=tmp_path, given=b"\x80")
    assert (done.returncode, done.stdout) == (1, b"")
    assert done.stderr.startswith(b"-: cannot identify image file: neither a .npy array nor ")


@pytest.mark.parametrize(
    "args, says",
    [
        (["decode", "a.msgpack", "b.msgpack", "-o", "-"],
         "-o -: standard output takes exactly one output, and 2 inputs give 2"),
        (["decode", "records", "-o", "-"],
         "-o -: standard output takes exactly one output, and a folder as input gives a "
         "folder of outputs"),
        (["encode", "-", "a.png", "-o", "out"],
         "-: standard input has no name for its output in a folder"),
        (["decode", "-", "-o", "out/"], "-: standard input has no name for its output"),
        (["info", "-", "a.msgpack", "-"], "-: standard input can be read only once"),
    ],
    ids=["several to standard output", "a folder to standard output",
         "standard input among several", "standard input into a folder", "read twice"])
def test_standard_streams_where_they_cannot_serve_are_usage_errors(tmp_path, args,
                                                                  says) -> None:
    (tmp_path / "records").mkdir()
    (tmp_path / "records" / "r.msgpack").write_bytes(sized_record(MASK))
    done = run_binary(*args, cwd=tmp_path, given=sized_record(MASK))
    assert done.returncode == 2
    assert says in done.stderr.decode()
    assert done.stdout == b""
    assert sorted(p.name for p in tmp_path.iterdir()) == ["records"]


def test_binary_output_to_a_terminal_is_refused(tmp_path) -> None:
    (tmp_path / "r.msgpack").write_bytes(sized_record(MASK))
    controller, terminal = pty.openpty()
    try:
        done = subprocess.run([*COMMAND, "decode", "r.msgpack", "-o", "-"], stdout=terminal,
                              stderr=subprocess.PIPE, text=True, cwd=tmp_path, timeout=120)
        os.set_blocking(controller, False)
        try:
            shown = os.read(controller, 65536)
        except BlockingIOError:
            shown = b""
    finally:
        os.close(terminal)
        os.close(controller)
    assert done.returncode == 2
    assert "-o -: standard output is a terminal, and the output is binary" in done.stderr
    assert shown == b""


# ---------------------------------------------------------------------------------------------
# folders


@pytest.fixture
def mixed_folder(tmp_path: Path) -> Path:
    """A folder of records among files and folders that are not taken from it."""
    folder = tmp_path / "in"
    folder.mkdir()
    for name in ("b.msgpack", "a.msgpack", "C.MSGPACK", ".hidden.msgpack"):
        (folder / name).write_bytes(sized_record(MASK))
    (folder / "notes.txt").write_text("not a record")
    (folder / "sub").mkdir()
    (folder / "sub" / "deeper.msgpack").write_bytes(sized_record(MASK))
    (folder / "looks.msgpack").mkdir()
    return folder


def test_decode_takes_the_records_of_a_folder_and_no_others(tmp_path, mixed_folder) -> None:
    done = tovik_mask("decode", "in", "-o", "out", "--format", "npy", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["C.npy", "a.npy", "b.npy"]
    for name in ("C", "a", "b"):
        np.testing.assert_array_equal(np.load(tmp_path / "out" / f"{name}.npy"), as_floats(MASK))


def test_info_lists_a_folder_sorted_by_name_among_the_other_inputs(tmp_path,
                                                                   mixed_folder) -> None:
    (tmp_path / "z.msgpack").write_bytes(sized_record(MASK))
    done = subprocess.run([*COMMAND, "info", "z.msgpack", "in", "-", "-j", "3"],
                          input=sized_record(MASK), capture_output=True, cwd=tmp_path,
                          timeout=120)
    assert (done.returncode, done.stderr) == (0, b"")
    names = [line.split(b": ")[0].decode() for line in done.stdout.splitlines()]
    assert names == ["z.msgpack", *(os.path.join("in", name)
                                    for name in ("C.MSGPACK", "a.msgpack", "b.msgpack")), "-"]


def test_a_folder_of_one_record_still_gives_a_folder(tmp_path) -> None:
    (tmp_path / "in").mkdir()
    (tmp_path / "in" / "only.msgpack").write_bytes(sized_record(MASK))
    done = tovik_mask("decode", "in", "-o", "out", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    assert [p.name for p in (tmp_path / "out").iterdir()] == ["only.png"]


def test_encode_takes_the_images_and_arrays_of_a_folder(tmp_path) -> None:
    folder = tmp_path / "in"
    folder.mkdir()
    Image.fromarray(MASK).save(folder / "picture.png")
    np.save(folder / "array.npy", MASK)
    (folder / "record.msgpack").write_bytes(sized_record(MASK))
    (folder / "readme.txt").write_text("not a mask")
    done = tovik_mask("encode", "in", "-o", "out", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    written = {p.name: p.read_bytes() for p in (tmp_path / "out").iterdir()}
    assert written == {"picture.msgpack": sized_record(MASK), "array.msgpack": sized_record(MASK)}


@pytest.mark.parametrize(
    "command, kinds",
    [(["decode", "-o", "out"], "*.msgpack"), (["info"], "*.msgpack"),
     (["encode", "-o", "out"], "image or .npy")])
def test_a_folder_without_files_to_take_is_a_usage_error(tmp_path, command, kinds) -> None:
    (tmp_path / "in").mkdir()
    (tmp_path / "in" / "notes.txt").write_text("")
    (tmp_path / "in" / "sub").mkdir()
    (tmp_path / "in" / "sub" / "r.msgpack").write_bytes(msgpack.packb([[]]))
    done = tovik_mask(command[0], "in", *command[1:], cwd=tmp_path)
    assert done.returncode == 2
    assert f"in: the folder holds no {kinds} files" in done.stderr
    assert not (tmp_path / "out").exists()
