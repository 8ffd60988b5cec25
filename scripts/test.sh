#!/usr/bin/env bash
# Builds Kolvex and runs every test. Window tests run on a virtual X display.
#   scripts/test.sh [ctest arguments...]
# KOLVEX_WERROR=ON in the environment makes warnings errors (CI does so); KOLVEX_BUILD_DIR
# and KOLVEX_BUILD_TYPE choose another build folder (build/) and type (RelWithDebInfo);
# KOLVEX_BUILD_TESTED_ONLY=1 builds only what the selected tests run instead of everything.
# The run's results stay in test-results.xml in the build folder (JUnit, as CTest writes it).
# Most tests wait (for the simulated device, a time-out, a fade) rather than compute, so
# CTest runs four at a time for each core, and at least sixteen: their waits add up to
# some nine minutes, which sixteen at a time fit into the minute they compute on two cores.
set -euo pipefail

top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KOLVEX_BUILD_DIR:-$top/build}"
jobs="$(nproc)"
test_jobs=$((4 * jobs > 16 ? 4 * jobs : 16))

bash "$top/scripts/setup.sh"

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE="${KOLVEX_BUILD_TYPE:-RelWithDebInfo}" \
    -DKOLVEX_WERROR="${KOLVEX_WERROR:-OFF}"
if [ "${KOLVEX_BUILD_TESTED_ONLY:-0}" = 1 ]; then
    bash "$top/scripts/build-tested.sh" "$build" "$jobs" "$@"
else
    cmake --build "$build" -j "$jobs"
fi

cd "$build"
xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" \
    ctest --output-on-failure -j "$test_jobs" --output-junit "$build/test-results.xml" "$@"
