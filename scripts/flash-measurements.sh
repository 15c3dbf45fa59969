#!/usr/bin/env bash
# Builds the updater's tests and prints two measurements of the flash write
# on the simulated flash of a sandboxed device: the flash traffic and time
# of a sample update, and the power-cut table (what each partition and FIS
# entry holds when the power goes off as each step's requests start).
# Needs root, like the tests; it never touches this machine's devices.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
dir="$top/build/native"
cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j"$(nproc)" --target updater_tests

run() {
  "$dir/tests/updater/updater_tests" --gtest_also_run_disabled_tests --gtest_filter="$1" 2>&1 |
    grep -Ev '^(\[[ =-]|Running main|Note: Google Test)'
}
echo "== flash traffic and time of a sample update"
run '*FlashBenchmark*'
echo
echo "== power-cut table"
run '*FlashPowerCut*'
