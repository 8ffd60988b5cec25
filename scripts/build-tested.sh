#!/usr/bin/env bash
# Builds only what the tests that CTest selects with the given arguments run: the files
# each names in REQUIRED_FILES (its executable, with what the executable's target depends
# on; the program, the simulator, the starter pack). Nothing when no test is selected.
#   scripts/build-tested.sh <build folder> <jobs> [ctest arguments...]
set -euo pipefail

build="$(cd "$1" && pwd -P)"
jobs="$2"
shift 2

# Ninja knows each file it makes by its path below the build folder.
files="$(cd "$build" && ctest -N --show-only=json-v1 "$@" | /usr/bin/python3 -c '
import json, os, sys
build = sys.argv[1]
wanted = set()
for test in json.load(sys.stdin).get("tests", []):
    for entry in test.get("properties", []):
        if entry["name"] != "REQUIRED_FILES":
            continue
        for name in entry["value"]:
            path = os.path.realpath(name)
            if os.path.commonpath([path, build]) == build:
                wanted.add(os.path.relpath(path, build))
print("\n".join(sorted(wanted)))
' "$build")"

if [ -n "$files" ]; then
    mapfile -t targets <<< "$files"
    cmake --build "$build" -j "$jobs" --target "${targets[@]}"
fi
