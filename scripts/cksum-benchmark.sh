#!/usr/bin/env bash
# Builds the updater's tests and prints how long the verification of a
# checksum.yarv takes against one run of cksum over the same files (and
# against one run per file), on a patch-like directory and on three boot
# files in a sandboxed device. Needs root, like the tests.
set -euo pipefail
. "$(dirname "$0")/native-build.sh"
native_build updater_tests
run_measurement '*CksumBenchmark*'
