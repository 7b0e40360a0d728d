# Sourced by the other scripts: finds Python 3.12, makes the virtual environment, installs
# the build and test dependencies, and builds and installs the module into it.
# Settings: PYTHON (the interpreter to use), VENV (where the environment lives, default
# .venv), NUMPY_SPEC (a version range for NumPy, e.g. "<2"), TOVIK_WERROR (ON: warnings
# are errors), EXTRAS (the optional dependency groups, default "test,demo").
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENV=${VENV:-$root/.venv}

is_python312() {
    [ -n "$1" ] && "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' >/dev/null 2>&1
}

find_python312() {
    local candidates=("${PYTHON:-}" python3.12)
    if command -v pyenv >/dev/null 2>&1; then
        candidates+=("$(pyenv root)"/versions/3.12*/bin/python3.12)
    fi
    candidates+=("$HOME"/.pyenv/versions/3.12*/bin/python3.12 /usr/local/bin/python3.12 /usr/bin/python3.12)
    local c
    for c in "${candidates[@]}"; do
        if is_python312 "$c"; then echo "$c"; return 0; fi
    done
    return 1
}

if ! is_python312 "$VENV/bin/python"; then
    if ! python312=$(find_python312); then
        echo "error: no working Python 3.12 found (tried \$PYTHON, python3.12 and pyenv's)." >&2
        echo "Install Python 3.12, or set PYTHON=/path/to/python3.12, and run this again." >&2
        exit 1
    fi
    echo "setup: making $VENV with $python312"
    rm -rf "$VENV"
    "$python312" -m venv "$VENV"
fi

py="$VENV/bin/python"
echo "setup: installing build and test dependencies"
"$py" -m pip install --quiet --disable-pip-version-check "scikit-build-core>=0.10" cmake ninja
echo "setup: building and installing tovik_mask"
"$py" -m pip install --quiet --disable-pip-version-check --no-build-isolation \
    "$root[${EXTRAS:-test,demo}]" "numpy${NUMPY_SPEC:->=1.26}" \
    --config-settings=cmake.define.TOVIK_WERROR="${TOVIK_WERROR:-OFF}"
