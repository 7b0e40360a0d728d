# Sourced by the other scripts: finds Python, makes the virtual environment, installs the
# build and test dependencies, and builds and installs the package into it. A second run
# compiles only what changed: the CMake build directory build/<wheel tag>/<build type> is
# kept, and the build tools are installed once.
# Settings: PYTHON_VERSION (3.12 to 3.15, default 3.12, or that of PYTHON; 3.14 and 3.15 are
# made from Debian's packages by debian_python.sh where none is found), PYTHON (the
# interpreter to try first), VENV (where the environment lives, default .venv for 3.12 and
# .venv-X.Y for the others), NUMPY_SPEC (a version range for NumPy, e.g. "<2"),
# TOVIK_WERROR (ON: warnings are errors), BUILD_TYPE (Release, the default, or Debug),
# BUILD_DIR (the CMake build directory instead of build/<wheel tag>/<build type>: two
# environments of the same Python built at once need one each), EXTRAS (the optional
# dependency groups, default "test,demo").
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/scripts/find_python.sh"

python_wanted=$(wanted_python_version) || exit 1
if [ "$python_wanted" = 3.12 ]; then
    VENV=${VENV:-$root/.venv}
else
    VENV=${VENV:-$root/.venv-$python_wanted}
fi

if [ "$(python_version_of "$VENV/bin/python" || true)" != "$python_wanted" ]; then
    python_found=$(find_python "$python_wanted") || exit 1
    echo "setup: making $VENV with $python_found"
    rm -rf "$VENV"
    "$python_found" -m venv "$VENV"
fi

py="$VENV/bin/python"
pip=("$py" -m pip --disable-pip-version-check)
if ! { "$py" -c 'import scikit_build_core' 2>/dev/null && [ -x "$VENV/bin/cmake" ] \
        && [ -x "$VENV/bin/ninja" ]; }; then
    echo "setup: installing the build tools"
    "${pip[@]}" install --quiet "scikit-build-core>=0.11" cmake ninja
fi
echo "setup: building ${BUILD_TYPE:-Release} and installing tovik_mask with Python $python_wanted"
"${pip[@]}" install --quiet --no-build-isolation \
    "$root[${EXTRAS:-test,demo}]" "numpy${NUMPY_SPEC:->=1.26}" \
    --config-settings=cmake.build-type="${BUILD_TYPE:-Release}" \
    --config-settings=cmake.define.TOVIK_WERROR="${TOVIK_WERROR:-OFF}" \
    ${BUILD_DIR:+--config-settings=build-dir="$BUILD_DIR"}
