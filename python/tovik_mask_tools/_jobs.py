"""The work on one file, as the command line runs it, possibly in a worker process.

Every job returns an ``Outcome`` and never raises for a bad file: the file's failure is a
value carrying the message of whatever refused it, and the path it concerns (the input, or
the output when writing failed), so that one bad file never stops the others and nothing
unpicklable (such as the module's internal-failure exception) has to cross back from a
worker. Interrupts are not failures of a file: they pass through, and so does a closed
standard output, which ends the whole run.

The mask's size is the one the options give, each dimension alone, else the one the record
carries in its ``width`` and ``height`` keys (which ``encode`` writes and the decoder skips).
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass

import numpy as np

from tovik_mask_tools import (
    RecordError, RecordSummary, describe_record, encode_mask, reconstruct_masks)
from tovik_mask_tools._files import (
    OutputError, OutputExists, Source, Target, refuse_existing, write_output)
from tovik_mask_tools._images import read_mask, write_mask
from tovik_mask_tools._sizes import fit_problem, memory_problem, scaled_size


@dataclass(frozen=True)
class RecordInfo:
    rows: int
    change_points: int
    least_width: int
    record_bytes: int
    width: int | None  # the mask's size where known: from the options, else the record's own
    height: int | None


@dataclass(frozen=True)
class Outcome:
    source: str
    error: str | None = None
    info: RecordInfo | None = None
    subject: str | None = None  # the path an error concerns, when it is not the input
    skipped: bool = False  # its output existed, and the run was to leave such outputs alone

    def error_line(self) -> str:
        return f"{self.subject or self.source}: {self.error}"


class FileProblem(Exception):
    """A plain refusal of one file, told in the message as it stands."""


def failure_text(error: BaseException) -> str:
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    if isinstance(error, MemoryError) and not str(error):
        return "not enough memory"
    return str(error) or type(error).__name__


def record_failure(error: RecordError) -> str:
    """Where and why a record does not decode (the words after the ones every such failure
    starts with), or why it does not fit."""
    if error.offset is not None and error.why:
        return f"at byte {error.offset}, {error.why}"
    return error.why or str(error)


def _run(source: Source, work: Callable[[], Outcome], target: Target | None = None) -> Outcome:
    try:
        return work()
    except (KeyboardInterrupt, SystemExit, BrokenPipeError):
        raise
    except OutputExists as error:
        if target is not None and target.skip:
            return Outcome(source.name, skipped=True)
        return Outcome(source.name, error=error.reason, subject=error.path)
    except OutputError as error:
        return Outcome(source.name, error=error.reason, subject=error.path)
    except RecordError as error:
        return Outcome(source.name, error=record_failure(error))
    except BaseException as error:  # also the module's internal failure, a BaseException
        return Outcome(source.name, error=failure_text(error))


def _read_record(source: Source) -> tuple[bytes, RecordSummary]:
    record = source.read_bytes()
    return record, describe_record(record)


def _mask_size(summary: RecordSummary, width: int | None,
               height: int | None) -> tuple[int | None, int | None]:
    """The size the mask has: each dimension the option gives, else the record's own; then
    refused plainly when the record does not fit it, before any decoding (whose refusal
    would name the record's place in a batch). A dimension still unknown is not checked."""
    own_width, own_height = summary.width, summary.height
    size = (own_width if width is None else width, own_height if height is None else height)
    problem = fit_problem(summary, *size)
    if problem:
        taken = [name for name, given, own in (("width", width, own_width),
                                                ("height", height, own_height))
                 if given is None and own is not None]
        if len(taken) == 2:
            problem += " (the record's own size)"
        elif taken:
            problem += f" (the {taken[0]} from the record)"
        raise FileProblem(problem)
    return size


def _missing_size(width: int | None, height: int | None) -> str | None:
    missing = [name for name, size in (("width", width), ("height", height)) if size is None]
    if not missing:
        return None
    options = " and ".join(f"--{name}" for name in missing)
    return f"the record does not give its {' and '.join(missing)}; pass {options}"


def mask_need(width: int, height: int, scale: float | None,
              form: str) -> tuple[int, int, int]:
    """The decoded mask's width and height, and the bytes decoding it needs: a PNG needs its
    8-bit levels beside the float32 mask."""
    width, height = scaled_size(width, scale), scaled_size(height, scale)
    cells = width * height
    return width, height, cells * (5 if form == "png" else 4)


def _room_problem(width: int, height: int, scale: float | None, form: str) -> str | None:
    width, height, need = mask_need(width, height, scale, form)
    if form == "png" and width * height == 0:
        return (f"the mask would be {width} x {height}, and a PNG cannot be empty; "
                "write .npy instead")
    return memory_problem(need, f"a {width} x {height} mask")


def decode_one(source: Source, target: Target, width: int | None, height: int | None,
               scale: float | None, form: str, size_checked: bool) -> Outcome:
    """Reads a record, finds its size, checks that it fits, reconstructs it and writes the
    mask as .npy or PNG. ``size_checked``: the command has checked the size the options give
    against memory already. A PNG takes the 8-bit levels, decoded as such; .npy the float32
    values."""
    def work() -> Outcome:
        refuse_existing(target)
        record, summary = _read_record(source)
        mask_width, mask_height = _mask_size(summary, width, height)
        if mask_width is None or mask_height is None:
            raise FileProblem(_missing_size(mask_width, mask_height))
        if not size_checked:
            problem = _room_problem(mask_width, mask_height, scale, form)
            if problem:
                raise FileProblem(problem)
        as_array = form == "npy"
        mask = reconstruct_masks([record], mask_width, mask_height,
                                 None if scale is None else (scale,),
                                 dtype=np.float32 if as_array else np.uint8, threads=1)[0]
        write_output(target, lambda file: write_mask(mask, file, as_array))
        return Outcome(source.name)

    return _run(source, work, target)


def encode_one(source: Source, target: Target, gray_from: str | None) -> Outcome:
    def work() -> Outcome:
        refuse_existing(target)
        record = encode_mask(read_mask(source, gray_from), with_size=True)
        write_output(target, lambda file: file.write(record))
        return Outcome(source.name)

    return _run(source, work, target)


def info_one(source: Source, width: int | None, height: int | None) -> Outcome:
    def work() -> Outcome:
        record, summary = _read_record(source)
        mask_width, mask_height = _mask_size(summary, width, height)
        return Outcome(source.name, info=RecordInfo(
            summary.rows, summary.change_points, summary.least_width, len(record),
            mask_width, mask_height))

    return _run(source, work)
