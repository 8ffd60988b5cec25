#!/usr/bin/env bash
# Builds the suites that need no display with the given sanitizers, in build-<build-name>,
# and runs those that the ctest arguments select; only what they run is built. CTest runs
# four tests at a time for each core: most of them wait rather than compute. The run's
# results stay in build-<build-name>/test-results.xml (JUnit, as CTest writes it).
#   scripts/sanitize.sh <build-name> <sanitizers> [ctest arguments...]
# as CI does:
#   scripts/sanitize.sh asan address,undefined -LE "window|nosan"
#   scripts/sanitize.sh tsan thread -L tsan
# KOLVEX_SANITIZE_GUI=1 builds the GUI modules too, for the suites that need them, and runs
# the tests on a virtual X display:
#   KOLVEX_SANITIZE_GUI=1 scripts/sanitize.sh tsan-gui thread -L tsan_gui
set -euo pipefail

if [ "$#" -lt 2 ]; then
    echo "usage: scripts/sanitize.sh <build-name> <sanitizers> [ctest arguments...]" >&2
    echo "  e.g. scripts/sanitize.sh asan address,undefined -LE \"window|nosan\"" >&2
    echo "       scripts/sanitize.sh tsan thread -L tsan" >&2
    exit 2
fi

top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
name="$1"; sanitizers="$2"; shift 2
build="$top/build-$name"
jobs="$(nproc)"

bash "$top/scripts/setup.sh"

headless=ON
display=()
if [ "${KOLVEX_SANITIZE_GUI:-0}" = 1 ]; then
    headless=OFF
    display=(xvfb-run -a -s "-screen 0 1920x1080x24 -noreset")
fi

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DKOLVEX_HEADLESS_ONLY="$headless" -DKOLVEX_SANITIZE="$sanitizers" -DKOLVEX_WERROR="${KOLVEX_WERROR:-OFF}"
bash "$top/scripts/build-tested.sh" "$build" "$jobs" "$@"

cd "$build"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
"${display[@]}" ctest --output-on-failure -j "$((4 * jobs))" --output-junit "$build/test-results.xml" "$@"
