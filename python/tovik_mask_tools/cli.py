"""tovik-mask: decode, encode and inspect CompactMaskModel records from the command line.

    tovik-mask decode RECORD... [--width W] [--height H] [--scale F] -o OUT [--format png|npy]
    tovik-mask encode IMAGE... -o OUT [--gray-from CHANNEL]
    tovik-mask encode --from-coco ANNOTATIONS -o DIR
    tovik-mask info RECORD... [--width W] [--height H]

``encode`` writes the mask's size into the record (``{"width": W, "height": H, "data":
rows}``, keys the decoder skips), and ``decode`` and ``info`` take the size from there;
``--width`` and ``--height`` override it, each dimension alone, and are needed for records
that carry no size.

An input is a file, ``-`` for standard input, or a folder: its files of the right kind
(``*.msgpack``; images and ``.npy`` for ``encode``), sorted by name, not those of its
subfolders. One file in, one file out: OUT is that file, or ``-`` for standard output. Several
files, or a folder: OUT is a folder (made if it is missing) and each output is named after
its input. An output is never one of the inputs; no existing file is replaced without
--force (--skip-existing leaves such outputs alone, so that a stopped run can be resumed),
and every output appears whole or not at all. Many files are spread over all cores, with a
progress bar when standard error is a terminal. A file that cannot be read or converted is
reported as "name: message" on standard error and the others go on (``info`` reports in
input order). Ctrl-C, SIGTERM and SIGHUP stop a run at once, with the exit status 128 + the
signal and no file left half-written.
"""

from __future__ import annotations

import argparse
import math
import os
import secrets
import signal
import sys
import textwrap
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from importlib import metadata
from pathlib import Path

import numpy as np

from tovik_mask_tools import _jobs, _runner
from tovik_mask_tools._files import (
    STANDARD_STREAM, InputError, Source, Target, file_identity, gather_sources,
    standard_output_identity, temp_path)
from tovik_mask_tools._images import (
    GRAY_SOURCES, IMAGE_SUFFIXES, INSTALL_HINT, is_array_source, is_mask_file, pillow_missing)
from tovik_mask_tools._jobs import Outcome, RecordInfo
from tovik_mask_tools._runner import Job, Progress, Stopped
from tovik_mask_tools._sizes import LARGEST_SIZE, available_memory, memory_problem

EXIT_STATUS = """\
exit status:
  0    every file was done (or skipped by --skip-existing)
  1    some file failed (the others were still done), or a resource was missing
  2    usage error: nothing was done
  130  interrupted by Ctrl-C; 143 for SIGTERM, 129 for SIGHUP (128 + the signal);
       no partial or temporary file is left
  141  standard output was closed early (as by "| head")
"""


