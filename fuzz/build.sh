#!/usr/bin/env bash
# Builds the libFuzzer target over the core with AddressSanitizer and UndefinedBehaviorSanitizer
# into build/fuzz/fuzz_core. Needs clang++ 16 or later (std::source_location with libstdc++)
# and its runtime: Debian's clang-16 and libclang-rt-16-dev. CXX overrides the compiler.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
src="$root/libs/tovik_mask/src"
out="$root/build/fuzz"
cxx=${CXX:-clang++-16}
mkdir -p "$out"

# The core's own float flags (no contraction, no fast-math) hold here too.
flags=(-std=c++20 -O1 -g -fno-omit-frame-pointer -ffp-contract=off -fno-fast-math
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -Wall -Wextra -I "$src" -I "$root/fuzz")
sources=(
    "$src/common/internal_failure.cpp"
    "$src/model/decode.cpp"
    "$src/mask/fill.cpp"
    "$src/mask/rescale.cpp"
    "$src/output/float_grid.cpp"
    "$root/fuzz/fuzz_core.cpp"
)
echo "fuzz: building $out/fuzz_core with $cxx"
"$cxx" "${flags[@]}" "${sources[@]}" -o "$out/fuzz_core"
