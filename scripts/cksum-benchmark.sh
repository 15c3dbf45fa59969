#!/usr/bin/env bash
# Builds the updater's tests and prints how long the verification of a
# checksum.yarv takes against one run of cksum over the same files (and
# against one run per file), on a patch-like directory and on three boot
# files in a sandboxed device. Needs root, like the tests.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
dir="$top/build/native"
cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j"$(nproc)" --target updater_tests
"$dir/tests/updater/updater_tests" --gtest_also_run_disabled_tests --gtest_filter='*CksumBenchmark*' 2>&1 |
  grep -Ev '^(\[[ =-]|Running main|Note: Google Test)'
