#!/usr/bin/env bash
# Sets everything up (see setup.sh) and runs the demo: the bundled sample records are
# reconstructed and written to out/demo.png with a summary in out/demo.txt.
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$root"
"$py" demo/demo.py --out "${DEMO_OUT:-$root/out}" "$@"
