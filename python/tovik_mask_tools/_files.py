"""Writing an output so that the user never loses a file and never finds half of one.

Every output is written to a temporary file beside it and renamed into place only when it is
complete. An existing file is replaced only when the caller asked for it (``--force``), and
it stays whole until its replacement is ready. The temporary file's name is known to the
process that started the run, so that it can remove what a worker it had to stop left behind.
"""

from __future__ import annotations

import errno
import os
import stat
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import BinaryIO


class OutputError(Exception):
    """A failure that concerns the output file, not the input: reported under its path."""

    def __init__(self, path: str, reason: str) -> None:
        super().__init__(reason)
        self.path = path
        self.reason = reason


@dataclass(frozen=True)
class Target:
    """Where one output goes, the temporary file it is written to first, and whether an
    existing file there may be replaced."""

    path: str
    temp: str
    force: bool


def temp_path(path: Path, run: str, index: int) -> Path:
    """A hidden name in the output's own folder (so that the rename stays on one file
    system), unique to this run and job, short whatever the output's name is."""
    return path.parent / f".tovik-mask-{run}-{index}.part"


def refuse_existing(target: Target) -> None:
    """Fails before any work is done on a file whose output would replace one unasked."""
    if not target.force and os.path.lexists(target.path):
        raise OutputError(target.path, "already exists; pass --force to replace it")


def _os_reason(error: OSError) -> str:
    return error.strerror or str(error)


def write_atomically(target: Target, write: Callable[[BinaryIO], object]) -> None:
    """Runs ``write`` on the temporary file, makes it durable, and moves it into place."""
    refuse_existing(target)
    temp = target.temp
    try:
        descriptor = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
    except OSError as error:
        raise OutputError(target.path, _os_reason(error)) from error
    try:
        with os.fdopen(descriptor, "wb") as file:
            write(file)
            file.flush()
            os.fsync(file.fileno())
        _move_into_place(temp, target)
    except BaseException as error:  # an interrupt too: never leave the temporary file
        try:
            os.unlink(temp)
        except FileNotFoundError:
            pass
        if isinstance(error, OSError):
            raise OutputError(target.path, _os_reason(error)) from error
        raise


def _move_into_place(temp: str, target: Target) -> None:
    if target.force:
        try:
            mode = stat.S_IMODE(os.stat(target.path).st_mode)
        except FileNotFoundError:
            pass
        else:
            os.chmod(temp, mode)  # a replaced file keeps its permissions
        os.replace(temp, target.path)
        return
    # A hard link never replaces what appeared at the path since the check above.
    try:
        os.link(temp, target.path)
    except FileExistsError:
        raise OutputError(target.path, "already exists; pass --force to replace it") from None
    except OSError as error:
        if error.errno not in (errno.EPERM, errno.ENOTSUP, errno.EOPNOTSUPP, errno.EMLINK):
            raise
        # A file system without hard links: the check and the rename are as close as can be.
        refuse_existing(target)
        os.rename(temp, target.path)
        return
    os.unlink(temp)


def remove_temps(paths: list[str]) -> None:
    """Removes the temporary files of a run that was stopped; the missing ones are fine."""
    for path in paths:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        except OSError:
            pass  # a folder that went away or turned read-only: nothing more to do there
