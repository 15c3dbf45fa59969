#!/usr/bin/env bash
# Builds the updater and runs its main job: the usage text, then an update
# of the bundled sample patch on a sandboxed sample device.
set -euo pipefail
. "$(dirname "$0")/native-build.sh"
native_build

echo "== updater -h"
"$dir/tests/testbed/yox_sandbox" "$dir/updater/updater" -h

# The sample device and patch are built by code (the test bed's launcher);
# the updater runs in a sandbox and never touches this machine's devices.
echo "== update of the sample patch on a sandboxed sample device"
"$dir/tests/testbed/yox_sandbox"
