#!/usr/bin/env bash
# The test command's own pieces (scripts/run-tests.sh, sourced, and
# scripts/armhf-vm.sh): the builds it accepts, its job count, and its
# summary read from a JUnit file of this machine's ctest, with a failure, a
# case that passed only on its retry and skips for allowed and other
# reasons. Needs cmake and python3, no compiler.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=../../scripts/run-tests.sh
. "$top/scripts/run-tests.sh"

fails=0
check() {  # check WHAT COMMAND...: the command must succeed
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fails=1; fi
}
has() { grep -qF -- "$2" <<<"$1"; }
hasnt() { ! grep -qF -- "$2" <<<"$1"; }

# A misspelt build fails the run and names the builds there are.
err=$(check_builds "native armhf-vn" 2>&1) && rc=0 || rc=$?
check "an unknown build fails" [ "$rc" -ne 0 ]
check "the unknown build is named" has "$err" "unknown armhf-vn"
check "the known builds are named" has "$err" "$known_builds"
check "the known builds pass" check_builds "native sanitize armhf armhf-vm crash-smoke clones"

check "YOX_JOBS sets the jobs" [ "$(YOX_JOBS=3 job_count)" = 3 ]
check "all CPUs by default" [ "$(unset YOX_JOBS; job_count)" = "$(nproc)" ]
check "no jobs is refused" eval '! YOX_JOBS=0 job_count 2>/dev/null'
check "a word is refused" eval '! YOX_JOBS=many job_count 2>/dev/null'

# A project of shell cases, each as a discovered gtest case ends.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.20)
project(summary NONE)
enable_testing()
function(gcase name script)
  add_test(NAME ${name} COMMAND sh -c "${script}")
  set_tests_properties(${name} PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endfunction()
gcase(Suite.Passes "echo '[       OK ] Suite.Passes'")
gcase(Suite.Fails "echo 'x.cpp:1: Failure'; exit 1")
gcase(Suite.NoVfat "printf '[ RUN      ] Suite.NoVfat\\nx.cpp:9: Skipped\\nno vfat: the kernel has no vfat file system\\n\\nGoogle Test trace:\\nx.cpp:3: row Small\\n[  SKIPPED ] Suite.NoVfat (1 ms)\\n'")
gcase(Suite.OtherSkip "printf 'x.cpp:9: Skipped\\nnot today <&>\\n[  SKIPPED ] Suite.OtherSkip (1 ms)\\n'")
gcase("Rows/Suite.SecondTry/One  # GetParam() = One" "if [ -f tried ]; then rm tried; else touch tried; exit 1; fi")
add_test(NAME Suite.Off COMMAND true)
set_tests_properties(Suite.Off PROPERTIES DISABLED TRUE)
EOF
cmake -S "$work" -B "$work/b" >/dev/null
ctest --test-dir "$work/b" --repeat until-pass:2 --output-junit "$work/all.xml" >"$work/all.log" 2>&1 || true
outcomes=$(junit_outcomes "$work/all.xml")
line=$(summarize native "$outcomes" "$work/all.log" 1s) && rc=0 || rc=$?
echo "$line"
check "a failure and a skip for another reason fail the build" [ "$rc" -ne 0 ]
check "the counts" has "$line" "native:          2 passed, 1 failed, 2 skipped (1s)"
check "the failed case is named" has "$line" "failed: Suite.Fails"
check "the case that passed on its retry is named" has "$line" "passed on its second try: Rows/Suite.SecondTry/One"
check "...without its parameter" hasnt "$line" "GetParam"
check "only that one" hasnt "$line" "second try: Suite.Passes"
check "the allowed skip and its reason" has "$line" "skipped 1: no vfat: the kernel has no vfat file system"
check "...allowed, without gtest's trace" hasnt "$line" "vfat file system "
check "the other skip, refused" has "$line" "skipped 1: not today <&>  <- not an allowed reason"

ctest --test-dir "$work/b" -R 'Passes|NoVfat' --output-junit "$work/ok.xml" >"$work/ok.log" 2>&1
check "passes and allowed skips pass" eval 'summarize native "$(junit_outcomes "$work/ok.xml")" "$work/ok.log" 1s >/dev/null'
check "armhf-vm allows no skip" eval '! summarize armhf-vm "$(junit_outcomes "$work/ok.xml")" "$work/ok.log" 1s >/dev/null'

ctest --test-dir "$work/b" -R 'NoSuchCase' --no-tests=error --output-junit "$work/none.xml" >/dev/null 2>&1 || true
check "a filter that matches nothing is told apart" [ "$(junit_outcomes "$work/none.xml")" = none ]

# armhf-vm.sh gives the configure line of its build folder, sizes its
# guests by YOX_JOBS and brings the guests' JUnit files back as one.
args=$("$top/scripts/armhf-vm.sh" cmake-args)
check "armhf-vm's configure arguments" has "$args" "-DCMAKE_TOOLCHAIN_FILE=$top/cmake/armhf-toolchain.cmake"
vm() { (unset YOX_VM_CPUS YOX_VM_SHARDS YOX_VM_SHARD; . "$top/scripts/armhf-vm.sh"; "$@"); }
check "YOX_JOBS=4: two guests" [ "$(YOX_JOBS=4 vm shard_count)" = 2 ]
check "YOX_JOBS=1: one guest of one CPU" [ "$(YOX_JOBS=1 vm shard_count) $(YOX_JOBS=1 vm guest_cpus)" = "1 1" ]
vm merge_junit "$work/merged.xml" "$work/all.xml" "$work/ok.xml" "$work/no-such.xml"
check "the guests' cases in one file" [ "$(junit_outcomes "$work/merged.xml" | grep -c .)" -eq 8 ]

exit "$fails"
