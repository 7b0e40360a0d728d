"""The tovik-mask command line, run in a child process on files in a temporary folder:
each subcommand's output, several files at once with a bad one among them, and the exit
status. Records are built with the msgpack package (record_reference), never by the
encoder under test."""

from __future__ import annotations

import subprocess
import sys
from pathlib import Path

import msgpack  # type: ignore[import-untyped]
import numpy as np
import pytest
from PIL import Image

from cli_helpers import png_levels, sized_record, tovik_mask
from record_reference import as_floats, reference_record
from tovik_mask import reconstruct_mask

MASKS = {
    "ring": np.pad(np.array([[0, 90, 90, 0], [90, 255, 255, 90], [0, 90, 90, 0]], np.uint8),
                   ((1, 2), (2, 1))),
    "bar": np.array([[0] * 9, [10, 10, 200, 200, 200, 0, 0, 7, 7]], np.uint8),
    "blank": np.zeros((3, 5), np.uint8),
}
SIZE = (9, 6)  # width, height: every mask above fits


def padded(mask: np.ndarray, width: int = SIZE[0], height: int = SIZE[1]) -> np.ndarray:
    return np.pad(mask, ((0, height - mask.shape[0]), (0, width - mask.shape[1])))


@pytest.fixture
def records(tmp_path: Path) -> dict[str, Path]:
    paths = {}
    for name, mask in MASKS.items():
        paths[name] = tmp_path / f"{name}.msgpack"
        paths[name].write_bytes(reference_record(mask))
    return paths


# ---------------------------------------------------------------------------------------------
# decode


