#!/usr/bin/env bash
# Builds the updater's tests and prints what the system-file stage costs
# with an archive that extracts to 256 MiB, staged once extracted and once
# moved, in a sandboxed device: the stage's own CPU time against its
# children's, and the peak RSS and its growth. Needs root, like the tests.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
dir="$top/build/native"
cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j"$(nproc)" --target updater_tests
"$dir/tests/updater/updater_tests" --gtest_also_run_disabled_tests --gtest_filter='*StageBenchmark*' 2>&1 |
  grep -Ev '^(\[[ =-]|Running main|Note: Google Test)'
