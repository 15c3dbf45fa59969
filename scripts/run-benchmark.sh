#!/usr/bin/env bash
# Builds the updater's tests and measures the whole update run of each boot
# layout (USB boot, eMMC with the flash, MTD) in a sandboxed device, with
# system archives that extract to about 32, 128 and 512 MiB, against the
# same unavoidable work done alone (xz -d, one cksum pass per verified file,
# the copies, the flash requests): wall and CPU time and their ratios, the
# updater's own CPU against its children's, its peak RSS, where the time
# went; then the same with pidfd_open failing. Each row is the best of
# YOX_BENCH_RUNS runs (3); YOX_BENCH_SIZES and YOX_BENCH_LAYOUTS pick the
# rows, YOX_BENCH_NO_PIDFD=0 leaves the second table out. The archives are
# made once and kept under build/native/run-benchmark. Needs root, like the
# tests, and a quiet machine for wall times that mean anything.
set -euo pipefail
. "$(dirname "$0")/native-build.sh"
native_build updater_tests
run_measurement '*RunBenchmark*'
