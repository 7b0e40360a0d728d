"""tovik-mask: decode, encode and inspect CompactMaskModel records from the command line.

    tovik-mask decode RECORD... --width W --height H [--scale F] -o OUT [--format png|npy]
    tovik-mask encode IMAGE... -o OUT [--gray-from CHANNEL]
    tovik-mask encode --from-coco ANNOTATIONS -o DIR
    tovik-mask info RECORD... [--width W] [--height H]

One file in, one file out: OUT is that file. Several files: OUT is a folder (made if it
is missing) and each output is named after its input. No existing file is replaced without
--force, and every output appears whole or not at all. Many files are spread over all cores,
with a progress bar when standard error is a terminal. A file that cannot be read or
converted is reported as "name: message" on standard error and the others go on.
"""

from __future__ import annotations

import argparse
import math
import os
import secrets
import signal
import sys
from collections.abc import Sequence
from importlib import metadata
from pathlib import Path

import numpy as np

from tovik_mask_tools import _jobs, _runner
from tovik_mask_tools._files import Target, temp_path
from tovik_mask_tools._images import GRAY_SOURCES, INSTALL_HINT, is_array_file, pillow_missing
from tovik_mask_tools._jobs import Outcome, RecordInfo
from tovik_mask_tools._runner import Job, Progress, Stopped
from tovik_mask_tools._sizes import LARGEST_SIZE, available_memory, memory_problem, scaled_size

EXIT_STATUS = """\
exit status:
  0    every file was done
  1    some file failed (the others were still done), or a resource was missing
  2    usage error: nothing was done
  130  interrupted by Ctrl-C (128 + the signal when ended by SIGTERM or SIGHUP);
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


def build_parser() -> argparse.ArgumentParser:
    formatter = argparse.RawDescriptionHelpFormatter
    parser = argparse.ArgumentParser(
        prog="tovik-mask", formatter_class=formatter, epilog=EXIT_STATUS,
        description="Decode, encode and inspect CompactMaskModel mask records.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    shared = argparse.ArgumentParser(add_help=False)
    shared.add_argument("-j", "--jobs", type=_positive, default=_cores(),
                        help="worker processes for several files (default: all cores)")
    shared.add_argument("-q", "--quiet", action="store_true",
                        help="no progress bar (errors are still reported)")
    writing = argparse.ArgumentParser(add_help=False)
    writing.add_argument("-f", "--force", action="store_true",
                         help="replace output files that exist (each stays whole until its "
                              "replacement is complete)")

    decode = commands.add_parser(
        "decode", parents=[shared, writing], formatter_class=formatter, epilog=EXIT_STATUS,
        help="records to 8-bit grayscale PNG or float32 .npy",
        description="Reconstruct records as 8-bit grayscale PNG images (value v is pixel v) "
                    "or as .npy arrays of the float32 values v / 255.")
    decode.add_argument("records", nargs="+", metavar="RECORD", help="record files")
    decode.add_argument("--width", type=_size, required=True, help="mask width")
    decode.add_argument("--height", type=_size, required=True, help="mask height")
    decode.add_argument("--scale", type=_factor,
                        help="resize by this positive factor (nearest neighbour)")
    decode.add_argument("-o", "--output", required=True, metavar="OUT",
                        help="a .png or .npy file for one record; a folder (made if missing) "
                             "for several, or for one when OUT ends in /")
    decode.add_argument("--format", choices=("png", "npy"),
                        help="output format (default: png in a folder, else OUT's suffix)")
    decode.set_defaults(command_parser=decode)

    encode = commands.add_parser(
        "encode", parents=[shared, writing], formatter_class=formatter, epilog=EXIT_STATUS,
        help="PNG or .npy masks to records",
        description="Encode masks as the smallest records: 8-bit grayscale images, or .npy "
                    "arrays of integers in 0 ... 255, booleans (as 0 and 255), or floats in "
                    "[0, 1]. Colour images are refused unless --gray-from says how to make "
                    "them gray.")
    encode.add_argument("images", nargs="*", metavar="IMAGE", help="PNG or .npy files")
    encode.add_argument("-o", "--output", required=True, metavar="OUT",
                        help="the record file for one image; a folder (made if missing) for "
                             "several, or for one when OUT ends in /")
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
        description="Print each record's rows, change points, the size of the mask it "
                    "describes and its size against the raw 8-bit mask. Without --width "
                    "and --height, the size is the least one the record fits; with them, a "
                    "record that does not fit that size is reported as a failure.")
    info.add_argument("records", nargs="+", metavar="RECORD", help="record files")
    info.add_argument("--width", type=_size, help="the mask's real width")
    info.add_argument("--height", type=_size, help="the mask's real height")
    info.set_defaults(command_parser=info)
    return parser


# ---------------------------------------------------------------------------------------------
# checking the options


def _names_folder(out: str) -> bool:
    return out.endswith(os.sep) or bool(os.altsep and out.endswith(os.altsep)) or Path(out).is_dir()


def _outputs(parser: argparse.ArgumentParser, sources: Sequence[str], out: str,
             suffix: str) -> tuple[list[Path], Path]:
    """OUT itself for one source (unless OUT names a folder); else OUT/<stem><suffix> each.
    Also the folder that must exist for them."""
    if len(sources) == 1 and not _names_folder(out):
        return [Path(out)], Path(out).parent
    folder = Path(out)
    if folder.exists() and not folder.is_dir():
        parser.error(f"-o/--output: {out} is a file, and the outputs go into a folder")
    targets = [folder / (Path(source).stem + suffix) for source in sources]
    seen: dict[Path, str] = {}
    for source, target in zip(sources, targets):
        if target in seen:
            parser.error(f"{seen[target]} and {source} would both be written to {target}")
        seen[target] = source
    return targets, folder


def _make_folder(parser: argparse.ArgumentParser, folder: Path) -> None:
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except OSError as error:
        parser.error(f"-o/--output: cannot make the folder {folder}: "
                     f"{error.strerror or error}")


def _decode_format(parser: argparse.ArgumentParser, args: argparse.Namespace) -> str:
    """The output format, from --format and OUT's suffix, which must agree."""
    if len(args.records) > 1 or _names_folder(args.output):
        return args.format or "png"
    suffix = Path(args.output).suffix.lower()
    if suffix not in (".png", ".npy"):
        parser.error("-o/--output: for one record, OUT is a .png or .npy file, or a folder "
                     "(an existing one, or a name ending in /)")
    if args.format is not None and args.format != suffix[1:]:
        parser.error(f"--format {args.format} contradicts the output's suffix {suffix}")
    return suffix[1:]


