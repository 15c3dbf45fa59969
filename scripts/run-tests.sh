#!/usr/bin/env bash
# Builds the updater and runs every test four times: a plain build, one
# with AddressSanitizer and UndefinedBehaviorSanitizer, the device's armhf
# build under qemu-arm, and the armhf build again in a 32-bit ARM guest
# with Debian's kernel (scripts/armhf-vm.sh); then a smoke run of the crash
# states in that guest and the bed's own tests in fresh clones under /tmp
# and /var/tmp. The sandboxed tests need root (namespaces, loop
# devices); they never touch the host's /dev or mounts. Ends with a summary
# per build: passed, failed, skipped, and each reason for a skip once.
#
# YOX_TEST_BUILDS picks the builds (known_builds below; any other name
# fails the run), YOX_JOBS the parallel jobs of every build, of ctest and
# of the guests (default: all CPUs). Sourced (tests/testbed/run_tests_test.sh),
# it only defines its functions.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
known_builds="native sanitize armhf armhf-vm crash-smoke clones"

# The builds asked for, each a known one; else the names it knows, and false.
check_builds() {
  local b bad=()
  for b in $1; do
    [[ " $known_builds " == *" $b "* ]] || bad+=("$b")
  done
  [ ${#bad[@]} -eq 0 ] && return 0
  echo "== YOX_TEST_BUILDS: unknown ${bad[*]}; the builds are: $known_builds" >&2
  return 1
}

# The parallel jobs: YOX_JOBS, a whole number from 1 on, or all CPUs.
job_count() {
  local n=${YOX_JOBS:-$(nproc)}
  if ! [[ $n =~ ^[1-9][0-9]*$ ]]; then
    echo "== YOX_JOBS: \"$n\" is no number of jobs" >&2
    return 1
  fi
  echo "$n"
}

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
# Skips that this machine cannot avoid, one "builds|reason" a line: the
# builds as a shell pattern, the reason as an extended regular expression.
# A skip for any other reason fails the run: a case that did not run proves
# nothing, and a bed that cannot be set up as root is a failure, not a skip.
allowed_skips=(
  # The kernel has no vfat file system (nor a module for it).
  "*|no vfat"
  # The armhf programs start the host's dd (and other tools), which cannot load the ARM build
  # of the simulated flash's interposer.
  "armhf|the host's (dd does|programs do) not load the target's interposer"
  # qemu-arm applies a case's RLIMIT_FSIZE to its own writes, so a case that
  # lets that limit kill a child cannot run under the emulator.
  "armhf|the emulator takes the case's file-size limit for itself"
  # The event tracer (seccomp and ptrace) is built natively only: a run
  # cut by it cannot be had under the emulator.
  "armhf|the emulator runs no event tracer"
  # Not root: no namespaces, mounts, loop devices or other owners.
  "*|needs root"
)

skip_allowed() {
  local build=$1 reason=$2 entry
  # The ARM guest has every file system and no emulator: nothing may skip.
  [ "$build" != armhf-vm ] || return 1
  for entry in "${allowed_skips[@]}"; do
    # shellcheck disable=SC2053 # the builds are a pattern
    if [[ $build == ${entry%%|*} ]] && grep -Eq -- "${entry#*|}" <<<"$reason"; then
      return 0
    fi
  done
  return 1
}

# Each case's last outcome in ctest's JUnit file (--output-junit), one
# "OUTCOME NAME<TAB>SKIP-REASON" a line: passed, failed, skipped or
# disabled; a skip's reason is the text after gtest's "Skipped" line.
# "none" when the file holds no case; false when it cannot be read.
junit_outcomes() {
  python3 - "$1" <<'PY'
import re, sys, xml.etree.ElementTree as ET
try:
    cases = list(ET.parse(sys.argv[1]).getroot().iter("testcase"))
except (OSError, ET.ParseError) as e:
    sys.exit("unreadable JUnit file: %s" % e)
if not cases:
    print("none")
for c in cases:
    status = c.get("status")
    outcome = {"run": "passed", "fail": "failed", "notrun": "skipped", "disabled": "disabled"}.get(status, "failed")
    reason = ""
    if outcome == "skipped":
        out = c.findtext("system-out") or ""
        m = re.search(r" Skipped\n(.*?)\n\[  SKIPPED \]", out, re.S)
        # gtest's trace of SCOPED_TRACE follows the message: not part of it.
        text = (m.group(1) if m else "").split("Google Test trace:")[0]
        reason = " ".join(l.strip() for l in text.splitlines() if l.strip())
        reason = reason or "(no reason given)"
    # A parameterized case's name ends in "  # GetParam() = ...": left out.
    print("%s %s\t%s" % (outcome, c.get("name").split(" ")[0], reason))
PY
}

# The cases that failed a try in a ctest console log: the JUnit file keeps
# only each case's last try, so a retry is known from ctest's own lines.
failed_tries() {
  sed -nE 's/^.*Test +#[0-9]+: ([^ ]+) .*\*\*\*(Failed|Timeout|Exception).*$/\1/p' "$1" | LC_ALL=C sort -u
}

# The counts of one build's run, each skip reason once; false when a case
# failed or skipped for a reason that is not allowed.
summarize() {
  local name=$1 outcomes=$2 console=$3 took=$4 passed failed skipped reason count ok=0 names
  local retried reasons
  passed=$(grep -c '^passed ' <<<"$outcomes" || true)
  skipped=$(grep -c '^skipped ' <<<"$outcomes" || true)
  names=$(sed -n 's/^failed \([^\t]*\)\t.*/\1/p' <<<"$outcomes")
  retried=$(LC_ALL=C join <(sed -n 's/^passed \([^\t]*\)\t.*/\1/p' <<<"$outcomes" | LC_ALL=C sort) \
            <(failed_tries "$console"))
  reasons=$(sed -n 's/^skipped [^\t]*\t//p' <<<"$outcomes")
  failed=$(grep -c . <<<"$names" || true)
  [ "$failed" -eq 0 ] || ok=1
  printf '%-16s %d passed, %d failed, %d skipped (%s)\n' "$name:" "$passed" "$failed" "$skipped" "$took"
  # Each failed case by name, so that a case failing only now and then is known from the summary.
  [ "$failed" -eq 0 ] || while read -r test; do printf '%-16s   failed: %s\n' "" "$test"; done <<<"$names"
  [ -z "$retried" ] || while read -r test; do printf '%-16s   passed on its second try: %s\n' "" "$test"; done <<<"$retried"
  if [ "$skipped" -gt 0 ]; then
    while read -r count reason; do
      if skip_allowed "$name" "$reason"; then
        printf '%-16s   skipped %d: %s\n' "" "$count" "$reason"
      else
        printf '%-16s   skipped %d: %s  <- not an allowed reason\n' "" "$count" "$reason"
        ok=1
      fi
    done < <(LC_ALL=C sort <<<"$reasons" | uniq -c)
  fi
  return $ok
}

summary=()
failed=0
# run_in NAME SOURCE BUILD-DIR TARGET [CMAKE-ARGUMENTS...]: builds the target
# and runs ctest there (through the command in tester) with the arguments in
# run_args. A tester may name where the cases ran ("== guest: ...") or why
# they could not ("== guest failed: ...").
tester=(ctest)
run_in() {
  local name=$1 src=$2 dir=$3 target=$4; shift 4
  local log="$dir.ctest.log" junit="$dir.junit.xml" start=$SECONDS line rc=0 guest why outcomes
  mkdir -p "$(dirname "$dir")"
  if cmake -S "$src" -B "$dir" --no-warn-unused-cli -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null &&
     cmake --build "$dir" -j"$jobs" --target "$target"; then
    echo "== tests: $name"
    rm -f "$junit"
    "${tester[@]}" --test-dir "$dir" -j"$jobs" --output-on-failure --no-tests=error --output-junit "$junit" \
      "${run_args[@]}" 2>&1 | tee "$log" || rc=$?
    # The tester's own lines: where the cases ran, or why they could not.
    guest=$(sed -n 's/^== guest: //p' "$log" | tail -n1)
    why=$(sed -n 's/^== guest failed: //p' "$log" | tail -n1)
    if [ -n "$why" ]; then
      rc=1; line="$(printf '%-16s %s (%ds)' "$name:" "$why" $((SECONDS - start)))"
    elif [ ! -s "$junit" ] || ! outcomes=$(junit_outcomes "$junit" 2>&1); then
      line="$(printf '%-16s %s (%ds)' "$name:" "ctest gave no JUnit file ${outcomes:-}" $((SECONDS - start)))"; rc=1
    # A filter that matches no case proves nothing: a failure, not a green run.
    elif [ "$outcomes" = none ]; then
      line="$(printf '%-16s %s (%ds)' "$name:" "no case matches ${run_args[*]}" $((SECONDS - start)))"; rc=1
    else
      line=$(summarize "$name" "$outcomes" "$log" "$((SECONDS - start))s${guest:+, guest $guest}") || rc=1
    fi
  else
    rc=1; line="$(printf '%-16s %s (%ds)' "$name:" "build failed" $((SECONDS - start)))"
  fi
  [ "$rc" -eq 0 ] || failed=1
  summary+=("$line")
}
run_build() {
  local name=$1; shift
  [[ " $builds " == *" $name "* ]] || return 0
  run_args=("${ctest_args[@]}")
  # The ARM builds run every instruction emulated, many times slower and
  # with a loaded host's timing: a case that fails there gets one more try,
  # and the summary names each case that needed it.
  case $name in armhf*) run_args+=(--repeat until-pass:2) ;; esac
  # armhf-vm's cases run in a 32-bit ARM guest: a real kernel, no emulator.
  local tester=(ctest)
  [ "$name" != armhf-vm ] || tester=("$top/scripts/armhf-vm.sh" ctest)
  run_in "$name" "$top" "$top/build/$name" all "$@"
}

# The bed works wherever a checkout lies: a fresh clone under /tmp and one
# under /var/tmp (both hidden by the sandbox's own) build and run the bed's
# own tests, then go.
clones=()
remove_clones() { [ ${#clones[@]} -eq 0 ] || rm -rf "${clones[@]}"; }
run_clone() {
  local parent=$1 clone
  clone=$(mktemp -d "$parent/yox-clone.XXXXXX")
  clones+=("$clone")
  if git clone -q "$top" "$clone/src"; then
    run_args=(-R '^(Sandbox|MtdSim)')
    run_in "native@$parent" "$clone/src" "$clone/src/build/native" testbed_tests
  else
    failed=1; summary+=("$(printf '%-16s %s' "native@$parent:" "git clone failed")")
  fi
  rm -rf "$clone"
}

main() {
  builds=${YOX_TEST_BUILDS:-native sanitize armhf armhf-vm}
  check_builds "$builds" || exit 2
  jobs=$(job_count) || exit 2
  # The guests of armhf-vm.sh size themselves by it too.
  export YOX_JOBS=$jobs
  "$top/scripts/install-deps.sh"
  host_before=$(host_state)
  trap remove_clones EXIT
  # Arguments go to ctest (e.g. -R '^Sandbox\.'); YOX_TEST_BUILDS picks the
  # builds (native, sanitize, armhf, armhf-vm, clones, crash-smoke).
  ctest_args=("$@")
  run_build native
  run_build sanitize -DYOX_SANITIZE=ON
  run_build armhf -DCMAKE_TOOLCHAIN_FILE="$top/cmake/armhf-toolchain.cmake"
  # armhf-vm.sh configures a missing build folder with the same arguments.
  local vm_args
  mapfile -t vm_args < <("$top/scripts/armhf-vm.sh" cmake-args)
  run_build armhf-vm "${vm_args[@]}"
  # crash-smoke: the crash-state measurement on one layout and three states
  # (scripts/crash-states.sh --smoke), so that the replayer and the guest's
  # steps cannot rot: every state judged, no false success, none hung. Four guests in a row,
  # about 5 minutes: run by default, but not for a filtered run of some cases.
  if [[ " $builds " == *" crash-smoke "* ]] || { [ -z "${YOX_TEST_BUILDS:-}" ] && [ ${#ctest_args[@]} -eq 0 ]; }; then
    smoke_log=$top/build/crash-smoke.log smoke_start=$SECONDS
    echo "== tests: crash-smoke"
    if "$top/scripts/crash-states.sh" --smoke >"$smoke_log" 2>&1 &&
       grep -Eq '^USB boot, archive extracted: 3 crash states .*, 0 false successes, 0 hung, [0-9]+ beyond the boot-time repair$' "$smoke_log"; then
      summary+=("$(printf '%-16s %s (%ds)' "crash-smoke:" \
        "$(grep -E '^USB boot, archive extracted: ' "$smoke_log" | tail -n1)" $((SECONDS - smoke_start)))")
    else
      failed=1
      summary+=("$(printf '%-16s %s (%ds)' "crash-smoke:" "failed, see $smoke_log" $((SECONDS - smoke_start)))")
    fi
  fi
  if [[ " $builds " == *" clones "* ]] || [ -z "${YOX_TEST_BUILDS:-}" ]; then
    if git -C "$top" rev-parse --git-dir >/dev/null 2>&1; then
      run_clone /tmp
      run_clone /var/tmp
    else
      summary+=("$(printf '%-16s %s' "clones:" "not run: $top is not a git checkout")")
    fi
  fi

  echo "== summary"
  printf '%s\n' "${summary[@]}"
  host_check "$host_before" || failed=1
  exit "$failed"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  main "$@"
fi
