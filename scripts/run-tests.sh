#!/usr/bin/env bash
# Builds the updater and runs every test three times: a plain build, one
# with AddressSanitizer and UndefinedBehaviorSanitizer, and the device's
# armhf build under qemu-arm. The sandboxed tests need root (namespaces,
# loop devices); they never touch the host's /dev or mounts.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"

# The host must come out of the tests as it went in: the same entries in
# /tmp, /etc, /dev and /sbin, the same mounts, no System V IPC objects or
# loop devices left behind. YOX_HOST_CHECK_IGNORE (an extended regular
# expression) leaves out lines that other work on a shared machine changes.
host_state() {
  {
    find /tmp -mindepth 1 -maxdepth 1 -printf 'path %p\n'
    find /dev -mindepth 1 -maxdepth 2 -printf 'path %p\n'
    find /etc /sbin/ -xdev -printf 'path %p\n'
    findmnt -rn -o TARGET,SOURCE,FSTYPE | sed 's/^/mount /'
    for kind in s m q; do ipcs -"$kind" | awk -v k="$kind" 'NF && $1 ~ /^0x/ {print "ipc-" k, $1, $2}'; done
    losetup -a | sed 's/^/loop /'
  } 2>/dev/null | { if [ -n "${YOX_HOST_CHECK_IGNORE:-}" ]; then grep -Ev "$YOX_HOST_CHECK_IGNORE" || true; else cat; fi; } |
    LC_ALL=C sort -u
}
# A loop device that went away was another run's, still busy at the start.
host_diff() {
  diff <(echo "$1") <(host_state) | grep '^[<>]' | grep -Ev '^< (loop |path /dev/loop)' || true
}
host_check() {
  local before=$1 diff
  local tries=0
  diff=$(host_diff "$before")
  # A loop device or mount that is just being released gets a few seconds.
  while [ -n "$diff" ] && [ $((tries += 1)) -le 5 ]; do
    sleep 2
    diff=$(host_diff "$before")
  done
  if [ -n "$diff" ]; then
    echo "== the host changed during the tests (< gone, > new):"
    echo "$diff"
    return 1
  fi
  echo "== host unchanged"
}
host_before=$(host_state)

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
host_check "$host_before" || failed=1
exit "$failed"
