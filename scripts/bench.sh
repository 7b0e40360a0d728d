#!/usr/bin/env bash
# Sets everything up (see setup.sh, plus OpenCV for the PNG peer) and runs the benchmarks:
# median times and in-run ratios, peak memory per call, and the encoder's figure.
# Extra arguments go to benchmarks/run.py (--quick for a smoke run).
EXTRAS="test,demo,bench" source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$root"
"$py" benchmarks/run.py "$@"