def _cores() -> int:
    """The cores this process may run on."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0)) or 1
    return os.cpu_count() or 1


def _version() -> str:
    try:
        return metadata.version("tovik-mask")
    except metadata.PackageNotFoundError:
        return "unknown (not installed)"


def _whole(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None


def _size(text: str) -> int:
    value = _whole(text)
    if not 0 <= value <= LARGEST_SIZE:
        raise argparse.ArgumentTypeError(f"must lie in 0 to 2^64 - 1 ({LARGEST_SIZE}): {text}")
    return value


def _positive(text: str) -> int:
    value = _whole(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text}")
    return value


def _factor(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None
    if math.isnan(value) or value <= 0:
        raise argparse.ArgumentTypeError(
            f"must be a positive number, not {text}: a NaN, zero or negative factor "
            "gives an empty mask")
    # The factor is taken in single precision: it must stay a positive finite number there.
    single = float(np.float32(value)) if value <= float(np.finfo(np.float32).max) else math.inf
    if not math.isfinite(single):
        raise argparse.ArgumentTypeError(f"must be a finite number below 3.4e38, not {text}")
    if single == 0:
        raise argparse.ArgumentTypeError(
            f"is too small for a single-precision factor and would be 0: {text}")
    return value


def _paragraph(text: str) -> str:
    return textwrap.fill(text, 79)


def build_parser() -> argparse.ArgumentParser:
    formatter = argparse.RawDescriptionHelpFormatter
    parser = argparse.ArgumentParser(
        prog="tovik-mask", formatter_class=formatter, epilog=EXIT_STATUS,
        description=_paragraph(
            "Decode, encode and inspect CompactMaskModel mask records. An input is a file, a "
            "folder (its files of the right kind, sorted by name, not recursive) or - for "
            "standard input."))
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    shared = argparse.ArgumentParser(add_help=False)
    shared.add_argument("-j", "--jobs", type=_positive, default=_cores(),
                        help="worker processes for several files (default: all cores)")
    shared.add_argument("-q", "--quiet", action="store_true",
                        help="no progress bar (errors are still reported)")
    writing = argparse.ArgumentParser(add_help=False)
    existing = writing.add_mutually_exclusive_group()
    existing.add_argument("-f", "--force", action="store_true",
                          help="replace output files that exist (each stays whole until its "
                               "replacement is complete); an input is never replaced")
    existing.add_argument("--skip-existing", action="store_true",
                          help="leave output files that exist alone and do only the others, "
                               "as when resuming a run that was stopped (their count is "
                               "printed at the end, unless --quiet)")

    decode = commands.add_parser(
        "decode", parents=[shared, writing], formatter_class=formatter, epilog=EXIT_STATUS,
        help="records to 8-bit grayscale PNG or float32 .npy",
        description=_paragraph(
            "Reconstruct records as 8-bit grayscale PNG images (value v is pixel v) or as "
            ".npy arrays of the float32 values v / 255. The mask's size is the one the record"
            " gives (as encode writes it); --width and --height override it, each alone, and "
            "are needed for a record without one."))
    decode.add_argument("records", nargs="+", metavar="RECORD",
                        help="record files, folders of *.msgpack files, or - for standard "
                             "input")
    decode.add_argument("--width", type=_size,
                        help="mask width (default: the width the record gives)")
    decode.add_argument("--height", type=_size,
                        help="mask height (default: the height the record gives)")
    decode.add_argument("--scale", type=_factor,
                        help="resize by this positive factor (nearest neighbour)")
    decode.add_argument("-o", "--output", required=True, metavar="OUT",
                        help="a .png or .npy file for one record, or - for standard output; "
                             "a folder (made if missing) for several or for a folder, or for "
                             "one when OUT ends in /")
    decode.add_argument("--format", choices=("png", "npy"),
                        help="output format (default: OUT's suffix; png in a folder or on "
                             "standard output)")
    decode.set_defaults(command_parser=decode)

    encode = commands.add_parser(
        "encode", parents=[shared, writing], formatter_class=formatter, epilog=EXIT_STATUS,
        help="PNG or .npy masks to records",
        description=_paragraph(
            'Encode masks as the smallest records that carry their size: {"width": W, '
            '"height": H, "data": rows}. 8-bit grayscale images, or .npy arrays of integers '
            "in 0 ... 255, booleans (as 0 and 255), or floats in [0, 1]. Colour images are "
            "refused unless --gray-from says how to make them gray."))
    encode.add_argument("images", nargs="*", metavar="IMAGE",
                        help="image or .npy files, folders of them (" + " ".join(
                            f"*{suffix}" for suffix in (*IMAGE_SUFFIXES, ".npy")) + "), or - "
                        "for standard input (a PNG or .npy, told apart by its first bytes)")
    encode.add_argument("-o", "--output", required=True, metavar="OUT",
                        help="the record file for one image, or - for standard output; a "
                             "folder (made if missing) for several or for a folder, or for "
                             "one when OUT ends in /")
    encode.add_argument("--gray-from", choices=GRAY_SOURCES, metavar="CHANNEL",
                        help="make colour images gray by luma (0.299 R + 0.587 G + 0.114 B) "
                             "or by taking one channel: " + ", ".join(GRAY_SOURCES))
    encode.add_argument("--from-coco", metavar="ANNOTATIONS",
                        help="instead of images, a COCO annotations file (- for standard "
                             "input): one record per annotation, OUT/<annotation id>.msgpack "
                             "(needs pycocotools: pip install 'tovik-mask[coco]')")
    encode.set_defaults(command_parser=encode)

    info = commands.add_parser(
        "info", parents=[shared], formatter_class=formatter, epilog=EXIT_STATUS,
        help="what records hold and how compact they are",
        description=_paragraph(
            "Print each record's rows, change points, the size of the mask it describes and "
            "its size against the raw 8-bit mask, in input order (errors too, on standard "
            "error). The size is the one the record gives, or --width and --height, each "
            "alone; where neither gives it, the least one the record fits. A record that does"
            " not fit its size is reported as a failure."))
    info.add_argument("records", nargs="+", metavar="RECORD",
                      help="record files, folders of *.msgpack files, or - for standard input")
    info.add_argument("--width", type=_size,
                      help="the mask's real width (default: the width the record gives)")
    info.add_argument("--height", type=_size,
                      help="the mask's real height (default: the height the record gives)")
    info.set_defaults(command_parser=info)
    return parser


# ---------------------------------------------------------------------------------------------
# checking the options and the files


def _names_folder(out: str) -> bool:
    return out.endswith(os.sep) or bool(os.altsep and out.endswith(os.altsep)) or Path(out).is_dir()


def _is_record_file(name: str) -> bool:
    return name.lower().endswith(".msgpack")


def _read_standard_input() -> bytes:
    if sys.stdin is None:
        raise OSError("standard input is closed")
    return sys.stdin.buffer.read()


def _sources(parser: argparse.ArgumentParser, args: argparse.Namespace) -> list[Source]:
    given: list[str]
    if args.command == "encode":
        given, wanted, kinds = args.images, is_mask_file, "image or .npy"
    else:
        given, wanted, kinds = args.records, _is_record_file, "*.msgpack"
    try:
        return gather_sources(given, wanted, kinds, _read_standard_input)
    except InputError as error:
        parser.error(str(error))


def _to_folder(args: argparse.Namespace, sources: Sequence[Source]) -> bool:
    """Whether OUT is a folder: for several inputs or a folder given as input, and when OUT
    says so (it ends in / or is a folder)."""
    return (len(sources) > 1 or any(source.in_folder for source in sources)
            or (args.output != STANDARD_STREAM and _names_folder(args.output)))


def _check_streams(parser: argparse.ArgumentParser, args: argparse.Namespace,
                   sources: Sequence[Source], to_folder: bool) -> None:
    if args.output == STANDARD_STREAM:
        if any(source.in_folder for source in sources):
            parser.error("-o -: standard output takes exactly one output, and a folder as "
                         "input gives a folder of outputs")
        if to_folder:
            parser.error(f"-o -: standard output takes exactly one output, and {len(sources)} "
                         f"inputs give {len(sources)}")
        if sys.stdout.isatty():
            parser.error("-o -: standard output is a terminal, and the output is binary; "
                         "redirect it to a file or a pipe")
    elif to_folder and any(source.is_standard_input for source in sources):
        parser.error("-: standard input has no name for its output in a folder; give it "
                     "alone, with -o FILE or -o -")


def _outputs(parser: argparse.ArgumentParser, sources: Sequence[Source], out: str,
             to_folder: bool, suffix: str) -> tuple[list[str], Path | None]:
    """OUT itself for one source (unless OUT is a folder); else OUT/<stem><suffix> each.
    Also the folder that must exist for them (None for standard output)."""
    if out == STANDARD_STREAM:
        return [STANDARD_STREAM], None
    if not to_folder:
        return [out], Path(out).parent
    folder = Path(out)
    if folder.exists() and not folder.is_dir():
        parser.error(f"-o/--output: {out} is a file, and the outputs go into a folder")
    targets = [str(folder / (Path(source.name).stem + suffix)) for source in sources]
    seen: dict[str, str] = {}
    for source, target in zip(sources, targets):
        if target in seen:
            parser.error(f"{seen[target]} and {source.name} would both be written to {target}")
        seen[target] = source.name
    return targets, folder


def _refuse_inputs_as_outputs(parser: argparse.ArgumentParser, sources: Sequence[Source],
                              paths: Sequence[str]) -> None:
    """An output that is one of the inputs (by any path to the same file) would be lost
    with its input: refused, even with --force."""
    inputs: dict[tuple[int, int], str] = {}
    for source in sources:
        identity = None if source.is_standard_input else file_identity(source.name)
        if identity is not None:
            inputs.setdefault(identity, source.name)
    for path in paths:
        if path == STANDARD_STREAM:
            identity, shown = standard_output_identity(), "- (standard output)"
        else:
            identity, shown = file_identity(path), path
        if identity in inputs:
            parser.error(f"the output {shown} is the input {inputs[identity]}: an input is "
                         "never replaced, even with --force")


def _make_folder(parser: argparse.ArgumentParser, folder: Path) -> None:
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        parser.error(f"-o/--output: cannot make the folder {folder}: "
                     f"{error.strerror or error}")


def _decode_format(parser: argparse.ArgumentParser, args: argparse.Namespace,
                   to_folder: bool) -> str:
    """The output format, from --format and OUT's suffix, which must agree."""
    if to_folder or args.output == STANDARD_STREAM:
        return args.format or "png"
    suffix = Path(args.output).suffix.lower()
    if suffix not in (".png", ".npy"):
        parser.error("-o/--output: for one record, OUT is a .png or .npy file, or a folder "
                     "(an existing one, or a name ending in /), or - for standard output")
    if args.format is not None and args.format != suffix[1:]:
        parser.error(f"--format {args.format} contradicts the output's suffix {suffix}")
    return suffix[1:]


