#!/usr/bin/env bash
# Runs the fuzz target for a bounded time (first argument, seconds; default 60) from the seed
# corpus. New inputs go to a scratch corpus under build/fuzz, never into the repository; a
# finding leaves its input in build/fuzz/artifacts and makes this script fail.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out="$root/build/fuzz"
seconds=${1:-60}
mkdir -p "$out/scratch" "$out/artifacts"

# Stderr is closed for the target (-close_fd_mask=2): each internal failure writes a report
# there. Sanitizer reports and libFuzzer's own output still arrive, on a duplicate of it.
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=0:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
echo "fuzz: running fuzz_core for ${seconds}s"
"$out/fuzz_core" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$out/artifacts/" \
    "$out/scratch" "$root/fuzz/corpus"
