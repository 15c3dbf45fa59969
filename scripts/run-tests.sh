#!/usr/bin/env bash
# Builds the updater and runs every test three times: a plain build, one
# with AddressSanitizer and UndefinedBehaviorSanitizer, and the device's
# armhf build under qemu-arm. The sandboxed tests need root (namespaces,
# loop devices); they never touch the host's /dev or mounts.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"

jobs=$(nproc)
summary=()
failed=0
run_build() {
  local name=$1; shift
  local dir="$top/build/$name" log="$top/build/$name.ctest.log" start=$SECONDS
  local line rc=0
  mkdir -p "$top/build"
  if cmake -S "$top" -B "$dir" --no-warn-unused-cli -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null &&
     cmake --build "$dir" -j"$jobs"; then
    echo "== tests: $name"
    ctest --test-dir "$dir" -j"$jobs" --output-on-failure 2>&1 | tee "$log" || rc=$?
    line=$(grep -E 'tests passed|No tests were found' "$log" | tail -n1 || true)
    [ -n "$line" ] || { line="ctest gave no summary"; rc=1; }
  else
    rc=1; line="build failed"
  fi
  [ "$rc" -eq 0 ] || failed=1
  summary+=("$(printf '%-9s %s (%ds)' "$name:" "$line" $((SECONDS - start)))")
}

run_build native
run_build sanitize -DYOX_SANITIZE=ON
run_build armhf -DCMAKE_TOOLCHAIN_FILE="$top/cmake/armhf-toolchain.cmake"

echo "== summary"
printf '%s\n' "${summary[@]}"
exit "$failed"
