#!/usr/bin/env bash
# Builds the updater's tests and prints two measurements of the flash write
# on the simulated flash of a sandboxed device: the flash traffic and time
# of a sample update, and the power-cut table (what each partition and FIS
# entry holds when the power goes off as each step's requests start).
# Needs root, like the tests; it never touches this machine's devices.
set -euo pipefail
. "$(dirname "$0")/native-build.sh"
native_build updater_tests

echo "== flash traffic and time of a sample update"
run_measurement '*FlashBenchmark*'
echo
echo "== power-cut table"
run_measurement '*FlashPowerCut*'
