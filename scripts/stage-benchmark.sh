#!/usr/bin/env bash
# Builds the updater's tests and prints what the system-file stage costs
# with an archive that extracts to 256 MiB, staged once extracted and once
# moved, in a sandboxed device: the stage's own CPU time against its
# children's, and the peak RSS and its growth. Needs root, like the tests.
set -euo pipefail
. "$(dirname "$0")/native-build.sh"
native_build updater_tests
run_measurement '*StageBenchmark*'
