#!/usr/bin/env bash
# Installs what is missing, builds Kolvex and starts it from its run folder, which holds
# the starter pack ("SampleTracks"); put a "firmware.bin" there to update a device.
set -euo pipefail

top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KOLVEX_BUILD_DIR:-$top/build}"

bash "$top/scripts/setup.sh"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j "$(nproc)" --target Kolvex kolvex_sample_tracks kolvex-devicesim

cd "$build/run"
exec ./Kolvex "$@"
