#!/usr/bin/env bash
# Builds the libFuzzer target over the core with AddressSanitizer and UndefinedBehaviorSanitizer
# into build/fuzz/fuzz_core. Needs clang++ 16 or later (std::source_location with libstdc++)
# and its runtime: Debian's clang-16 and libclang-rt-16-dev. CXX overrides the compiler,
# CMAKE the cmake to use (default: the one on PATH, else the project's .venv).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out="$root/build/fuzz"
cxx=${CXX:-clang++-16}
cmake_bin=${CMAKE:-$(command -v cmake || echo "$root/.venv/bin/cmake")}
generator=()
if command -v ninja >/dev/null || [ -x "$(dirname "$cmake_bin")/ninja" ]; then
    generator=(-G Ninja -DCMAKE_MAKE_PROGRAM="$(command -v ninja || echo "$(dirname "$cmake_bin")/ninja")")
fi

echo "fuzz: building $out/fuzz_core with $cxx"
mkdir -p "$out"
"$cmake_bin" -S "$root/fuzz" -B "$out" "${generator[@]}" -DCMAKE_CXX_COMPILER="$cxx" >"$out/configure.log"
"$cmake_bin" --build "$out" -j "$(nproc)" >"$out/build.log" || { cat "$out/build.log"; exit 1; }
