#!/usr/bin/env bash
# The tools that find what tests miss, run on every change; exits non-zero on any finding.
#   1. libFuzzer over the core, with ASan and UBSan, for FUZZ_SECONDS (default 60).
#   2. The whole pytest suite against a build of the module with ASan and UBSan, the
#      sanitizer runtime preloaded into the interpreter.
#   3. valgrind's memcheck over a walk through every path of the module (PYTHONMALLOC=malloc):
#      any invalid access or use of uninitialised memory fails, and so does memory that the
#      module allocated and lost.
#   4. ThreadSanitizer over many Python threads calling reconstruct_masks at once: any data
#      race in the pool of threads or the batch decoder fails.
# The four builds these need run side by side, then the four checks, each into a log of its
# own. Installs what it needs (Debian packages as root, the Python side through setup.sh).
# HARDENING_STEPS ("build check" by default) runs one of the two steps alone, and
# HARDENING_WHEEL names a cp312 wheel to install with its "test" extra into VENV (default
# .venv-hardening) for the checks, rather than building the package once more with setup.sh:
# CI builds from the start, and checks once the wheels are built. PYTEST_WORKERS is
# pytest-xdist's number of workers for the suite (default auto: one per core).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
root=$PWD
started=$SECONDS
steps=" ${HARDENING_STEPS:-build check} "

step() { echo "hardening: $* ($((SECONDS - started))s)"; }

# clang 16 is the oldest of Debian's clangs whose C++20 library support covers
# std::source_location with libstdc++; its runtime package holds libFuzzer and the sanitizers.
packages=(clang-16 libclang-rt-16-dev valgrind)
if ! dpkg -s "${packages[@]}" >/dev/null 2>&1; then
    step "installing ${packages[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq "${packages[@]}" >/dev/null
fi

asan_dir="$root/build/asan"
memcheck_dir="$root/build/memcheck"
tsan_dir="$root/build/tsan"
jobs=$(nproc)

