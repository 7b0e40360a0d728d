#!/usr/bin/env bash
# Sets everything up (see setup.sh) and runs the whole test suite. Extra arguments go to pytest.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$root"
"$py" -c 'import numpy, tovik_mask; print("testing tovik_mask with NumPy", numpy.__version__)'
"$py" -m pytest -q "$@"