@pytest.mark.parametrize("suffix", [".png", ".npy"])
def test_decode_one_record(records, tmp_path, suffix) -> None:
    out = tmp_path / f"ring{suffix}"
    done = tovik_mask("decode", records["ring"], "--width", 9, "--height", 6, "-o", out,
                      cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    if suffix == ".png":
        np.testing.assert_array_equal(png_levels(out), padded(MASKS["ring"]))
    else:
        decoded = np.load(out)
        assert decoded.dtype == np.float32
        assert np.array_equal(decoded.view(np.uint32), as_floats(padded(MASKS["ring"])).view(np.uint32))


def test_decode_with_a_scale(records, tmp_path) -> None:
    out = tmp_path / "bar.npy"
    done = tovik_mask("decode", records["bar"], "--width", 9, "--height", 6, "--scale", 1.5,
                      "-o", out, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    expected = reconstruct_mask(records["bar"].read_bytes(), 9, 6, (1.5,))
    np.testing.assert_array_equal(np.load(out), expected)


@pytest.mark.parametrize("form", ["png", "npy"])
def test_decode_many_goes_on_past_bad_files_and_fails_at_the_end(records, tmp_path, form) -> None:
    (tmp_path / "garbage.msgpack").write_bytes(b"\x92\x90\xc0")
    (tmp_path / "too_wide.msgpack").write_bytes(msgpack.packb([[[[9, 1]]]]))
    sources = [records["ring"], tmp_path / "garbage.msgpack", records["bar"],
               tmp_path / "missing.msgpack", tmp_path / "too_wide.msgpack", records["blank"]]
    out = tmp_path / "decoded"
    done = tovik_mask("decode", *sources, "--width", 9, "--height", 6, "-o", out,
                      "--format", form, "-j", 2, cwd=tmp_path)
    assert done.returncode == 1
    errors = done.stderr
    assert (f"{tmp_path / 'garbage.msgpack'}: at byte 0, "
            "the record is an array of 2 elements, not of 1\n") in errors
    assert f"{tmp_path / 'missing.msgpack'}: No such file or directory\n" in errors
    assert (f"{tmp_path / 'too_wide.msgpack'}: the record needs a width of at least 10 "
            "(it has columns up to 9) and a height of at least 1; got 9 x 6\n") in errors
    assert "index out of bounds" not in errors  # refused before the module is called
    assert "3 of 6 files failed" in errors
    assert sorted(p.name for p in out.iterdir()) == [f"{n}.{form}" for n in ("bar", "blank", "ring")]
    for name in ("ring", "bar", "blank"):
        written = out / f"{name}.{form}"
        if form == "png":
            np.testing.assert_array_equal(png_levels(written), padded(MASKS[name]))
        else:
            np.testing.assert_array_equal(np.load(written), as_floats(padded(MASKS[name])))


@pytest.mark.parametrize(
    "args",
    [
        ["decode", "r.msgpack", "--width", "4", "--height", "4", "-o", "r.txt"],
        ["decode", "r.msgpack", "--width", "-1", "--height", "4", "-o", "r.png"],
        ["decode", "r.msgpack", "--force", "--skip-existing", "-o", "r.png"],
        ["decode", "a/r.msgpack", "b/r.msgpack", "--width", "4", "--height", "4", "-o", "out"],
        ["encode", "a.png"],
        ["frobnicate"],
    ],
    ids=["bad suffix", "negative width", "replace and skip", "same name twice", "no output",
         "unknown"],
)
def test_usage_errors(tmp_path, args) -> None:
    done = tovik_mask(*args, cwd=tmp_path)
    assert done.returncode == 2
    assert "usage: tovik-mask" in done.stderr


# ---------------------------------------------------------------------------------------------
# encode


def test_encode_one_png(tmp_path) -> None:
    Image.fromarray(MASKS["ring"]).save(tmp_path / "ring.png")
    done = tovik_mask("encode", "ring.png", "-o", "ring.msgpack", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    assert (tmp_path / "ring.msgpack").read_bytes() == sized_record(MASKS["ring"])


def test_encode_many_of_every_kind_with_bad_ones(tmp_path) -> None:
    ring, bar = MASKS["ring"], MASKS["bar"]
    Image.fromarray(ring).save(tmp_path / "ring.png")
    Image.fromarray(ring).convert("RGB").save(tmp_path / "ring_rgb.png")  # refused: colour
    np.save(tmp_path / "bar.npy", bar)
    np.save(tmp_path / "bar_float.npy", bar.astype(np.float64) / 255)
    np.save(tmp_path / "wide.npy", bar.astype(np.int64))
    np.save(tmp_path / "over.npy", np.array([[0.5, 2.0]], np.float32))
    (tmp_path / "text.png").write_text("not an image")
    Image.fromarray(bar.astype(np.uint16) * 257).save(tmp_path / "deep.png")
    sources = ["ring_rgb.png", "wide.npy", "bar.npy", "text.png", "bar_float.npy", "over.npy",
               "deep.png", "ring.png"]
    done = tovik_mask("encode", *sources, "-o", "records", "-j", 3, cwd=tmp_path)
    assert done.returncode == 1
    assert "ring_rgb.png: a mask is 8-bit gray, and this image is RGB;" in done.stderr
    assert "text.png: cannot identify image file" in done.stderr
    assert "over.npy: encode_mask(): the value at row 0, column 1 is 2, outside [0, 1]\n" in done.stderr
    assert "deep.png: a mask holds 8-bit values, and this image has mode I;16;" in done.stderr
    assert "4 of 8 files failed" in done.stderr
    written = {p.name: p.read_bytes() for p in (tmp_path / "records").iterdir()}
    assert written == {
        "ring.msgpack": sized_record(ring),
        "wide.msgpack": sized_record(bar),
        "bar.msgpack": sized_record(bar),
        "bar_float.msgpack": sized_record(bar),
    }


def test_png_round_trip_through_both_subcommands(tmp_path) -> None:
    mask = np.random.default_rng(5).integers(0, 256, size=(13, 17), dtype=np.uint8)
    Image.fromarray(mask).save(tmp_path / "in.png")
    assert tovik_mask("encode", "in.png", "-o", "in.msgpack", cwd=tmp_path).returncode == 0
    done = tovik_mask("decode", "in.msgpack", "--width", 17, "--height", 13, "-o", "out.png",
                      cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    np.testing.assert_array_equal(png_levels(tmp_path / "out.png"), mask)


# ---------------------------------------------------------------------------------------------
# info


def test_info_reports_each_record_and_the_bad_ones(records, tmp_path) -> None:
    (tmp_path / "bad.msgpack").write_bytes(b"\x80")
    map_form = tmp_path / "map.msgpack"
    map_form.write_bytes(msgpack.packb({"data": [[], [b"\x03\x05"]], "note": "x"}))
    done = tovik_mask("info", "ring.msgpack", "bad.msgpack", "blank.msgpack", "map.msgpack",
                      cwd=tmp_path)
    assert done.returncode == 1
    ring_bytes = len(reference_record(MASKS["ring"]))
    map_bytes = map_form.stat().st_size
    assert done.stdout.splitlines() == [
        f"ring.msgpack: 4 rows, 8 change points, a mask of at least 7x4; "
        f"{ring_bytes} record bytes for 28 raw bytes, ratio {ring_bytes / 28:.4f}",
        "blank.msgpack: 0 rows, 0 change points, a mask of at least 0x0; "
        "2 record bytes for 0 raw bytes, ratio n/a",
        f"map.msgpack: 2 rows, 1 change points, a mask of at least 4x2; "
        f"{map_bytes} record bytes for 8 raw bytes, ratio {map_bytes / 8:.4f}",
    ]
    assert "bad.msgpack: at byte " in done.stderr
    assert "1 of 4 files failed" in done.stderr


def test_info_with_the_real_size_through_the_console_script(records, tmp_path) -> None:
    script = Path(sys.executable).with_name("tovik-mask")
    if not script.exists():
        pytest.skip("the console script is not installed beside this interpreter")
    done = subprocess.run([str(script), "info", str(records["bar"]), "--width", "9", "--height", "2"],
                          capture_output=True, text=True, cwd=tmp_path, timeout=120)
    assert (done.returncode, done.stderr) == (0, "")
    size = records["bar"].stat().st_size
    assert done.stdout == (f"{records['bar']}: 2 rows, 4 change points, a mask of 9x2; "
                           f"{size} record bytes for 18 raw bytes, ratio {size / 18:.4f}\n")