def _decode_workers(parser: argparse.ArgumentParser, args: argparse.Namespace,
                    form: str) -> int | str:
    """How many files may be decoded at once in the memory there is; a reason when not even
    one may. A PNG needs its 8-bit levels beside the float32 mask."""
    width, height = scaled_size(args.width, args.scale), scaled_size(args.height, args.scale)
    cells = width * height
    if form == "png" and cells == 0:
        parser.error(f"the mask would be {width} x {height}, and a PNG cannot be empty; "
                     "write .npy instead")
    need = cells * (5 if form == "png" else 4)
    problem = memory_problem(need, f"a {width} x {height} mask")
    if problem:
        return problem
    workers: int = args.jobs
    return max(1, min(workers, available_memory() // need if need else workers))


def _missing_pillow(args: argparse.Namespace, form: str | None) -> str | None:
    """What needs Pillow in this command, when it is not installed."""
    if not pillow_missing():
        return None
    if args.command == "decode" and form == "png":
        return "writing PNG images"
    if args.command == "encode":
        image = next((source for source in args.images if not is_array_file(Path(source))), None)
        if image is not None:
            return f"reading images such as {image}"
    return None


# ---------------------------------------------------------------------------------------------
# running


def _info_line(outcome: Outcome, info: RecordInfo, width: int | None, height: int | None) -> str:
    size = "at least " if width is None or height is None else ""
    described_width = info.least_width if width is None else width
    described_height = info.rows if height is None else height
    raw = described_width * described_height
    ratio = f"{info.record_bytes / raw:.4f}" if raw else "n/a"
    return (f"{outcome.source}: {info.rows} rows, {info.change_points} change points, "
            f"a mask of {size}{described_width}x{described_height}; "
            f"{info.record_bytes} record bytes for {raw} raw bytes, ratio {ratio}")


def _targets(paths: Sequence[Path], force: bool) -> list[Target]:
    run = f"{os.getpid()}-{secrets.token_hex(4)}"
    return [Target(str(path), str(temp_path(path, run, index)), force)
            for index, path in enumerate(paths)]


def _plan(args: argparse.Namespace) -> tuple[list[str], list[Job], list[str], int] | str:
    """Checks the options and makes the jobs: the sources, the jobs, their temporary files
    and the workers to run them on; or the one-line reason the command cannot run here."""
    command_parser: argparse.ArgumentParser = args.command_parser
    workers: int = args.jobs
    if args.command == "info":
        jobs: list[Job] = [(_jobs.info_one, (source, args.width, args.height))
                           for source in args.records]
        return args.records, jobs, [], workers
    if args.command == "decode":
        sources: list[str] = args.records
        form = _decode_format(command_parser, args)
        paths, folder = _outputs(command_parser, sources, args.output, "." + form)
        fitting = _decode_workers(command_parser, args, form)
        if isinstance(fitting, str):
            return fitting
        workers = fitting
    else:
        sources, form = args.images, None
        paths, folder = _outputs(command_parser, sources, args.output, ".msgpack")
    missing = _missing_pillow(args, form)
    if missing:
        return f"{missing} needs Pillow, which is not installed: {INSTALL_HINT}"
    _make_folder(command_parser, folder)
    targets = _targets(paths, args.force)
    if args.command == "decode":
        jobs = [(_jobs.decode_one, (source, target, args.width, args.height, args.scale))
                for source, target in zip(sources, targets)]
    else:
        jobs = [(_jobs.encode_one, (source, target, args.gray_from))
                for source, target in zip(sources, targets)]
    return sources, jobs, [target.temp for target in targets], workers


def _show_bar(args: argparse.Namespace, files: int) -> bool:
    if args.quiet or files <= 1 or not sys.stderr.isatty():
        return False
    if not _runner.bar_available():
        print(f"tovik-mask: no progress bar without tqdm: {INSTALL_HINT} (or pass --quiet)",
              file=sys.stderr)
        return False
    return True


def _encode_from_coco(args: argparse.Namespace) -> int:
    from tovik_mask_tools import _coco_files

    parser: argparse.ArgumentParser = args.command_parser
    if args.images:
        parser.error("--from-coco takes no IMAGE: the masks come from the annotations")
    if args.gray_from is not None:
        parser.error("--gray-from applies to images, not to --from-coco")
    return _coco_files.encode_annotations(args.from_coco, args.output, args.force, args.jobs,
                                          lambda jobs: _show_bar(args, jobs), parser.error)


def _execute(args: argparse.Namespace) -> int:
    if args.command == "encode" and args.from_coco is not None:
        return _encode_from_coco(args)
    if args.command == "encode" and not args.images:
        args.command_parser.error("the following arguments are required: IMAGE")
    plan = _plan(args)
    if isinstance(plan, str):
        print(f"tovik-mask: {plan}", file=sys.stderr)
        return 1
    sources, jobs, temps, workers = plan

    def print_info(outcome: Outcome, progress: Progress) -> None:
        if outcome.info is not None:
            progress.write(_info_line(outcome, outcome.info, args.width, args.height),
                           sys.stdout)

    outcomes = _runner.run(jobs, sources, temps, workers, args.command,
                           _show_bar(args, len(jobs)),
                           print_info if args.command == "info" else None)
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


def main(argv: Sequence[str] | None = None) -> int:
    _names_as_given()
    try:
        parser = build_parser()
        args = parser.parse_args(argv)
        for ending in (signal.SIGTERM, signal.SIGHUP):  # ended, or its terminal closed
            signal.signal(ending, _runner.stop_on_signal)
        return _execute(args)
    except Stopped as stopped:
        if stopped.total:
            print(f"tovik-mask: stopped after {stopped.done} of {stopped.total} files",
                  file=sys.stderr)
        return stopped.status
    except KeyboardInterrupt:
        return 128 + signal.SIGINT
    except BrokenPipeError:
        return _quiet_broken_pipe()


if __name__ == "__main__":
    sys.exit(main())
