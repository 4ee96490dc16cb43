#!/usr/bin/env bash
# The whole test suite: installs what is missing, checks the formatting,
# builds with the extra warnings as errors, runs clang-tidy over the build,
# runs every test under a virtual X display, then again in the sanitizer
# builds. A format or tidy finding fails the run at its end, after the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)
xvfb=(xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp")
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0:fast_unwind_on_malloc=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The software GL driver leaks at load and is unloaded before the leak
# report, so no suppression can name it; the console draws nothing with GL.
export QT_XCB_GL_INTEGRATION=none
# GLib's slice allocator recycles memory behind the sanitizers' backs.
export G_SLICE=always-malloc
# Races found inside the libraries are many (a new buffer address each
# time) and each one is suppressed; remembering every such address makes
# each later report search a list that only grows, under a lock all threads
# share, until the media falls seconds behind the clock. Equal stacks are
# still reported once.
export TSAN_OPTIONS="suppressions=$root/tests/tsan.supp:halt_on_error=1:second_deadlock_stack=1:suppress_equal_addresses=0"

run_suite() { # build-dir, ctest args...
    local dir=$1; shift
    "${xvfb[@]}" ctest --test-dir "$dir" --output-on-failure --timeout 900 "$@"
}

failed=()
echo "== format"
bash scripts/check-format.sh || failed+=(format)
echo "== build (extra warnings, as errors)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLYN_STRICT=ON >/dev/null
cmake --build build -j "$jobs"
echo "== clang-tidy"
JOBS=$jobs bash scripts/check-tidy.sh build || failed+=(clang-tidy)
echo "== tests"
run_suite build -j 2

echo "== address and undefined-behaviour sanitizers"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLYN_SANITIZE=address,undefined >/dev/null
cmake --build build-asan -j "$jobs"
run_suite build-asan -j 2

echo "== thread sanitizer (stand-in engine and log routing)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLYN_SANITIZE=thread >/dev/null
cmake --build build-tsan -j "$jobs" --target cn_orvo_lyn_so $(cd tests && ls tst_engine_*.cpp tst_logrouting.cpp 2>/dev/null | sed 's/\.cpp$//')
# A room of headless members is four to eight processes of the engine at
# once: under the thread sanitizer they cannot keep up; their engine paths
# are the Janus cases' and the one-member conditions case's, which run here.
run_suite build-tsan -j 4 -R '^(tst_engine_|tst_logrouting)' \
    -E '^tst_engine_headless\.(headlessMembersFillARoom|indexedSlicesFillTheRoom)$'
if [ ${#failed[@]} -gt 0 ]; then
    echo "== tests passed; failed checks: ${failed[*]}"
    exit 1
fi
echo "== all tests and checks passed"
