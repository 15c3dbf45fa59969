#!/usr/bin/env bash
# Builds the updater and runs every test: a plain build and one with
# AddressSanitizer and UndefinedBehaviorSanitizer. The sandboxed tests need
# root (namespaces, loop devices); they never touch the host's /dev or mounts.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"

jobs=$(nproc)
run_build() {
  local name=$1; shift
  local dir="$top/build/$name"
  cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  echo "== tests: $name"
  ctest --test-dir "$dir" -j"$jobs" --output-on-failure
}

run_build native
run_build sanitize -DYOX_SANITIZE=ON
