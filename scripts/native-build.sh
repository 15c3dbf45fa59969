# Sourced by the scripts that run this tree's native build (bash): sets top
# and dir, and gives the build and the measurements run on request.

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir="$top/build/native"

# The packages, then the given targets (all without one) built in $dir.
native_build() {
  "$top/scripts/install-deps.sh"
  cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$dir" -j"$(nproc)" ${1:+--target "$@"}
}

# The disabled cases of the updater's tests that match the filter, without
# the test framework's own lines.
run_measurement() {
  "$dir/tests/updater/updater_tests" --gtest_also_run_disabled_tests --gtest_filter="$1" 2>&1 |
    grep -Ev '^(\[[ =-]|Running main|Note: Google Test)'
}
