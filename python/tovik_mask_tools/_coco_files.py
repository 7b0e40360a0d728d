"""``tovik-mask encode --from-coco ANNOTATIONS -o DIR``: one record per annotation of a COCO
annotations file, ``DIR/<annotation id>.msgpack``, carrying its mask's size.

RLE segmentations are taken as they are; polygons are rasterised by pycocotools at the size
of the annotation's image, from the file's ``images``. An annotation that cannot be
converted is reported as ``ANNOTATIONS: annotation ID: reason`` and the others go on. The
annotations are spread over worker processes as the command line's files are, and each
record is written whole or not at all.
"""

from __future__ import annotations

import json
import os
import secrets
import sys
from collections.abc import Callable, Mapping
from pathlib import Path
from typing import Any, NoReturn

from tovik_mask_tools import _coco, _runner
from tovik_mask_tools._files import (STANDARD_STREAM, OutputError, OutputExists, Target,
                                     refuse_existing, temp_path, write_output)
from tovik_mask_tools._jobs import Outcome, failure_text
from tovik_mask_tools._runner import Job


class _Refused(Exception):
    """An annotation that cannot be converted, told in the message as it stands."""


class _FileRefused(Exception):
    """An annotations file that cannot be read at all."""


def encode_annotation(label: str, annotation: Mapping[str, Any],
                      image: Mapping[str, Any] | None, target: Target | None,
                      problem: str | None) -> Outcome:
    """Writes one annotation's record to ``target``; the refusal found beforehand, if any,
    is ``problem``."""
    try:
        if problem is not None or target is None:
            raise _Refused(problem or "cannot be written")
        refuse_existing(target)
        record = _coco.record_of(_segmentation_mask(annotation, image), with_size=True)
        write_output(target, lambda file: file.write(record))
        return Outcome(label)
    except (KeyboardInterrupt, SystemExit):
        raise
    except OutputExists as error:
        if target is not None and target.skip:
            return Outcome(label, skipped=True)
        return Outcome(label, error=error.reason, subject=error.path)
    except OutputError as error:
        return Outcome(label, error=error.reason, subject=error.path)
    except Exception as error:
        return Outcome(label, error=failure_text(error))


def _segmentation_mask(annotation: Mapping[str, Any], image: Mapping[str, Any] | None) -> Any:
    segmentation = annotation.get("segmentation")
    if segmentation is None:
        raise _Refused("it has no segmentation")
    if isinstance(segmentation, Mapping):
        return _coco.rle_mask(segmentation)
    if not isinstance(segmentation, list):
        raise _Refused("its segmentation is neither polygons nor an RLE, but a "
                       f"{type(segmentation).__name__}")
    image_id = annotation.get("image_id")
    if image is None:
        raise _Refused(f"its polygons need the size of its image {image_id!r}, which the "
                       "file's images do not list")
    height, width = _coco.mask_size(image.get("height"), image.get("width"),
                                    f"its image {image_id!r}")
    return _coco.polygon_mask(segmentation, height, width)


def _record_name(identifier: object) -> str | None:
    """The file name an annotation id gives, when it gives a safe one."""
    if isinstance(identifier, int) and not isinstance(identifier, bool):
        return str(identifier)
    if isinstance(identifier, str) and identifier and not identifier.startswith(".") \
            and "/" not in identifier and "\0" not in identifier \
            and (os.altsep is None or os.altsep not in identifier):
        return identifier
    return None


def _load(source: str) -> tuple[list[Any], dict[Any, Any]]:
    """The annotations and the images by id, of a COCO annotations file (``-``: standard
    input)."""
    try:
        if source == STANDARD_STREAM:
            if sys.stdin is None:
                raise _FileRefused("standard input is closed")
            content = json.load(sys.stdin.buffer)
        else:
            with open(source, "rb") as file:
                content = json.load(file)
    except OSError as error:
        raise _FileRefused(error.strerror or str(error)) from None
    except (ValueError, RecursionError) as error:  # JSONDecodeError and bad UTF-8 too
        raise _FileRefused(f"not a JSON file: {error}") from None
    if not isinstance(content, dict) or not isinstance(content.get("annotations"), list):
        raise _FileRefused('not COCO annotations: it has no "annotations" list')
    images: dict[Any, Any] = {}
    listed = content.get("images", [])
    if isinstance(listed, list):
        for image in listed:
            if isinstance(image, dict) and "id" in image and _hashable(image["id"]):
                images.setdefault(image["id"], image)
    return content["annotations"], images


def _hashable(value: object) -> bool:
    return isinstance(value, (int, str, float)) or value is None


def _jobs(source: str, annotations: list[Any], images: dict[Any, Any], folder: Path,
          force: bool, skip: bool) -> tuple[list[Job], list[str], list[str], int]:
    """The jobs, their labels and temporary files, and how many annotations were left out
    because their record exists (``skip``)."""
    run = f"{os.getpid()}-{secrets.token_hex(4)}"
    jobs: list[Job] = []
    labels: list[str] = []
    temps: list[str] = []
    named: set[str] = set()
    skipped = 0
    for index, annotation in enumerate(annotations):
        problem: str | None = None
        target: Target | None = None
        image = None
        if not isinstance(annotation, dict):
            label, problem = f"{source}: annotations[{index}]", "not an annotation (a JSON object)"
            annotation = {}
        elif "id" not in annotation:
            label, problem = f"{source}: annotations[{index}]", 'it has no "id"'
        else:
            identifier = annotation["id"]
            label = f"{source}: annotation {identifier}"
            name = _record_name(identifier)
            if name is None:
                problem = f"its id {identifier!r} cannot name a file"
            elif name in named:
                problem = "an earlier annotation has the same id, and only the first is written"
            else:
                named.add(name)
                path = folder / f"{name}.msgpack"
                if skip and os.path.lexists(path):
                    skipped += 1
                    continue
                target = Target(str(path), str(temp_path(path, run, index)), force, skip)
                temps.append(target.temp)
            image_id = annotation.get("image_id")
            image = images.get(image_id) if _hashable(image_id) else None
        jobs.append((encode_annotation, (label, annotation, image, target, problem)))
        labels.append(label)
    return jobs, labels, temps, skipped


def encode_annotations(source: str, output: str, force: bool, skip: bool, workers: int,
                       show_bar: Callable[[int], bool],
                       usage_error: Callable[[str], NoReturn]) -> tuple[int, int | None, int]:
    """Runs the command: (annotations failed, annotations done or None when the file
    itself failed, which is then reported here; records left alone as they existed)."""
    if output == STANDARD_STREAM:
        usage_error("-o/--output: --from-coco writes a folder of records, not standard output")
    folder = Path(output)
    if folder.exists() and not folder.is_dir():
        usage_error(f"-o/--output: {output} is a file, and the records go into a folder")
    try:
        _coco.mask_api()
    except ModuleNotFoundError:
        print("tovik-mask: reading COCO annotations needs pycocotools, which is not "
              f"installed: {_coco.INSTALL_HINT}", file=sys.stderr)
        return 0, None, 0
    try:
        annotations, images = _load(source)
    except _FileRefused as refused:
        print(f"{source}: {refused}", file=sys.stderr)
        return 0, None, 0
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        usage_error(f"-o/--output: cannot make the folder {folder}: {error.strerror or error}")
    jobs, labels, temps, skipped = _jobs(source, annotations, images, folder, force, skip)
    outcomes = _runner.run(jobs, labels, temps, workers, "encode", show_bar(len(jobs)))
    failed = sum(outcome.error is not None for outcome in outcomes)
    return failed, len(outcomes), skipped + sum(outcome.skipped for outcome in outcomes)
