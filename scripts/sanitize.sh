#!/usr/bin/env bash
# Builds the suites that need no display with the given sanitizers and runs them.
#   scripts/sanitize.sh <build-name> <sanitizers> [ctest arguments...]
# e.g. scripts/sanitize.sh asan address,undefined -LE window
set -euo pipefail

top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
name="$1"; sanitizers="$2"; shift 2
build="$top/build-$name"
jobs="$(nproc)"

bash "$top/scripts/setup.sh"

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DKOLVEX_HEADLESS_ONLY=ON -DKOLVEX_SANITIZE="$sanitizers"
cmake --build "$build" -j "$jobs"

cd "$build"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
ctest --output-on-failure -j "$jobs" "$@"