# Each build names its compiler, whatever CXX says: a sanitizer's runtime preloaded below must
# be that compiler's own.
configure_and_build() {  # build dir, compiler, build type, extra C++ flags
    "$cmake_bin" -S "$root" -B "$1" -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja_bin" \
        -DCMAKE_CXX_COMPILER="$2" -DCMAKE_BUILD_TYPE="$3" -DCMAKE_CXX_FLAGS="$4" \
        -DPython_EXECUTABLE="$tools/bin/python" >"$1.configure.log"
    "$cmake_bin" --build "$1" -j "$jobs" >"$1.build.log" || { cat "$1.build.log"; return 1; }
    # The companion package's Python beside its native module, so that the package imports
    # whole from the build directory rather than from the installed copy.
    cp python/tovik_mask_tools/*.py python/tovik_mask_tools/py.typed "$1/python/tovik_mask_tools/"
}

# Runs `$py` with the module from a build directory instead of the installed one, checking
# that the import really comes from there.
imports_from() {  # build dir
    local module where
    for module in tovik_mask tovik_mask_tools._native; do
        where=$(PYTHONPATH="$1/python" "$py" -c "import $module; print($module.__file__)")
        case "$where" in
            "$1/python/"*) echo "hardening: $module from $where" ;;
            *) echo "hardening: expected $module from $1/python, got $where" >&2; return 1 ;;
        esac
    done
}

# --- the builds, side by side, with CMake and Ninja of an environment of their own ----------------
build_all() {
    source scripts/find_python.sh
    tools="$root/build/hardening-tools"
    if [ "$(python_version_of "$tools/bin/python" || true)" != 3.12 ]; then
        local python
        python=$(find_python 3.12)
        rm -rf "$tools"
        "$python" -m venv "$tools"
    fi
    "$tools/bin/python" -m pip install --quiet --disable-pip-version-check cmake ninja
    cmake_bin="$tools/bin/cmake"
    ninja_bin="$tools/bin/ninja"
    step "building the fuzzer, and the module with ASan and UBSan, for valgrind and with TSan"
    mkdir -p "$asan_dir" "$memcheck_dir" "$tsan_dir"
    local builds=() build built=0
    CXX=clang++-16 CMAKE="$cmake_bin" bash fuzz/build.sh &
    builds+=($!)
    # ASan and UBSan with clang: with both on, g++ took 18 to 22 minutes for each kernel unit
    # (the large flattened decoders), clang a few seconds.
    configure_and_build "$asan_dir" clang++-16 RelWithDebInfo \
        "-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer" &
    builds+=($!)
    configure_and_build "$memcheck_dir" g++ RelWithDebInfo "" &
    builds+=($!)
    configure_and_build "$tsan_dir" g++ RelWithDebInfo "-fsanitize=thread" &
    builds+=($!)
    for build in "${builds[@]}"; do wait "$build" || built=$?; done
    [ "$built" -eq 0 ] || { echo "hardening: a build failed (status $built)" >&2; exit 1; }
    step "built"
}

# --- the environment of the checks: the test dependencies and the package's Python side --------
make_environment() {
    if [ -n "${HARDENING_WHEEL:-}" ]; then
        source scripts/find_python.sh
        VENV=${VENV:-$root/.venv-hardening}
        step "installing $(basename "$HARDENING_WHEEL") with its test extra into $VENV"
        rm -rf "$VENV"
        "$(find_python 3.12)" -m venv "$VENV"
        py="$VENV/bin/python"
        "$py" -m pip install --quiet --disable-pip-version-check "$HARDENING_WHEEL[test]"
    else
        source scripts/setup.sh
    fi
}

[[ "$steps" != *" build "* ]] || build_all
[[ "$steps" == *" check "* ]] || exit 0
make_environment

# --- 1. fuzzing -------------------------------------------------------------------------------
fuzzing() {
    step "fuzzing the core"
    bash fuzz/run.sh "${FUZZ_SECONDS:-60}"
}

# --- 2. the test suite under AddressSanitizer and UndefinedBehaviorSanitizer ------------------
suite_under_asan() {
    # The interpreter is not linked with the C++ runtime: preloaded after ASan, so that ASan
    # finds the real __cxa_throw to intercept. Its own leaks at exit are not the module's.
    # Both looked up before the preload is set, or the compilers would run under ASan.
    local asan cxx
    asan="$(clang++-16 -print-runtime-dir)/libclang_rt.asan-x86_64.so"
    cxx="$(g++ -print-file-name=libstdc++.so)"
    export LD_PRELOAD="$asan $cxx"
    export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:abort_on_error=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    export PYTHONMALLOC=malloc PYTHONPATH="$asan_dir/python"
    imports_from "$asan_dir"
    step "the test suite under ASan and UBSan"
    "$py" -m pytest -q -p no:cacheprovider -n "${PYTEST_WORKERS:-auto}" tests
    "$py" tests/hardening/walk_through.py >/dev/null 2>"$asan_dir/walk_through.stderr" || {
        cat "$asan_dir/walk_through.stderr"; exit 1; }
}

# --- 3. valgrind -------------------------------------------------------------------------------
memcheck() {
    imports_from "$memcheck_dir"
    step "valgrind over the walk through every path"
    local log="$memcheck_dir/valgrind.log" status=0 lost
    PYTHONMALLOC=malloc PYTHONPATH="$memcheck_dir/python" valgrind --tool=memcheck \
        --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect \
        --errors-for-leak-kinds=none --num-callers=40 --log-file="$log" \
        "$py" tests/hardening/walk_through.py \
        >"$memcheck_dir/walk_through.stdout" 2>"$memcheck_dir/walk_through.stderr" || status=$?
    tail -n 1 "$memcheck_dir/walk_through.stdout"
    grep -E "ERROR SUMMARY" "$log" | tail -n 1
    if [ "$status" -ne 0 ]; then
        cat "$memcheck_dir/walk_through.stdout" "$memcheck_dir/walk_through.stderr" "$log"
        echo "hardening: valgrind or the walk-through failed (status $status)" >&2
        exit 1
    fi
    # The interpreter leaves much unfreed at exit; what the module itself lost shows its frames.
    lost=$(awk '/ are (definitely|indirectly) lost in loss record/ {record = $0; mine = 0}
                /tovik_mask/ {mine = 1}
                /^==[0-9]+== $/ {if (record != "" && mine) print record; record = ""}' "$log")
    if [ -n "$lost" ]; then
        echo "$lost"
        echo "hardening: memory allocated by the module was lost (see $log)" >&2
        exit 1
    fi
}

# --- 4. ThreadSanitizer over the batch's pool --------------------------------------------------
pool_under_tsan() {
    # Preloaded even to import: loaded late, the runtime finds no room for its thread-local
    # storage ("cannot allocate memory in static TLS block").
    export LD_PRELOAD="$(g++ -print-file-name=libtsan.so)"
    imports_from "$tsan_dir"
    step "many callers of reconstruct_masks at once under TSan"
    TSAN_OPTIONS="halt_on_error=1:exitcode=66" PYTHONPATH="$tsan_dir/python" \
        "$py" tests/hardening/pool_races.py || {
        echo "hardening: a data race or a wrong mask in the batch (status $?)" >&2; exit 1; }
}

# The four side by side, each in a subshell of its own with its output in a log, shown whole
# once it ends (in this order); with job control, so that they keep SIGINT, which the suite
# sends.
set -m
check_logs="$root/build/hardening-logs"
rm -rf "$check_logs"
mkdir -p "$check_logs"
checks=()
for check in fuzzing suite_under_asan memcheck pool_under_tsan; do
    ("$check") >"$check_logs/$check.log" 2>&1 &
    checks+=("$!:$check")
done
findings=0
for job in "${checks[@]}"; do
    check=${job#*:}
    status=0
    wait "${job%%:*}" || status=$?
    cat "$check_logs/$check.log"
    if [ "$status" -ne 0 ]; then
        echo "hardening: $check failed (status $status; log: $check_logs/$check.log)" >&2
        findings=1
    fi
done
[ "$findings" -eq 0 ] || exit 1

# Only the kernels this processor runs were fuzzed and tested: say which, so that a green run
# never hides a kernel that could not run here.
runnable=$("$py" -c 'from tovik_mask_tools import _native
print(" ".join(_native.row_kernels()[1]))')
step "row kernels fuzzed and tested on this processor: $runnable"
step "done: no findings"
