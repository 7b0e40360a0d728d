#!/usr/bin/env bash
# Installs a built wheel or sdist (with its "test" extra) into a fresh virtual environment
# and runs the test suite against it with no build tools installed and none on PATH (no
# compiler, assembler, linker, make, CMake or Ninja), so that a file missing from the package
# fails here. Usage: bash scripts/test_installed.sh DIST [pytest arguments] (without any,
# the whole suite on every core, as -n auto). The Python is the one the wheel's tag names (an sdist:
# PYTHON_VERSION, default 3.12), found as setup.sh finds it; NUMPY_SPEC narrows NumPy as for
# setup.sh.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/find_python.sh"
if [ $# -lt 1 ]; then
    echo "usage: bash scripts/test_installed.sh DIST [pytest arguments]" >&2
    exit 2
fi
dist=$(realpath "$1")
shift

name=$(basename "$dist")
case "$name" in
    *-cp3[0-9][0-9]-*.whl) tag=${name#*-cp3}; version="3.${tag%%-*}" ;;
    *.tar.gz) version=$(wanted_python_version) || exit 1 ;;
    *) echo "error: $dist is neither a wheel nor an sdist" >&2; exit 2 ;;
esac
python=$(find_python "$version") || exit 1
venv="$root/build/installed/${name%.whl}"
venv=${venv%.tar.gz}-py$version
# One for each NumPy asked for, so that two of them can run at once.
[ -z "${NUMPY_SPEC:-}" ] || venv+="-numpy$(printf '%s' "$NUMPY_SPEC" | tr -c 'A-Za-z0-9.' '_')"
rm -rf "$venv"
"$python" -m venv "$venv"
vpy="$venv/bin/python"
echo "installed: $name into $venv"
# Without extras, NumPy is the one thing that comes with it.
"$vpy" -m pip install --quiet --disable-pip-version-check "$dist" "numpy${NUMPY_SPEC:->=1.26}"
"$vpy" - <<'PY'
import sys
from importlib.metadata import distributions

found = sorted(d.metadata["Name"].lower() for d in distributions())
if sorted(set(found) - {"pip"}) != ["numpy", "tovik-mask"]:
    sys.exit(f"error: without extras the install holds {', '.join(found)}")
import tovik_mask, tovik_mask_tools
print("installed: without extras, only", ", ".join(found))
PY
"$vpy" -m pip install --quiet --disable-pip-version-check "$dist[test]" "numpy${NUMPY_SPEC:->=1.26}"

# Nothing to build with: PATH holds the environment's scripts and every tool of the system
# but its compilers, assemblers, linkers and build tools; no build tools in the environment.
bare="$venv/bare-bin"
mkdir -p "$bare"
for tool in /usr/local/bin/* /usr/bin/* /bin/*; do
    tool_name=${tool##*/}
    case "$tool_name" in
        cc | c++ | c89* | c99* | cpp* | gcc* | g++* | clang* | *-gcc* | *-g++* | *-c++ | *-cpp* | \
        ld | ld.* | *-ld | *-ld.* | as | *-as | make | gmake | cmake* | ctest* | cpack* | ninja* | \
        meson | scons | tcc | zig) continue ;;
    esac
    [ -e "$bare/$tool_name" ] || ln -s "$tool" "$bare/$tool_name"
done
export PATH="$venv/bin:$bare"
for tool in cc c++ gcc g++ clang clang++ clang++-16 ld as cmake ninja make; do
    if command -v "$tool" >/dev/null; then
        echo "error: $tool is still on PATH ($(command -v "$tool"))" >&2
        exit 1
    fi
done
"$vpy" - "$venv" <<'PY'
import sys
from importlib.metadata import distributions

venv = sys.argv[1]
tools = sorted({d.metadata["Name"].lower() for d in distributions()}
               & {"scikit-build-core", "cmake", "ninja", "setuptools", "meson", "meson-python"})
if tools:
    sys.exit(f"error: build tools installed: {', '.join(tools)}")
import numpy, tovik_mask, tovik_mask_tools, tovik_mask_tools._native
for module in (tovik_mask, tovik_mask_tools, tovik_mask_tools._native):
    if not module.__file__.startswith(venv + "/"):
        sys.exit(f"error: {module.__name__} comes from {module.__file__}, not from {venv}")
print(f"installed: tovik_mask {tovik_mask_tools.__version__} with NumPy {numpy.__version__}"
      f" from {tovik_mask.__file__}")
PY
cd "$root"
[ $# -gt 0 ] || set -- -n auto
"$vpy" -m pytest -q -p no:cacheprovider "$@"
