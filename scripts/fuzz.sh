#!/usr/bin/env bash
# Builds the fuzz target for reading configuration.json with clang's libFuzzer (under
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs it for a while on a copy of
# its seeds. A broken round trip or a sanitizer report fails the run; the input that did
# it is left as crash-* (or leak-*, timeout-*) in the current folder.
#   scripts/fuzz.sh [seconds]      (60 by default)
set -euo pipefail

top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
build="$top/build-fuzz"
seeds="$top/tests/model/fuzz"

bash "$top/scripts/setup.sh"

CC=clang-14 CXX=clang++-14 cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKOLVEX_HEADLESS_ONLY=ON -DKOLVEX_SANITIZE=address,undefined -DKOLVEX_FUZZ=ON
cmake --build "$build" --target configuration_load_fuzzer

corpus="$(mktemp -d)"
trap 'rm -rf "$corpus"' EXIT
cp "$seeds"/corpus/* "$corpus"/

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
"$build/tests/model/configuration_load_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -dict="$seeds/configuration.dict" -print_final_stats=1 "$corpus"
