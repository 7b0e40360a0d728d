#!/usr/bin/env bash
# Sets everything up (see setup.sh, plus the peers of the `bench` extra) and runs the
# benchmarks (benchmarks/run.py): median times and in-run ratios, peak memory per call, the
# encoder's and the batch call's figures. Extra arguments go to run.py (--quick for a smoke
# run of a few seconds).
#   bash scripts/bench.sh compare --before PYTHON [compare.py options]
# times this tree's build (the "after" side) against another installation instead, with
# benchmarks/compare.py; see docs/performance.md.
EXTRAS="test,demo,bench" source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$root"
if [ "${1:-}" = compare ]; then
    shift
    exec "$py" benchmarks/compare.py --after "$py" "$@"
fi
exec "$py" benchmarks/run.py "$@"
