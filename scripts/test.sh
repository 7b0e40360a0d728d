#!/usr/bin/env bash
# Sets everything up (see setup.sh) and runs the whole test suite, on every core
# (pytest-xdist's -n auto). Arguments go to pytest instead, as given: add -n auto (or -n N)
# to spread them over the cores too.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$root"
"$py" -c 'import numpy, tovik_mask; print("testing tovik_mask with NumPy", numpy.__version__)'
[ $# -gt 0 ] || set -- -n auto
"$py" -m pytest -q "$@"
