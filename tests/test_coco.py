"""COCO RLE masks in and out: from_coco and to_coco against pycocotools' own encode and
decode, their refusals, the lazy import, and `tovik-mask encode --from-coco`. Expected
records come from record_reference (msgpack); expected RLEs from pycocotools itself."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import msgpack  # type: ignore[import-untyped]
import numpy as np
import pytest

from record_reference import change_points, reference_record
from tovik_mask import reconstruct_mask
from tovik_mask_tools import RecordError, from_coco, reconstruct_masks, to_coco

# pycocotools' decode hands NumPy an object whose __array__ takes no copy keyword.
pytestmark = pytest.mark.filterwarnings(
    "ignore:__array__ implementation doesn't accept a copy keyword:DeprecationWarning")

rng = np.random.default_rng(20261220)
INSTALL = "pip install 'tovik-mask[coco]'"
WITHOUT_PYCOCOTOOLS = "import sys; sys.modules['pycocotools'] = None\n"


@pytest.fixture
def coco():
    """pycocotools.mask, the peer; the tests that need it skip without it."""
    return pytest.importorskip("pycocotools.mask")


def compressed(coco, mask: np.ndarray) -> dict:
    return coco.encode(np.asfortranarray(mask.astype(np.uint8)))


def column_runs(mask: np.ndarray) -> list[int]:
    """The uncompressed COCO counts of a mask: runs of 0 and 1 down the columns, 0 first."""
    runs, value, length = [], 0, 0
    for cell in mask.ravel(order="F").tolist():
        if cell != value:
            runs.append(length)
            value, length = cell, 0
        length += 1
    return runs + [length]


def blobs(height: int, width: int) -> np.ndarray:
    """A few filled rectangles: long runs in both directions, as real masks have."""
    mask = np.zeros((height, width), bool)
    for _ in range(4):
        top, left = rng.integers(0, max(height, 1)), rng.integers(0, max(width, 1))
        mask[top:top + rng.integers(1, height + 2), left:left + rng.integers(1, width + 2)] = True
    return mask


SIZES = [(1, 1), (1, 23), (23, 1), (7, 5), (64, 48), (33, 97), (300, 2), (2, 300),
         (0, 5), (5, 0), (0, 0)]
FILLS = {
    "empty": lambda h, w: np.zeros((h, w), bool),
    "full": lambda h, w: np.ones((h, w), bool),
    "random": lambda h, w: rng.random((h, w)) < 0.3,
    "blobs": blobs,
}


@pytest.mark.parametrize("fill", FILLS.values(), ids=FILLS.keys())
@pytest.mark.parametrize(("height", "width"), SIZES, ids=[f"{h}x{w}" for h, w in SIZES])
def test_masks_round_trip_through_pycocotools(coco, height, width, fill) -> None:
    mask = fill(height, width)
    rle = compressed(coco, mask)
    levels = mask.astype(np.uint8) * 255
    record = from_coco(rle)
    assert record == reference_record(levels)
    assert np.array_equal(reconstruct_masks([record], width, height, dtype=np.uint8)[0], levels)
    # Every form of the same RLE gives the same record; with_size adds the size.
    assert from_coco({"size": [height, width], "counts": rle["counts"].decode()}) == record
    assert from_coco({"size": [height, width], "counts": column_runs(mask)}) == record
    assert from_coco(rle, with_size=True) == msgpack.packb(
        {"width": width, "height": height, "data": change_points(levels)})
    back = to_coco(record, width, height)
    assert back == rle and type(back["counts"]) is bytes


def test_a_decoded_rle_is_the_mask_pycocotools_decodes(coco) -> None:
    # Column-major runs: the first run goes down column 0, so the record's rows are not the
    # runs' order.
    mask = np.array([[1, 0, 0], [1, 1, 0]], bool)
    rle = {"size": [2, 3], "counts": [0, 2, 1, 1, 2]}
    assert np.array_equal(coco.decode(coco.frPyObjects(rle, 2, 3)), mask)
    record = from_coco(rle)
    assert np.array_equal(reconstruct_mask(record, 3, 2), mask.astype(np.float32))


LEVELS = {
    "all levels": np.arange(256, dtype=np.uint8).reshape(8, 32),
    "level 1 only": np.pad(np.ones((3, 4), np.uint8), ((2, 5), (1, 9))),
    "random levels": rng.integers(0, 4, size=(37, 41), dtype=np.uint8) * 85,
}


@pytest.mark.parametrize("levels", LEVELS.values(), ids=LEVELS.keys())
def test_to_coco_sets_every_level_but_0(coco, levels) -> None:
    height, width = levels.shape
    expected = compressed(coco, levels != 0)
    assert to_coco(reference_record(levels), width, height) == expected
    # Any form of record the decoder reads: the map form, rows as bins, in a bytearray.
    rows = change_points(levels)
    as_map = msgpack.packb({"other": [1, 2], "data": rows})
    as_bins = msgpack.packb([[[bytes(point) for point in row] for row in rows]],
                            use_bin_type=True)  # every column and value fits a byte here
    for record in (as_map, as_bins, bytearray(as_map)):
        assert to_coco(record, width, height) == expected


def test_to_coco_of_a_record_smaller_than_its_mask(coco) -> None:
    # A record leaves out trailing zero rows and runs to the end of each row.
    record = msgpack.packb([[[[2, 9]]]])
    expected = np.zeros((6, 5), bool)
    expected[0, 2:] = True
    assert to_coco(record, 5, 6) == compressed(coco, expected)


@pytest.mark.parametrize(("record", "width", "height", "reason", "message"), [
    (b"\x90", 4, 4, "undecodable", r"^Failed to deserialize CompactMaskModel: at byte 0"),
    (msgpack.packb([[[[9, 1]]]]), 4, 4, "misfit", r"^the record needs a width of at least 10"),
    (msgpack.packb([[[], [], [[0, 1]]]]), 4, 2, "misfit", r"^the record needs .* a height "
                                                          r"of at least 3"),
], ids=["undecodable", "too narrow", "too short"])
def test_to_coco_refuses_what_does_not_decode_or_fit(coco, record, width, height, reason,
                                                     message) -> None:
    with pytest.raises(RecordError, match=message) as refused:
        to_coco(record, width, height)
    assert (refused.value.index, refused.value.reason) == (None, reason)


# Each is refused before pycocotools decodes anything: its decoder trusts the runs to fill
# the mask exactly, and writes past the mask's memory when they run over.
REFUSED_RLES = [
    ([2, 2], TypeError, "a COCO RLE is a dict"),
    ({"counts": b"04"}, ValueError, "the RLE has no 'size'"),
    ({"size": [2, 2]}, ValueError, "the RLE has no 'counts'"),
    ({"size": [2], "counts": b"04"}, ValueError, r"its size must be \[height, width\], not \[2\]"),
    ({"size": "22", "counts": b"04"}, ValueError, "its size must be"),
    ({"size": [2.0, 2], "counts": b"04"}, TypeError, "height must be a whole number, not float"),
    ({"size": [True, 2], "counts": b"04"}, TypeError, "height must be a whole number, not bool"),
    ({"size": [2, -2], "counts": []}, ValueError, "must not be negative"),
    ({"size": [1, 65537], "counts": [65537]}, ValueError, "65537 columns wide"),
    ({"size": [3, 3], "counts": b"04"}, ValueError, "its runs cover 4 cells, and a mask of 3 x 3 "
                                                    "has 9"),
    ({"size": [2, 2], "counts": [3, 5]}, ValueError, "its runs cover 8 cells"),
    ({"size": [2, 2], "counts": [1, 1]}, ValueError, "its runs cover 2 cells"),
    ({"size": [2, 2], "counts": [-1, 5]}, ValueError, "run 0 a length of -1"),
    ({"size": [2, 2], "counts": [1.0, 3]}, TypeError, "a run length must be a whole number"),
    ({"size": [2, 2], "counts": [False, 4]}, TypeError, "not bool"),
    ({"size": [2, 2], "counts": None}, TypeError, "compressed .* or a list of run lengths"),
    ({"size": [2, 2], "counts": 4}, TypeError, "not int"),
    ({"size": [2, 2], "counts": "0\u00e94"}, ValueError, "other than ASCII"),
    ({"size": [2, 2], "counts": b"0 4"}, ValueError, "hold ' ' at 1"),
    ({"size": [2, 2], "counts": b"0\x004"}, ValueError, r"hold '\\x00' at 1"),
    ({"size": [2, 2], "counts": b"0`"}, ValueError, "end in the middle of a number"),
    ({"size": [0, 0], "counts": b"O"}, ValueError, "run 0 a length of -1"),
    ({"size": [2, 2], "counts": b"4O"}, ValueError, "run 1 a length of -1"),
    ({"size": [1, 1], "counts": b"``````2"}, ValueError, "larger than pycocotools reads"),
    ({"size": [2**31, 1], "counts": [0, 2**31]}, ValueError,
     "its run 1 of 2147483648 cells is longer than pycocotools reads back"),
    ({"size": [2**29 + 8, 1], "counts": [1, 1, 2**29 + 4, 1, 1]}, ValueError,
     r"its runs 2 and 4 \(536870916 and 1\) differ by more than pycocotools reads back"),
]


@pytest.mark.parametrize(("rle", "error", "message"), REFUSED_RLES,
                         ids=[f"{i}-{r[2][:28]}" for i, r in enumerate(REFUSED_RLES)])
def test_from_coco_refuses_what_is_no_rle(coco, rle, error, message) -> None:
    with pytest.raises(error, match=rf"^from_coco\(\): .*{message}"):
        from_coco(rle)


def test_long_runs_are_read_as_pycocotools_writes_them(coco) -> None:
    height = 2**20  # a run that takes five characters
    runs = [3, height - 8, 5]
    rle = coco.frPyObjects({"size": [height, 1], "counts": runs}, height, 1)
    mask = np.zeros((height, 1), np.uint8)
    mask[3:height - 5] = 255
    assert from_coco(rle) == from_coco({"size": [height, 1], "counts": runs}) == \
        reference_record(mask)
    # 2^30 takes seven ("P" six times, then "1"); the runs are counted before any decoding,
    # so no mask of that size is made.
    with pytest.raises(ValueError, match="its runs cover 1073741824 cells, and a mask of 1 x 1"):
        from_coco({"size": [1, 1], "counts": b"PPPPPP1"})


# ---------------------------------------------------------------------------------------------
# importing and the optional dependency


def test_importing_the_package_needs_neither_the_batch_nor_pycocotools(run_python) -> None:
    run_python("""
