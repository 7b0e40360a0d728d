"""What the sparse rows of 256^2 and 512^2 masks are made of: the committed tree (HEAD) built
four ways and each build timed on the sweep's masks of 16 change points a row, as they are
and evenly spaced (spacing.py), beside numpy.full of the shape. The builds:

- as it is;
- no run stores (limits/no_run_stores.patch): no run is stored at all, so what is left is
  the reading of the record and the loop around it;
- one store a vector (limits/one_store_a_vector.patch): in place of its runs, each row takes
  one vector store for each vector of its cells, of its last point's value, at its end. That
  is what a writer that writes every vector once would cost at least, before it has found
  a single cell's value;
- every vector once (limits/every_vector_once.patch): such a writer, with AVX2. Each row of
  up to 64 points keeps them, and at its end stores each vector of 8 cells once, its value
  found from a count of the points before it and from compares and blends with the points
  inside it.

The first and last builds give right masks for these rows, and are checked against the
python+numpy peer; the other two give wrong masks on purpose. Building takes several
minutes (cmake and ninja, as the project's own build).

Run alone: python benchmarks/limits.py [--quick] [--keep DIR]  (DIR: builds to keep, or kept)
"""

from __future__ import annotations

import argparse
import importlib.machinery
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
from functools import partial
from pathlib import Path
from types import ModuleType

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import peers  # noqa: E402
import spacing  # noqa: E402
import sweep  # noqa: E402
from calls import full_call  # noqa: E402
from checks import Checks  # noqa: E402
from table import format_seconds  # noqa: E402
from timing import side_by_side  # noqa: E402

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
BUILDS = {"as it is": None, "no run stores": "no_run_stores.patch",
          "one store a vector": "one_store_a_vector.patch",
          "every vector once": "every_vector_once.patch"}
CHECKED = ("as it is", "every vector once")
CASES = [case for case in spacing.CASES if case.size <= 512]


def tool(name: str) -> str:
    """cmake or ninja: the one beside this Python (as pip installs them), else on PATH."""
    beside = Path(sys.executable).parent / name
    found = str(beside) if beside.exists() else shutil.which(name)
    if found is None:
        raise SystemExit(f"limits: {name} not found beside {sys.executable} nor on PATH")
    return found


def build(name: str, patch: str | None, into: Path) -> Path:
    """The extension module of HEAD with `patch` applied, built under `into`; one built there
    before from the same sources and patch is taken as it is."""
    source = into / name.replace(" ", "_")
    sources = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "HEAD:libs",
                              "HEAD:CMakeLists.txt"], check=True, capture_output=True,
                             text=True).stdout
    if patch is not None:
        sources += (HERE / "limits" / patch).read_text()
    stamp = source / "built-from"
    if stamp.exists() and stamp.read_text() == sources:
        built = next((source / "build").rglob("tovik_mask.cpython-*.so"), None)
        if built is not None:
            print(f"limits: {name} as built before in {built.parent}", flush=True)
            return built
    shutil.rmtree(source, ignore_errors=True)
    source.mkdir(parents=True)
    archive = subprocess.run(["git", "-C", str(ROOT), "archive", "HEAD"], check=True,
                             capture_output=True).stdout
    subprocess.run(["tar", "-x", "-C", str(source)], input=archive, check=True)
    if patch is not None:
        subprocess.run(["git", "apply", str(HERE / "limits" / patch)], cwd=source, check=True)
    binary = source / "build"
    print(f"limits: building {name} in {binary}", flush=True)
    subprocess.run([tool("cmake"), "-S", str(source), "-B", str(binary), "-G", "Ninja",
                    f"-DCMAKE_MAKE_PROGRAM={tool('ninja')}", "-DCMAKE_BUILD_TYPE=Release",
                    f"-DPython_EXECUTABLE={sys.executable}"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run([tool("cmake"), "--build", str(binary), "--target", "tovik_mask"],
                   check=True, stdout=subprocess.DEVNULL)
    stamp.write_text(sources)
    return next(binary.rglob("tovik_mask.cpython-*.so"))


def load(path: Path) -> ModuleType:
    """The module in `path`, beside any other tovik_mask already loaded."""
    loader = importlib.machinery.ExtensionFileLoader("tovik_mask", str(path))
    module_spec = importlib.util.spec_from_file_location("tovik_mask", path, loader=loader)
    module = importlib.util.module_from_spec(module_spec)
    loader.exec_module(module)
    return module


def run(builds: dict[str, ModuleType], quick: bool, checks: Checks) -> list[str]:
    repetitions = 3 if quick else 41
    head = f"{'limits: 16 a row':<20}" + "".join(
        f" {f'{case.size}^2':>9} {'even':>6}" for case in CASES)
    lines = [head]
    ratios: dict[str, list[float]] = {name: [] for name in builds}
    fulls = []
    for case in CASES:
        shown = (sweep.record_of(case), spacing.evenly_spaced(case))
        for record in shown:
            peer = peers.reconstruct_mask(record.data, case.size, case.size, None)
            for name in CHECKED:
                checks.compare(f"limits {record.name}, built {name}, against the python+numpy peer",
                               builds[name].reconstruct_mask(record.data, case.size, case.size),
                               peer)
        calls = [full_call(case.size, case.size).run] + [
            partial(module.reconstruct_mask, record.data, case.size, case.size)
            for module in builds.values() for record in shown]
        times = side_by_side(calls, repetitions, sweep.loops_for(case.size, quick))
        fulls.append(times[0])
        for k, name in enumerate(builds):
            ratios[name] += [times[1 + 2 * k] / times[0], times[2 + 2 * k] / times[0]]
    for name, row in ratios.items():
        lines.append(f"{name:<20}" + "".join(f" {r:>9.3f}" if k % 2 == 0 else f" {r:>6.3f}"
                                             for k, r in enumerate(row)))
    lines.append(f"{'numpy.full':<20}" + "".join(f" {format_seconds(t):>9} {'':>6}"
                                                 for t in fulls))
    return lines


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--keep", type=Path,
                        help="build here and leave the builds, or time again those built here")
    args = parser.parse_args()
    into = args.keep if args.keep is not None else Path(tempfile.mkdtemp(prefix="limits-"))
    try:
        builds = {name: load(build(name, patch, into)) for name, patch in BUILDS.items()}
        found = Checks()
        print("\n".join(run(builds, args.quick, found)))
    finally:
        if args.keep is None:
            shutil.rmtree(into, ignore_errors=True)
    raise SystemExit(1 if found.mismatches else 0)


if __name__ == "__main__":
    main()
