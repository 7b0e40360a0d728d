"""The user's files: what the inputs are, and writing an output so that the user never loses a
file and never finds half of one.

An input is a file, a folder (its files of the right kind) or ``-`` for standard input, read
once by the process that started the run. An output is a file, or ``-`` for standard output.

Every output file is written to a temporary file beside it and renamed into place only when it
is complete. An existing file is replaced only when the caller asked for it (``--force``), and
it stays whole until its replacement is ready; with ``--skip-existing`` it is left alone. The
temporary file's name is known to the process that started the run, so that it can remove what
a worker it had to stop left behind.
"""

from __future__ import annotations

import errno
import os
import stat
import sys
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import BinaryIO

STANDARD_STREAM = "-"


class OutputError(Exception):
    """A failure that concerns the output file, not the input: reported under its path."""

    def __init__(self, path: str, reason: str) -> None:
        super().__init__(reason)
        self.path = path
        self.reason = reason


class OutputExists(OutputError):
    """The output is there already, and the run may not replace it."""

    def __init__(self, path: str) -> None:
        super().__init__(path, "already exists; pass --force to replace it")


class InputError(Exception):
    """Inputs that cannot be taken as given: a usage error, before any work."""


@dataclass(frozen=True)
class Source:
    """One input: ``name`` is how messages call it (the path as given or found in a folder,
    ``-`` for standard input), ``data`` the bytes of standard input, read once."""

    name: str
    data: bytes | None = None
    in_folder: bool = False  # found in a folder given as input

    def read_bytes(self) -> bytes:
        return self.data if self.data is not None else Path(self.name).read_bytes()

    @property
    def is_standard_input(self) -> bool:
        return self.data is not None


def _folder_files(folder: str, wanted: Callable[[str], bool]) -> list[str]:
    """The files of the wanted kind in ``folder``, sorted by name; hidden files (this
    command's own temporary files among them) and folders are not taken."""
    with os.scandir(folder) as entries:
        names = sorted(entry.name for entry in entries
                       if not entry.name.startswith(".") and wanted(entry.name)
                       and entry.is_file())
    return [os.path.join(folder, name) for name in names]


def gather_sources(given: Sequence[str], wanted: Callable[[str], bool], kinds: str,
                   read_standard_input: Callable[[], bytes]) -> list[Source]:
    """The inputs as given, each folder replaced by its files of the wanted kind (not those
    of its subfolders), ``-`` by the bytes of standard input. A folder without such files,
    or ``-`` given twice, raises ``InputError``; a file that cannot be read is left for its
    job to report."""
    sources: list[Source] = []
    standard_input_taken = False
    for name in given:
        if name == STANDARD_STREAM:
            if standard_input_taken:
                raise InputError("-: standard input can be read only once")
            standard_input_taken = True
            try:
                data = read_standard_input()
            except OSError as error:
                raise InputError(f"-: cannot read standard input: {error.strerror or error}") \
                    from None
            sources.append(Source(name, data))
        elif os.path.isdir(name):
            try:
                files = _folder_files(name, wanted)
            except OSError as error:
                raise InputError(f"{name}: {error.strerror or error}") from None
            if not files:
                raise InputError(f"{name}: the folder holds no {kinds} files")
            sources.extend(Source(path, in_folder=True) for path in files)
        else:
            sources.append(Source(name))
    return sources


def file_identity(path: str) -> tuple[int, int] | None:
    """The device and inode behind ``path`` (through symlinks), None when there is none."""
    try:
        status = os.stat(path)
    except (OSError, ValueError):
        return None
    return status.st_dev, status.st_ino


def standard_output_identity() -> tuple[int, int] | None:
    """The file that standard output writes into, when it is a regular file."""
    try:
        status = os.fstat(sys.stdout.fileno())
    except (OSError, ValueError, AttributeError):
        return None
    return (status.st_dev, status.st_ino) if stat.S_ISREG(status.st_mode) else None


@dataclass(frozen=True)
class Target:
    """Where one output goes (``-`` for standard output), the temporary file it is written to
    first, and what an existing file there means: replaced (``force``), left alone
    (``skip``), or else a failure."""

    path: str
    temp: str
    force: bool
    skip: bool = False

    @property
    def is_standard_output(self) -> bool:
        return self.path == STANDARD_STREAM


def temp_path(path: Path, run: str, index: int) -> Path:
    """A hidden name in the output's own folder (so that the rename stays on one file
    system), unique to this run and job, short whatever the output's name is."""
    return path.parent / f".tovik-mask-{run}-{index}.part"


def refuse_existing(target: Target) -> None:
    """Fails before any work is done on a file whose output would replace one unasked."""
    if not target.force and not target.is_standard_output and os.path.lexists(target.path):
        raise OutputExists(target.path)


def _os_reason(error: OSError) -> str:
    return error.strerror or str(error)


def write_output(target: Target, write: Callable[[BinaryIO], object]) -> None:
    """Runs ``write`` on the output: straight on standard output, else through a temporary
    file that is made durable and moved into place."""
    if target.is_standard_output:
        stream = sys.stdout.buffer
        write(stream)
        stream.flush()
        return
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
        raise OutputExists(target.path) from None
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
