#!/usr/bin/env bash
# Builds the updater and runs its main job: the usage text, the sample
# patch made by the patch maker from its input files, then an update of
# that patch on a sandboxed sample device.
set -euo pipefail
. "$(dirname "$0")/native-build.sh"
native_build

echo "== updater -h"
"$dir/tests/testbed/yox_sandbox" "$dir/updater/updater" -h

# The sample's input files come from the test bed's code; the patch maker
# adds this build's updater and checksum.yarv and checks the result.
sample=$dir/sample
rm -rf "$sample"
mkdir -p "$sample"
"$dir/tests/testbed/yox_sandbox" --sample-input "$sample/input"
echo "== yox-mkpatch sample/input sample/patch --tar sample/patch.tar (in $dir)"
(cd "$dir" && bin/yox-mkpatch sample/input sample/patch --tar sample/patch.tar)
echo "-- sample/patch/checksum.yarv"
cat "$sample/patch/checksum.yarv"

# The updater runs in a sandbox and never touches this machine's devices.
echo "== update of the sample patch on a sandboxed sample device"
"$dir/tests/testbed/yox_sandbox" --patch "$sample/patch"