import sys
import tovik_mask_tools
loaded = {"pycocotools", "tovik_mask_tools._coco", "tovik_mask_tools._batch"} & set(sys.modules)
assert not loaded, loaded
from tovik_mask_tools import from_coco, to_coco
assert callable(from_coco) and callable(to_coco)
loaded = {"pycocotools", "tovik_mask_tools._batch"} & set(sys.modules)
assert not loaded, f"imported before a call needs them: {loaded}"
""")


def test_without_pycocotools_the_calls_say_what_to_install(run_python) -> None:
    run_python(WITHOUT_PYCOCOTOOLS + f"""
from tovik_mask_tools import from_coco, to_coco
calls = (lambda: from_coco({{"size": [1, 1], "counts": [1]}}),
         lambda: to_coco(b"\\x91\\x90", 1, 1))
for call in calls:
    try:
        call()
    except ModuleNotFoundError as error:
        assert error.name == "pycocotools" and {INSTALL!r} in str(error), error
    else:
        raise AssertionError("no ModuleNotFoundError")
""")


# ---------------------------------------------------------------------------------------------
# tovik-mask encode --from-coco


def run_cli(*args: object, cwd: Path, without_pycocotools: bool = False,
            stdin: str | None = None) -> subprocess.CompletedProcess[str]:
    prefix = WITHOUT_PYCOCOTOOLS if without_pycocotools else ""
    code = prefix + "from tovik_mask_tools.cli import main; raise SystemExit(main())"
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True,
                          text=True, cwd=cwd, input=stdin, timeout=120)


def records_in(folder: Path) -> dict[str, bytes]:
    return {path.name: path.read_bytes() for path in folder.iterdir()}


def hidden(folder: Path) -> list[str]:
    return sorted(str(p.relative_to(folder)) for p in folder.rglob(".*"))


def sized_record(levels: np.ndarray) -> bytes:
    height, width = levels.shape
    return msgpack.packb({"width": width, "height": height, "data": change_points(levels)})


@pytest.fixture
def annotations(coco, tmp_path):
    """A small annotations file: two images of odd sizes, and annotations of every kind of
    segmentation, with the records they must give."""
    crowd = blobs(13, 29)
    flat = rng.random((7, 11)) < 0.5
    polygons = [[1.5, 1, 9, 2, 6.5, 6]]
    two_polygons = [[0, 0, 10, 0, 10, 3], [3, 8, 20, 8, 20, 12, 3, 12]]

    def drawn(shapes, height, width):
        return coco.decode(coco.merge(coco.frPyObjects(shapes, height, width))) != 0

    rle = compressed(coco, flat)
    content = {
        "images": [{"id": 1, "height": 7, "width": 11, "file_name": "a.jpg"},
                   {"id": 2, "height": 13, "width": 29, "file_name": "b.jpg"}],
        "annotations": [
            {"id": 100, "image_id": 1, "segmentation": {**rle, "counts": rle["counts"].decode()}},
            {"id": 101, "image_id": 2, "iscrowd": 1,
             "segmentation": {"size": [13, 29], "counts": column_runs(crowd)}},
            {"id": 102, "image_id": 1, "segmentation": polygons},
            {"id": 103, "image_id": 2, "segmentation": two_polygons},
            {"id": "crowd-b", "image_id": 2,
             "segmentation": {"size": [13, 29], "counts": column_runs(crowd)}},
        ],
        "categories": [{"id": 1, "name": "thing"}],
    }
    path = tmp_path / "annotations.json"
    path.write_text(json.dumps(content))
    expected = {
        "100.msgpack": sized_record(flat.astype(np.uint8) * 255),
        "101.msgpack": sized_record(crowd.astype(np.uint8) * 255),
        "102.msgpack": sized_record(drawn(polygons, 7, 11).astype(np.uint8) * 255),
        "103.msgpack": sized_record(drawn(two_polygons, 13, 29).astype(np.uint8) * 255),
        "crowd-b.msgpack": sized_record(crowd.astype(np.uint8) * 255),
    }
    assert drawn(two_polygons, 13, 29).sum() > 40  # the polygons cover something
    return path, expected


@pytest.mark.parametrize("jobs", [1, 3])
def test_encode_from_coco_writes_a_record_per_annotation(annotations, tmp_path, jobs) -> None:
    path, expected = annotations
    done = run_cli("encode", "--from-coco", path.name, "-o", "records/", "-j", jobs,
                   cwd=tmp_path)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    assert records_in(tmp_path / "records") == expected
    record = (tmp_path / "records" / "101.msgpack").read_bytes()
    assert reconstruct_mask(record, 29, 13).max() == 1.0
    assert hidden(tmp_path) == []


def test_encode_from_coco_reads_standard_input(annotations, tmp_path) -> None:
    path, expected = annotations
    done = run_cli("encode", "--from-coco", "-", "-o", "out", cwd=tmp_path,
                   stdin=path.read_text())
    assert done.returncode == 0, done.stderr
    assert records_in(tmp_path / "out") == expected


def test_encode_from_coco_refuses_an_annotation_and_goes_on(coco, tmp_path) -> None:
    good = {"id": 7, "image_id": 1, "segmentation": [[0, 0, 4, 0, 4, 4]]}
    content = {
        "images": [{"id": 1, "height": 5, "width": 6}, {"id": 3, "width": 6}],
        "annotations": [
            {"image_id": 1, "segmentation": good["segmentation"]},
            good,
            {**good, "segmentation": {"size": [5, 6], "counts": [1, 1]}},
            {"id": 8, "image_id": 9, "segmentation": good["segmentation"]},
            {"id": 9, "image_id": 3, "segmentation": good["segmentation"]},
            {"id": 10, "image_id": 1, "segmentation": [[0, 0, 4, 4]]},
            {"id": 11, "image_id": 1},
            {"id": 12, "image_id": 1, "segmentation": {"size": [5, 6], "counts": "0 "}},
            {"id": "../13", "image_id": 1, "segmentation": good["segmentation"]},
            "not an annotation",
        ],
    }
    (tmp_path / "a.json").write_text(json.dumps(content))
    done = run_cli("encode", "--from-coco", "a.json", "-o", "out", "-j", 2, cwd=tmp_path)
    assert done.returncode == 1
    assert sorted(done.stderr.splitlines()) == sorted([
        'a.json: annotations[0]: it has no "id"',
        "a.json: annotation 7: an earlier annotation has the same id, and only the first is "
        "written",
        "a.json: annotation 8: its polygons need the size of its image 9, which the file's "
        "images do not list",
        "a.json: annotation 9: its image 3's height must be a whole number, not NoneType",
        "a.json: annotation 10: its polygon 0 has 4 coordinates; a polygon has at least 3 "
        "points, an x and a y each",
        "a.json: annotation 11: it has no segmentation",
        "a.json: annotation 12: its counts hold ' ' at 1, which compressed counts never hold",
        "a.json: annotation ../13: its id '../13' cannot name a file",
        "a.json: annotations[9]: not an annotation (a JSON object)",
        "tovik-mask: 9 of 10 annotations failed",
    ])
    shape = coco.decode(coco.merge(coco.frPyObjects(good["segmentation"], 5, 6))) * 255
    assert records_in(tmp_path / "out") == {"7.msgpack": sized_record(shape)}
    assert hidden(tmp_path) == []


def test_encode_from_coco_replaces_records_only_when_forced_or_skips(annotations,
                                                                     tmp_path) -> None:
    path, expected = annotations
    out = tmp_path / "out"
    out.mkdir()
    (out / "102.msgpack").write_bytes(b"mine")
    done = run_cli("encode", "--from-coco", path.name, "-o", "out", cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr.splitlines() == [
        f"{Path('out') / '102.msgpack'}: already exists; pass --force to replace it",
        "tovik-mask: 1 of 5 annotations failed"]
    assert records_in(out) == {**expected, "102.msgpack": b"mine"}
    (out / "103.msgpack").unlink()
    done = run_cli("encode", "--from-coco", path.name, "-o", "out", "--skip-existing",
                   cwd=tmp_path)
    assert (done.returncode, done.stderr) == (
        0, "tovik-mask: skipped 4 files whose output exists\n")
    assert records_in(out) == {**expected, "102.msgpack": b"mine"}
    done = run_cli("encode", "--from-coco", path.name, "-o", "out", "--force", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert records_in(out) == expected


@pytest.mark.parametrize(("content", "message"), [
    (None, "missing.json: No such file or directory"),
    ("{", "missing.json: not a JSON file: Expecting property name enclosed in double quotes"),
    ("[]", 'missing.json: not COCO annotations: it has no "annotations" list'),
    ('{"annotations": {}}', 'missing.json: not COCO annotations: it has no "annotations" list'),
], ids=["missing", "not JSON", "a list", "annotations not a list"])
def test_encode_from_coco_refuses_a_file_that_is_no_annotations(coco, tmp_path, content,
                                                               message) -> None:
    if content is not None:
        (tmp_path / "missing.json").write_text(content)
    done = run_cli("encode", "--from-coco", "missing.json", "-o", "out", cwd=tmp_path)
    assert done.returncode == 1
    assert done.stderr.startswith(message) and done.stderr.count("\n") == 1, done.stderr
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize(("args", "message"), [
    (["--from-coco", "a.json", "b.png", "-o", "out"], "--from-coco takes no IMAGE"),
    (["--from-coco", "a.json", "--gray-from", "luma", "-o", "out"], "--gray-from applies to "
                                                                    "images"),
    (["--from-coco", "a.json", "-o", "file"], "-o/--output: file is a file, and the records "
                                              "go into a folder"),
    (["--from-coco", "a.json", "-o", "-"], "-o/--output: --from-coco writes a folder of "
                                           "records, not standard output"),
    (["-o", "out"], "the following arguments are required: IMAGE"),
], ids=["images too", "gray-from", "OUT a file", "OUT standard output", "nothing to encode"])
def test_encode_from_coco_usage_errors(tmp_path, args, message) -> None:
    (tmp_path / "a.json").write_text('{"annotations": []}')
    (tmp_path / "file").write_text("")
    done = run_cli("encode", *args, cwd=tmp_path)
    assert done.returncode == 2
    assert done.stderr.startswith("usage: tovik-mask encode")
    assert f"tovik-mask encode: error: {message}" in done.stderr
    assert not (tmp_path / "out").exists()


def test_encode_from_coco_without_pycocotools_says_what_to_install(tmp_path) -> None:
    (tmp_path / "a.json").write_text('{"annotations": [{"id": 1, "segmentation": []}]}')
    done = run_cli("encode", "--from-coco", "a.json", "-o", "out", cwd=tmp_path,
                   without_pycocotools=True)
    assert done.returncode == 1
    assert done.stderr == ("tovik-mask: reading COCO annotations needs pycocotools, which is "
                           f"not installed: {INSTALL}\n")
    assert not (tmp_path / "out").exists()
