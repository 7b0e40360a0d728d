"""tovik-mask: decode, encode and inspect CompactMaskModel records from the command line.

    tovik-mask decode RECORD... --width W --height H [--scale F] -o OUT [--format png|npy]
    tovik-mask encode IMAGE... -o OUT
    tovik-mask info RECORD... [--width W] [--height H]

One file in, one file out: OUT is that file. Several files: OUT is a folder and each output
is named after its input. Many files are spread over all cores with a progress bar on
standard error. A file that cannot be read or converted is reported as "name: message" on
standard error and the others go on; the exit status is then 1.
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import sys
from collections.abc import Callable, Sequence
from concurrent.futures import Future, ProcessPoolExecutor, as_completed
from pathlib import Path

from tqdm import tqdm  # type: ignore[import-untyped,unused-ignore]

from tovik_mask_tools import _jobs
from tovik_mask_tools._jobs import Outcome, RecordInfo

Job = tuple[Callable[..., Outcome], tuple[object, ...]]


def _cores() -> int:
    """The cores this process may run on."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0)) or 1
    return os.cpu_count() or 1


def _count(text: str) -> int:
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {text}")
    return value


def _positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1: {text}")
    return value


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tovik-mask",
        description="Decode, encode and inspect CompactMaskModel mask records.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    shared = argparse.ArgumentParser(add_help=False)
    shared.add_argument("-j", "--jobs", type=_positive, default=_cores(),
                        help="worker processes for several files (default: all cores)")

    decode = commands.add_parser(
        "decode", parents=[shared], help="records to 8-bit grayscale PNG or float32 .npy",
        description="Reconstruct records as 8-bit grayscale PNG images (value v is pixel v) "
                    "or as .npy arrays of the float32 values v / 255.")
    decode.add_argument("records", nargs="+", metavar="RECORD", help="record files")
    decode.add_argument("--width", type=_count, required=True, help="mask width")
    decode.add_argument("--height", type=_count, required=True, help="mask height")
    decode.add_argument("--scale", type=float, help="resize by this factor (nearest neighbour)")
    decode.add_argument("-o", "--output", required=True, metavar="OUT", type=Path,
                        help="a .png or .npy file for one record; a folder for several")
    decode.add_argument("--format", choices=("png", "npy"), default="png",
                        help="output format in a folder (default: png)")

    encode = commands.add_parser(
        "encode", parents=[shared], help="PNG or .npy masks to records",
        description="Encode masks as the smallest records: images (converted to 8-bit "
                    "grayscale) or .npy arrays of uint8, or of floats in [0, 1].")
    encode.add_argument("images", nargs="+", metavar="IMAGE", help="PNG or .npy files")
    encode.add_argument("-o", "--output", required=True, metavar="OUT", type=Path,
                        help="the record file for one image; a folder for several")

    info = commands.add_parser(
        "info", parents=[shared], help="what records hold and how compact they are",
        description="Print each record's rows, change points, the size of the mask it "
                    "describes and its size against the raw 8-bit mask. Without --width "
                    "and --height, the size is the least one the record fits.")
    info.add_argument("records", nargs="+", metavar="RECORD", help="record files")
    info.add_argument("--width", type=_count, help="the mask's real width")
    info.add_argument("--height", type=_count, help="the mask's real height")
    return parser


def _targets(parser: argparse.ArgumentParser, sources: Sequence[str], out: Path,
             suffix: str) -> list[Path]:
    """OUT itself for one source (unless OUT is a folder); else OUT/<stem><suffix> each."""
    if len(sources) == 1 and not out.is_dir():
        return [out]
    if out.exists() and not out.is_dir():
        parser.error(f"{out} is not a folder, and several files go into a folder")
    targets = [out / (Path(source).stem + suffix) for source in sources]
    seen: dict[Path, str] = {}
    for source, target in zip(sources, targets):
        if target in seen:
            parser.error(f"{seen[target]} and {source} would both be written to {target}")
        seen[target] = source
    return targets


def _pool_context() -> multiprocessing.context.BaseContext:
    # Forking a process that already runs threads (the progress bar's) is unsafe; a fork
    # server that has imported the work once starts workers quickly without that risk.
    if "forkserver" in multiprocessing.get_all_start_methods():
        context = multiprocessing.get_context("forkserver")
        context.set_forkserver_preload(["tovik_mask_tools._jobs"])
        return context
    return multiprocessing.get_context("spawn")


def _run(jobs: Sequence[Job], sources: Sequence[str], workers: int, what: str) -> list[Outcome]:
    """Runs every job, in worker processes when there are several; failures are reported
    on standard error as they come, outcomes returned in input order."""
    outcomes: list[Outcome | None] = [None] * len(jobs)
    with tqdm(total=len(jobs), desc=what, unit="file", file=sys.stderr,
              disable=len(jobs) <= 1) as bar:

        def settle(index: int, outcome: Outcome) -> None:
            outcomes[index] = outcome
            if outcome.error is not None:
                bar.write(f"{outcome.source}: {outcome.error}", file=sys.stderr)
            bar.update()

        if len(jobs) <= 1 or workers <= 1:
            for index, (work, arguments) in enumerate(jobs):
                settle(index, work(*arguments))
        else:
            with ProcessPoolExecutor(max_workers=min(workers, len(jobs)),
                                     mp_context=_pool_context()) as pool:
                pending: dict[Future[Outcome], int] = {
                    pool.submit(work, *arguments): index
                    for index, (work, arguments) in enumerate(jobs)}
                for future in as_completed(pending):
                    index = pending[future]
                    try:
                        outcome = future.result()
                    except Exception as error:  # a worker that died takes its jobs along
                        outcome = Outcome(sources[index],
                                          error=f"worker failed: {_jobs.failure_text(error)}")
                    settle(index, outcome)
    return [outcome for outcome in outcomes if outcome is not None]


def _info_line(outcome: Outcome, info: RecordInfo, width: int | None, height: int | None) -> str:
    if width is None or height is None:
        size = "at least "
    else:
        size = ""
    described_width = info.least_width if width is None else width
    described_height = info.rows if height is None else height
    raw = described_width * described_height
    ratio = f"{info.record_bytes / raw:.4f}" if raw else "n/a"
    return (f"{outcome.source}: {info.rows} rows, {info.change_points} change points, "
            f"a mask of {size}{described_width}x{described_height}; "
            f"{info.record_bytes} record bytes for {raw} raw bytes, ratio {ratio}")


def main(argv: Sequence[str] | None = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)

    if args.command == "decode":
        sources = args.records
        if len(sources) == 1 and not args.output.is_dir():
            if args.output.suffix.lower() not in (".png", ".npy"):
                parser.error("for one record, OUT is a .png or .npy file (or a folder)")
        targets = _targets(parser, sources, args.output, "." + args.format)
        jobs: list[Job] = [(_jobs.decode_one, (source, str(target), args.width, args.height,
                                               args.scale))
                           for source, target in zip(sources, targets)]
    elif args.command == "encode":
        sources = args.images
        targets = _targets(parser, sources, args.output, ".msgpack")
        jobs = [(_jobs.encode_one, (source, str(target)))
                for source, target in zip(sources, targets)]
    else:
        sources = args.records
        jobs = [(_jobs.info_one, (source,)) for source in sources]

    outcomes = _run(jobs, sources, args.jobs, args.command)
    if args.command == "info":
        for outcome in outcomes:
            if outcome.info is not None:
                print(_info_line(outcome, outcome.info, args.width, args.height))

    failed = sum(outcome.error is not None for outcome in outcomes)
    if failed:
        print(f"tovik-mask: {failed} of {len(outcomes)} files failed", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
