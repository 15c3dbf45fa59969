#!/usr/bin/env bash
# Builds what the sample needs (the updater, the patch maker and the
# sandbox) and runs the updater's main job: its usage text, the sample
# patch made by the patch maker from its input files, then an update of
# that patch on a sandboxed sample device. The build's output goes to a
# log; YOX_JOBS sets its parallel jobs (default: all CPUs).
set -euo pipefail
. "$(dirname "$0")/native-build.sh"

jobs=${YOX_JOBS:-$(nproc)}
log=$top/build/run-sample.log
mkdir -p "$top/build"
: >"$log"
# Runs one build step with its output in the log; on failure shows its end.
build_step() {
  echo "== $1 (output in build/run-sample.log)"
  shift
  echo "\$ $*" >>"$log"
  if ! "$@" >>"$log" 2>&1; then
    echo "== failed: $* (the end of build/run-sample.log follows)" >&2
    tail -n 30 "$log" >&2
    exit 1
  fi
}

"$top/scripts/install-deps.sh"
build_step "configuring build/native" cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo
build_step "building the updater, yox-mkpatch and the sandbox ($jobs jobs)" \
  cmake --build "$dir" -j"$jobs" --target updater yox-mkpatch yox_sandbox

echo "== updater -h"
"$dir/tests/testbed/yox_sandbox" "$dir/updater/updater" -h

# The sample's input files come from the test bed's code; the patch maker
# adds an updater and checksum.yarv and checks the result.
sample=$dir/sample
rm -rf "$sample"
mkdir -p "$sample"
"$dir/tests/testbed/yox_sandbox" --sample-input "$sample/input"
# The sandbox runs the patch's updater on this machine, so the patch holds
# this machine's build of it; a patch for the device holds the armhf build
# (yox-mkpatch's default), which --host-updater stands aside for here.
echo "== yox-mkpatch sample/input sample/patch --tar sample/patch.tar --updater updater/updater --host-updater (in $dir)"
echo "   (the sandbox runs the updater on this machine: its patch holds this machine's updater, not the device's)"
(cd "$dir" && bin/yox-mkpatch sample/input sample/patch --tar sample/patch.tar --updater updater/updater --host-updater)
echo "-- sample/patch/checksum.yarv"
cat "$sample/patch/checksum.yarv"

# The updater runs in a sandbox and never touches this machine's devices.
echo "== update of the sample patch on a sandboxed sample device"
"$dir/tests/testbed/yox_sandbox" --patch "$sample/patch" | tee "$sample/run.txt"

# /tmp/update.progress holds the run's final record, "LETTER:VALUE:" and
# blanks: the stage letter and 0 after a success, or the stage where it
# failed and the negated error number (also the updater's exit status).
progress=$(awk '/^-- /{inside = ($0 == "-- /tmp/update.progress"); next} inside && NF {last = $0} END {print last}' \
  "$sample/run.txt")
record=$(printf '%s' "$progress" | cut -d: -f1,2)
stage() {
  case $1 in
    A) echo "the analysis" ;; P) echo "the flash update" ;; C) echo "the system files" ;;
    R | S) echo "the end of the run" ;; *) echo "stage $1" ;;
  esac
}
case $record in
  [RS]:0)
    echo "== verdict: the update succeeded: the final record $record is $(stage "${record%%:*}") (${record%%:*}) with no error (0)" ;;
  [A-Z]:-[0-9]*)
    echo "== verdict: the update failed: the final record $record is $(stage "${record%%:*}") (${record%%:*}) ending with error ${record#*:-}"
    exit 1 ;;
  *)
    echo "== verdict: no final record in /tmp/update.progress (\"$progress\"): the run did not end as the updater ends"
    exit 1 ;;
esac