def _decode_workers(parser: argparse.ArgumentParser, args: argparse.Namespace,
                    form: str) -> int | str:
    """How many files may be decoded at once in the memory there is, when the options give
    the size; a reason when not even one may. (A size that the records give is checked for
    each record.)"""
    width, height, need = _jobs.mask_need(args.width, args.height, args.scale, form)
    if form == "png" and width * height == 0:
        parser.error(f"the mask would be {width} x {height}, and a PNG cannot be empty; "
                     "write .npy instead")
    problem = memory_problem(need, f"a {width} x {height} mask")
    if problem:
        return problem
    workers: int = args.jobs
    return max(1, min(workers, available_memory() // need if need else workers))


def _missing_pillow(args: argparse.Namespace, form: str | None,
                    sources: Sequence[Source]) -> str | None:
    """What needs Pillow in this command, when it is not installed."""
    if not pillow_missing():
        return None
    if args.command == "decode" and form == "png":
        return "writing PNG images"
    if args.command == "encode":
        image = next((source for source in sources if not is_array_source(source)), None)
        if image is not None:
            return f"reading images such as {image.name}"
    return None


# ---------------------------------------------------------------------------------------------
# running


def _info_line(outcome: Outcome, info: RecordInfo) -> str:
    size = "at least " if info.width is None or info.height is None else ""
    described_width = info.least_width if info.width is None else info.width
    described_height = info.rows if info.height is None else info.height
    raw = described_width * described_height
    ratio = f"{info.record_bytes / raw:.4f}" if raw else "n/a"
    return (f"{outcome.source}: {info.rows} rows, {info.change_points} change points, "
            f"a mask of {size}{described_width}x{described_height}; "
            f"{info.record_bytes} record bytes for {raw} raw bytes, ratio {ratio}")


def _targets(paths: Sequence[str], force: bool, skip: bool) -> list[Target]:
    run = f"{os.getpid()}-{secrets.token_hex(4)}"
    return [Target(path, "" if path == STANDARD_STREAM else
                   str(temp_path(Path(path), run, index)), force, skip)
            for index, path in enumerate(paths)]


@dataclass
class _Plan:
    """What a command does: the jobs, the names of their sources, their temporary files, the
    workers to run them on, and how many files were skipped as done already."""

    sources: list[str]
    jobs: list[Job]
    temps: list[str]
    workers: int
    skipped: int = 0


def _plan(args: argparse.Namespace) -> _Plan | str:
    """Checks the options and the files and makes the jobs; or the one-line reason the
    command cannot run here."""
    command_parser: argparse.ArgumentParser = args.command_parser
    sources = _sources(command_parser, args)
    names = [source.name for source in sources]
    if args.command == "info":
        jobs: list[Job] = [(_jobs.info_one, (source, args.width, args.height))
                           for source in sources]
        return _Plan(names, jobs, [], args.jobs)
    to_folder = _to_folder(args, sources)
    _check_streams(command_parser, args, sources, to_folder)
    workers: int = args.jobs
    form: str | None = None
    if args.command == "decode":
        form = _decode_format(command_parser, args, to_folder)
        suffix = "." + form
    else:
        suffix = ".msgpack"
    paths, folder = _outputs(command_parser, sources, args.output, to_folder, suffix)
    _refuse_inputs_as_outputs(command_parser, sources, paths)
    size_checked = args.command == "decode" and args.width is not None and args.height is not None
    if size_checked:
        fitting = _decode_workers(command_parser, args, str(form))
        if isinstance(fitting, str):
            return fitting
        workers = fitting
    missing = _missing_pillow(args, form, sources)
    if missing:
        return f"{missing} needs Pillow, which is not installed: {INSTALL_HINT}"
    skipped = 0
    if args.skip_existing:
        kept = [(source, path) for source, path in zip(sources, paths)
                if path == STANDARD_STREAM or not os.path.lexists(path)]
        skipped = len(sources) - len(kept)
        sources, paths = [source for source, _ in kept], [path for _, path in kept]
    if folder is not None and sources:
        _make_folder(command_parser, folder)
    targets = _targets(paths, args.force, args.skip_existing)
    make: Callable[[Source, Target], Job]
    if args.command == "decode":
        def make(source: Source, target: Target) -> Job:
            return (_jobs.decode_one, (source, target, args.width, args.height, args.scale,
                                       form, size_checked))
    else:
        def make(source: Source, target: Target) -> Job:
            return (_jobs.encode_one, (source, target, args.gray_from))
    return _Plan([source.name for source in sources],
                 [make(source, target) for source, target in zip(sources, targets)],
                 [target.temp for target in targets if target.temp], workers, skipped)


def _show_bar(args: argparse.Namespace, files: int) -> bool:
    if args.quiet or files <= 1 or not sys.stderr.isatty():
        return False
    if not _runner.bar_available():
        print(f"tovik-mask: no progress bar without tqdm: {INSTALL_HINT} (or pass --quiet)",
              file=sys.stderr)
        return False
    return True


def _tell_skipped(args: argparse.Namespace, skipped: int) -> None:
    if skipped and not args.quiet:
        print(f"tovik-mask: skipped {skipped} {'file' if skipped == 1 else 'files'} whose "
              "output exists", file=sys.stderr)


def _encode_from_coco(args: argparse.Namespace) -> int:
    from tovik_mask_tools import _coco_files

    parser: argparse.ArgumentParser = args.command_parser
    if args.images:
        parser.error("--from-coco takes no IMAGE: the masks come from the annotations")
    if args.gray_from is not None:
        parser.error("--gray-from applies to images, not to --from-coco")
    failed, total, skipped = _coco_files.encode_annotations(
        args.from_coco, args.output, args.force, args.skip_existing, args.jobs,
        lambda jobs: _show_bar(args, jobs), parser.error)
    _tell_skipped(args, skipped)
    if total is None or failed:
        if total is not None:
            print(f"tovik-mask: {failed} of {total} annotations failed", file=sys.stderr)
        return 1
    return 0


def _execute(args: argparse.Namespace) -> int:
    if args.command == "encode" and args.from_coco is not None:
        return _encode_from_coco(args)
    if args.command == "encode" and not args.images:
        args.command_parser.error("the following arguments are required: IMAGE")
    plan = _plan(args)
    if isinstance(plan, str):
        print(f"tovik-mask: {plan}", file=sys.stderr)
        return 1

    def print_info(outcome: Outcome, progress: Progress) -> None:
        if outcome.info is not None:
            progress.write(_info_line(outcome, outcome.info), sys.stdout)

    info = args.command == "info"
    outcomes = _runner.run(plan.jobs, plan.sources, plan.temps, plan.workers, args.command,
                           _show_bar(args, len(plan.jobs)), print_info if info else None,
                           errors_in_order=info)
    skipped = plan.skipped + sum(outcome.skipped for outcome in outcomes)
    _tell_skipped(args, skipped)
    failed = sum(outcome.error is not None for outcome in outcomes)
    if failed:
        print(f"tovik-mask: {failed} of {len(outcomes)} files failed", file=sys.stderr)
        return 1
    return 0


def _quiet_broken_pipe() -> int:
    """The reader of standard output went away (``| head``): end quietly with the status
    of a tool that SIGPIPE ended, as other tools do. (Dying by the signal itself would leave
    the worker pool's resources to a warning from the process that tracks them.)"""
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())  # nothing more reaches the closed pipe at exit
    os.close(devnull)
    return 128 + signal.SIGPIPE


def _names_as_given() -> None:
    """File names that are not valid in the locale's encoding are written back as the bytes
    they were given as, as other tools do, instead of failing to print."""
    for stream in (sys.stdout, sys.stderr):
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure is not None:
            reconfigure(errors="surrogateescape")


def _say_stopped(stopped: Stopped) -> None:
    if not stopped.total:
        return
    try:
        print(f"tovik-mask: stopped after {stopped.done} of {stopped.total} files",
              file=sys.stderr, flush=True)
    except OSError:
        pass  # the terminal that a SIGHUP announced is gone


def main(argv: Sequence[str] | None = None) -> int:
    _names_as_given()
    try:
        parser = build_parser()
        args = parser.parse_args(argv)
        _runner.stop_on_ending_signals()
        return _execute(args)
    except Stopped as stopped:
        _say_stopped(stopped)
        return stopped.status
    except KeyboardInterrupt:
        return 128 + signal.SIGINT
    except BrokenPipeError:
        return _quiet_broken_pipe()


if __name__ == "__main__":
    sys.exit(main())
