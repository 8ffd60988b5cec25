#!/usr/bin/env bash
# Fails when the last CTest run in the build folder skipped a test labelled root: those
# skip only when not run as root, and CI runs as root, so one skipped there never ran.
# scripts/test.sh and scripts/sanitize.sh leave that run's results in test-results.xml.
#   scripts/root-tests-ran.sh <build folder>
set -euo pipefail

build="$(cd "$1" && pwd -P)"
results="$build/test-results.xml"
if [ ! -f "$results" ]; then
    echo "no results of a test run in $build" >&2
    exit 1
fi

cd "$build"
ctest -N -L '^root$' --show-only=json-v1 | /usr/bin/python3 -c '
import json, os, sys, xml.etree.ElementTree as tree
needing_root = {test["name"] for test in json.load(sys.stdin).get("tests", [])}
skipped = sorted(case.get("name") for case in tree.parse(sys.argv[1]).getroot().iter("testcase")
                 if case.find("skipped") is not None and case.get("name") in needing_root)
if skipped:
    print("tests that need root were skipped (user id %d):" % os.geteuid(), file=sys.stderr)
    for name in skipped:
        print("    " + name, file=sys.stderr)
    sys.exit(1)
' "$results"
