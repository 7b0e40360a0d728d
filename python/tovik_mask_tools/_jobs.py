"""The work on one file, as the command line runs it, possibly in a worker process.

Every job returns an ``Outcome`` and never raises for a bad file: the file's failure is a
value carrying the message of whatever refused it, and the path it concerns (the input, or
the output when writing failed), so that one bad file never stops the others and nothing
unpicklable (such as the module's internal-failure exception) has to cross back from a
worker. Interrupts are not failures of a file: they pass through.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from tovik_mask_tools import RecordSummary, describe_record, encode_mask, reconstruct_masks
from tovik_mask_tools._files import OutputError, Target, refuse_existing, write_atomically
from tovik_mask_tools._images import is_array_file, read_mask, write_mask
from tovik_mask_tools._sizes import fit_problem


@dataclass(frozen=True)
class RecordInfo:
    rows: int
    change_points: int
    least_width: int
    record_bytes: int


@dataclass(frozen=True)
class Outcome:
    source: str
    error: str | None = None
    info: RecordInfo | None = None
    subject: str | None = None  # the path an error concerns, when it is not the input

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


def _run(source: str, work: Callable[[], Outcome]) -> Outcome:
    try:
        return work()
    except (KeyboardInterrupt, SystemExit):
        raise
    except OutputError as error:
        return Outcome(source, error=error.reason, subject=error.path)
    except BaseException as error:  # also the module's internal failure, a BaseException
        return Outcome(source, error=failure_text(error))


def read_record(source: str, width: int | None, height: int | None) -> tuple[bytes, RecordSummary]:
    """A record's bytes and what they hold, refused plainly when they do not fit the size,
    before any decoding (whose refusal would name the record's place in a batch)."""
    record = Path(source).read_bytes()
    summary = describe_record(record)
    problem = fit_problem(summary, width, height)
    if problem:
        raise FileProblem(problem)
    return record, summary


def decode_one(source: str, target: Target, width: int, height: int,
               scale: float | None) -> Outcome:
    """Reads a record, checks that it fits, reconstructs it and writes the mask (as .npy or
    PNG by the target's suffix). The command has checked the size against memory. A PNG
    takes the 8-bit levels, decoded as such; .npy the float32 values."""
    def work() -> Outcome:
        refuse_existing(target)
        record, _ = read_record(source, width, height)
        as_array = is_array_file(Path(target.path))
        mask = reconstruct_masks([record], width, height, None if scale is None else (scale,),
                                 dtype=np.float32 if as_array else np.uint8, threads=1)[0]
        write_atomically(target, lambda file: write_mask(mask, file, as_array))
        return Outcome(source)

    return _run(source, work)


def encode_one(source: str, target: Target, gray_from: str | None) -> Outcome:
    def work() -> Outcome:
        refuse_existing(target)
        record = encode_mask(read_mask(Path(source), gray_from))
        write_atomically(target, lambda file: file.write(record))
        return Outcome(source)

    return _run(source, work)


def info_one(source: str, width: int | None, height: int | None) -> Outcome:
    def work() -> Outcome:
        record, summary = read_record(source, width, height)
        return Outcome(source, info=RecordInfo(summary.rows, summary.change_points, summary.least_width,
                                             record_bytes=len(record)))

    return _run(source, work)
