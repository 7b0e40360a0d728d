"""Records that carry their mask's size: what ``encode`` writes, and ``decode`` and ``info``
taking the size from the record unless --width/--height override it, one dimension at a
time. Child processes on temporary folders; records are packed by the msgpack package."""

from __future__ import annotations


import msgpack  # type: ignore[import-untyped]
import numpy as np
import pytest
from PIL import Image

from cli_helpers import png_levels, sized_record, tovik_mask
from record_reference import as_floats
from tovik_mask import reconstruct_mask


def bordered(height: int, width: int, seed: int) -> np.ndarray:
    """A mask whose last rows and columns are 0, so that the record alone (which leaves
    them out) would describe a smaller mask."""
    mask = np.zeros((height, width), np.uint8)
    inside = (height // 2 - 1, width // 2 - 2)
    mask[1:height // 2, 2:width // 2] = np.random.default_rng(seed).integers(0, 4, inside) * 60
    return mask


MIXED = {"photo": bordered(200, 300, 1), "strip": bordered(9, 130, 2), "tall": bordered(140, 5, 3)}


def test_a_folder_of_masks_of_mixed_sizes_goes_round_trip_without_sizes(tmp_path) -> None:
    (tmp_path / "images").mkdir()
    for name, mask in MIXED.items():
        Image.fromarray(mask).save(tmp_path / "images" / f"{name}.png")
    done = tovik_mask("encode", "images", "-o", "records", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    done = tovik_mask("decode", "records", "-o", "masks", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    assert sorted(p.name for p in (tmp_path / "masks").iterdir()) == sorted(
        f"{name}.png" for name in MIXED)
    for name, mask in MIXED.items():
        np.testing.assert_array_equal(png_levels(tmp_path / "masks" / f"{name}.png"), mask)


@pytest.mark.parametrize("shape", [(1, 1), (127, 128), (255, 256), (1, 65536), (70000, 1)],
                         ids=["fixints", "fixint and uint 8", "uint 8 and uint 16",
                              "uint 32 width", "uint 32 height"])
def test_encode_writes_the_size_in_the_shortest_form_and_the_module_reads_it(
        tmp_path, shape) -> None:
    mask = np.zeros(shape, np.uint8)
    mask[0, 0] = 7
    np.save(tmp_path / "m.npy", mask)
    done = tovik_mask("encode", "m.npy", "-o", "m.msgpack", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    record = (tmp_path / "m.msgpack").read_bytes()
    assert record == sized_record(mask)
    height, width = shape
    assert np.array_equal(reconstruct_mask(record, width, height).view(np.uint32),
                          as_floats(mask).view(np.uint32))


# A record of a 5 x 4 mask, its size in its own keys; one change point at row 0, column 1.
OWN_SIZE = {"width": 5, "height": 4, "data": [[[1, 9]]]}


@pytest.mark.parametrize(
    "options, shape",
    [([], (4, 5)), (["--width", 8], (4, 8)), (["--height", 6], (6, 5)),
     (["--width", 8, "--height", 6], (6, 8))],
    ids=["the record's own", "width given", "height given", "both given"])
def test_decode_takes_each_dimension_from_the_options_else_from_the_record(
        tmp_path, options, shape) -> None:
    (tmp_path / "r.msgpack").write_bytes(msgpack.packb(OWN_SIZE))
    done = tovik_mask("decode", "r.msgpack", *options, "-o", "r.npy", cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    expected = np.zeros(shape, np.uint8)
    expected[0, 1:] = 9
    np.testing.assert_array_equal(np.load(tmp_path / "r.npy"), as_floats(expected))


@pytest.mark.parametrize(
    "record, options, says",
    [
        ([[[[1, 9]]]], [], "the record does not give its width and height; pass --width and "
                           "--height"),
        ([[[[1, 9]]]], ["--width", 4], "the record does not give its height; pass --height"),
        ({"height": 3, "data": [[[1, 9]]]}, [], "the record does not give its width; pass "
                                                "--width"),
        ({"data": [], "width": 3}, ["--width", 2], "the record does not give its height; pass "
                                                   "--height"),
    ],
    ids=["no size", "no height, width given", "only a height", "only a width, overridden"])
def test_decode_without_a_size_names_the_option_missing(tmp_path, record, options,
                                                        says) -> None:
    (tmp_path / "r.msgpack").write_bytes(msgpack.packb(record))
    done = tovik_mask("decode", "r.msgpack", *options, "-o", "r.npy", cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr == f"r.msgpack: {says}\ntovik-mask: 1 of 1 files failed\n"
    assert not (tmp_path / "r.npy").exists()


@pytest.mark.parametrize(
    "options, described, raw",
    [([], "a mask of 5x4", 20), (["--width", 9], "a mask of 9x4", 36)])
def test_info_describes_the_size_the_record_gives(tmp_path, options, described, raw) -> None:
    record = msgpack.packb(OWN_SIZE)
    (tmp_path / "r.msgpack").write_bytes(record)
    done = tovik_mask("info", "r.msgpack", *options, cwd=tmp_path)
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == (f"r.msgpack: 1 rows, 1 change points, {described}; {len(record)} "
                           f"record bytes for {raw} raw bytes, ratio {len(record) / raw:.4f}\n")


@pytest.mark.parametrize("command", [["decode", "-o", "r.npy"], ["info"]])
@pytest.mark.parametrize(
    "record, options, says",
    [
        ({"width": 2, "height": 1, "data": [[[5, 1]]]}, [],
         "the record needs a width of at least 6 (it has columns up to 5) and a height of at "
         "least 1; got 2 x 1 (the record's own size)"),
        ({"width": 9, "height": 1, "data": [[], [[5, 1]]]}, ["--width", 7],
         "the record needs a width of at least 6 (it has columns up to 5) and a height of at "
         "least 2; got 7 x 1 (the height from the record)"),
    ])
def test_a_record_that_does_not_fit_its_own_size_is_refused_saying_so(
        tmp_path, command, record, options, says) -> None:
    (tmp_path / "r.msgpack").write_bytes(msgpack.packb(record))
    done = tovik_mask(command[0], "r.msgpack", *command[1:], *options, cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr.splitlines()[0] == f"r.msgpack: {says}"
    assert "internal" not in done.stderr.lower()


@pytest.mark.parametrize(
    "size, says",
    [((0, 3), "the mask would be 0 x 3, and a PNG cannot be empty; write .npy instead"),
     ((2**40, 2**40), "a 1099511627776 x 1099511627776 mask would need 5368709120.0 PiB of "
                      "memory, more than the ")])
def test_a_size_from_the_record_is_checked_for_each_record(tmp_path, size, says) -> None:
    width, height = size
    (tmp_path / "big.msgpack").write_bytes(msgpack.packb({"width": width, "height": height,
                                                          "data": []}))
    (tmp_path / "fine.msgpack").write_bytes(msgpack.packb(OWN_SIZE))
    done = tovik_mask("decode", "big.msgpack", "fine.msgpack", "-o", "out", cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr.startswith(f"big.msgpack: {says}")
    assert "internal" not in done.stderr.lower()
    assert png_levels(tmp_path / "out" / "fine.png").shape == (4, 5)
