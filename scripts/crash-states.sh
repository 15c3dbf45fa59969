#!/usr/bin/env bash
# The crash states of the whole update of each boot layout as the disks
# saw it. In the ARM guest (scripts/armhf-vm.sh) the update runs with its
# stores on virtio disks: the boot partition, the system partition, the
# volume, a disk of marks (each progress record and "Congratulations" as
# they appear) and, on eMMC and MTD, the journal of the simulated flash,
# which writes each flash request through to it as one checked record
# before the request returns. They are windows of one image, as partitions
# of one disk: one qemu blklogwrites log over the image orders every write
# and flush of them all, so that a crash state cuts them at one instant,
# the flash included (each request whole or not at all). The flushes of
# the journal and of the marks reach the whole image, as any flush of one
# disk does: writes already handed to the disk are durable at each flash
# request and record; what the page cache holds is not. The replayer
# (yox_crash_replay) makes the states: the disks after each flush, and a
# seeded sample of subsets of the writes of each epoch between two flushes.
# A guest then judges each state as the power-cut table judges a cut
# (scripts/update-power-cut.sh) and starts the updater again on it from the
# same patch.
#
#   crash-states.sh [--smoke]
#
# For each layout and archive path (extracted on the usual volume, moved on
# one too small to extract it) it writes
# build/crash-states/LAYOUT-PATH/table.tsv and states.png and prints the
# figures: states in all, states with a consistent boot set, states that
# the second run repairs ("R:0, all new"), false successes (a durable "R:0"
# or "Congratulations" beside boot files, flash or staged files that are
# not the new ones), states whose second run hung, and states beyond the
# boot-time repair. Before the second run each state's boot and system
# partitions get the device's boot-time check (e2fsck -p, fsck.vfat -a on
# a vfat boot partition); a state whose check fails is counted apart.
# States whose stores are identical (their marks aside) are judged once
# and share the verdict; each is counted.
#
# Settings: YOX_CRASH_LAYOUTS ("usb emmc mtd"; also "usb-vfat": USB boot on
# a vfat boot partition), YOX_CRASH_PATHS ("extracted moved"),
# YOX_CRASH_PER_EPOCH (subsets sampled per epoch, 2; 4 with "all"),
# YOX_CRASH_MAX_STATES (states per layout and path, spread over the run,
# 8; "all": every flush state and the epoch samples), YOX_CRASH_SEED (1),
# YOX_CRASH_PER_GUEST (states judged per guest, 6; with "all" spread
# evenly over the guests, 25 at least), YOX_JOBS
# (one-vCPU guests that judge side by side; default the CPUs).
# --smoke: USB boot, the extracted path, 3 states, one guest. Needs root
# (the bed) and takes some minutes per layout and path.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
layouts=${YOX_CRASH_LAYOUTS:-usb emmc mtd}
paths=${YOX_CRASH_PATHS:-extracted moved}
max_states=${YOX_CRASH_MAX_STATES:-8}
seed=${YOX_CRASH_SEED:-1}
if [ "$max_states" = all ]; then
  per_epoch=${YOX_CRASH_PER_EPOCH:-4} per_guest=${YOX_CRASH_PER_GUEST:-0} max_states=0
else
  per_epoch=${YOX_CRASH_PER_EPOCH:-2} per_guest=${YOX_CRASH_PER_GUEST:-6}
fi
guests=${YOX_JOBS:-$(nproc)}
if [ "${1:-}" = --smoke ]; then
  layouts=usb paths=extracted max_states=3 per_guest=3 guests=1
fi
out=$top/build/crash-states
vmbuild=$top/build/armhf-vm
native=$top/build/native
jobs=$(nproc); [ "$jobs" -le 3 ] || jobs=3
# One guest's emulator does most of its work on one thread: several guests
# of one CPU judge faster than one of several.
export YOX_VM_CPUS=${YOX_VM_CPUS:-1}

"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$native" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$native" -j"$jobs" --target yox_crash_replay >/dev/null
cmake -S "$top" -B "$vmbuild" --no-warn-unused-cli -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$top/cmake/armhf-toolchain.cmake" -DYOX_TARGET_EMULATOR= -DYOX_TEST_TIMEOUT=600 >/dev/null
cmake --build "$vmbuild" -j"$jobs" --target updater_tests >/dev/null
replay=$native/tests/testbed/yox_crash_replay

# The windows, in MiB: the boot partition and the system partition as the
# bed makes them, then the volume, the marks and the flash's journal.
boot_mib=4 sys_mib=16 mark_mib=1 journal_mib=16

# The windows' sizes of the layout, in MiB, in the order of the disks.
windows() {
  echo $boot_mib $sys_mib $((volume_kb / 1024)) $mark_mib
  [ "$layout" = usb ] || [ "$layout" = usb-vfat ] || echo $journal_mib
}

# guest STEP DIR [--ro DIR]...: the disabled case UpdateCrashStates.STEP in
# the guest, its disks the windows of DIR/disk.img (logged into DIR/log.img
# for the step Record; the step Judge has none, its states are files). Its
# output in DIR/TAG.log and DIR/out.TAG (TAG: the step, or $tag).
guest() {
  local step=$1 d=$2; shift 2
  local qemu=() node=img n=0 off=0 size name=${tag:-$step}
  if [ "$step" != Judge ]; then
    qemu+=(--qemu -blockdev --qemu "driver=file,filename=$d/disk.img,node-name=img")
    if [ "$step" = Record ]; then
      qemu+=(--qemu -blockdev --qemu "driver=file,filename=$d/log.img,node-name=log")
      qemu+=(--qemu -blockdev --qemu "driver=blklogwrites,file=img,log=log,log-sector-size=512,node-name=logged")
      node=logged
    fi
    for size in $(windows); do
      qemu+=(--qemu -blockdev --qemu "driver=raw,file=$node,offset=$((off << 20)),size=$((size << 20)),node-name=w$n")
      # Windows of one file: each lets the others write beside it.
      qemu+=(--qemu -device --qemu "virtio-blk-pci,drive=w$n,share-rw=on")
      off=$((off + size)) n=$((n + 1))
    done
  fi
  rm -rf "$d/out.$name"
  mkdir -p "$d/out.$name"
  local rc=0
  "$top/scripts/armhf-vm.sh" run --out "$d/out.$name" --timeout "${YOX_CRASH_GUEST_TIMEOUT:-$((3600 + 120 * per_guest))}" \
    --ro "$top" --overlay "$vmbuild" "$@" "${qemu[@]}" -- \
    env YOX_BED_TIME_SCALE=5 YOX_CRASH_LAYOUT="$layout" YOX_CRASH_VOLUME_KB="$volume_kb" YOX_CRASH_OUT=/run/yox-vm/out \
    YOX_CRASH_STATES="${states_dir:-}" YOX_CRASH_REFERENCE="$d/reference" \
    "$vmbuild/tests/updater/updater_tests" --gtest_also_run_disabled_tests \
    --gtest_filter="UpdateCrashStates.DISABLED_$step" >"$d/$name.log" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "crash-states: the guest's step $step failed (status $rc): see $d/$name.log and $d/out.$name/console.log" >&2
    tail -n 20 "$d/out.$name/console.log" >&2 || true
    return 1
  fi
}

# The claims of a state's marks: its last progress record ("-" for none)
# and "yes" when "Congratulations" is among them; as the step Judge reads
# them, for the states that share another's verdict.
claims() {
  tr '\0' '\n' <"$1" | awk '/^yox-mark / { $1 = $2 = ""; sub(/^ +/, "")
      if ($1 == "progress") last = $2; else if ($0 == "log Congratulations") c = "yes" }
    END { printf "%s\t%s\n", last == "" ? "-" : last, c == "" ? "no" : c }'
}

# The state's windows as the images that the step Judge copies.
split_state() {
  local img=$1 to=$2 off=0 size name names=(boot sys vol mark flash) n=0
  mkdir -p "$to"
  for size in $(windows); do
    name=${names[$n]}
    dd if="$img" of="$to/$name.img" bs=1M skip=$off count="$size" status=none conv=sparse
    off=$((off + size)) n=$((n + 1))
  done
}

# One layout and archive path: record, replay, judge, tabulate, plot.
measure() {
  case $layout in
    usb) title="USB boot" ;;
    usb-vfat) title="USB boot, vfat" ;;
    emmc) title="eMMC with the flash" ;;
    mtd) title="MTD flash" ;;
    *) echo "crash-states: unknown layout $layout" >&2; exit 64 ;;
  esac
  case $path in
    extracted) volume_kb=$((48 * 1024)) ;;
    # The flash layouts also dump the flash onto the volume first; an
    # ext4 of 12 MiB then lacks the room that the bed's tmpfs has.
    moved) volume_kb=$((12 * 1024)); [ "${layout%-vfat}" = usb ] || volume_kb=$((14 * 1024)) ;;
    *) echo "crash-states: unknown archive path $path" >&2; exit 64 ;;
  esac
  d=$out/$layout-$path
  began=$SECONDS
  rm -rf "$d"
  mkdir -p "$d"
  disk_mib=0
  for size in $(windows); do disk_mib=$((disk_mib + size)); done
  truncate -s "${disk_mib}M" "$d/disk.img"
  echo "== crash states, $title, archive $path: preparing the disks"
  states_dir="" guest Prepare "$d"
  cp --sparse=always "$d/disk.img" "$d/base.img"
  # The stores before the run: the patch that every state is judged against.
  split_state "$d/base.img" "$d/reference"
  truncate -s 2G "$d/log.img"
  echo "== recording the update"
  states_dir="" guest Record "$d"
  cat "$d/out.Record/record.txt"
  "$replay" check "$d/log.img" $((disk_mib << 20))
  "$replay" list "$d/log.img" $((disk_mib << 20)) -s "$seed" -e "$per_epoch" -m "$max_states" >"$d/states.tsv"
  # Each state made and split; one folder for each distinct set of stores
  # (the marks aside), the others only named in shared.tsv.
  mapfile -t ids < <(cut -f1 "$d/states.tsv")
  local k sum distinct=() all=$d/all
  declare -A first_of=()
  rm -rf "$all"
  mkdir -p "$all"
  : >"$d/shared.tsv"
  : >"$d/claims.tsv"
  for ((k = 0; k < ${#ids[@]}; k++)); do
    local name
    name=$(printf '%04d' "$k")-${ids[$k]}
    "$replay" make "$d/log.img" "$d/base.img" "$d/state.img" "${ids[$k]}" -s "$seed" -e "$per_epoch" -m "$max_states"
    split_state "$d/state.img" "$all/$name"
    rm -f "$d/state.img"
    printf '%s\t%s\n' "${ids[$k]}" "$(claims "$all/$name/mark.img")" >>"$d/claims.tsv"
    local stores=() f
    for f in boot sys vol flash; do
      [ ! -f "$all/$name/$f.img" ] || stores+=("$all/$name/$f.img")
    done
    sum=$(cat "${stores[@]}" | sha1sum | cut -d' ' -f1)
    if [ -n "${first_of[$sum]:-}" ]; then
      printf '%s\t%s\n' "${ids[$k]}" "${first_of[$sum]}" >>"$d/shared.tsv"
      rm -rf "${all:?}/$name"
    else
      first_of[$sum]=${ids[$k]}
      distinct+=("$name")
    fi
  done
  # Spread: the distinct states over the guests evenly, 25 a guest at least
  # (a guest's boot costs as much as a few states).
  local per_guest=$per_guest
  if [ "$per_guest" -eq 0 ]; then
    per_guest=$(((${#distinct[@]} + guests - 1) / guests))
    [ "$per_guest" -ge 25 ] || per_guest=25
  fi
  echo "== ${#ids[@]} states, ${#distinct[@]} distinct; judging them in guests of $per_guest, $guests side by side"
  : >"$d/judged.tsv"
  # The distinct states in batches, up to $guests guests at a time.
  local b=0 running=0 failed=0 batches=()
  for ((k = 0; k < ${#distinct[@]}; k += per_guest)); do
    local batch
    batch=$d/batch.$(printf '%03d' "$b")
    rm -rf "$batch"
    mkdir -p "$batch"
    for ((n = k; n < k + per_guest && n < ${#distinct[@]}; n++)); do
      mv "$all/${distinct[$n]}" "$batch/"
    done
    batches+=("$batch")
    if [ "$running" -ge "$guests" ]; then
      wait -n || failed=1
      running=$((running - 1))
    fi
    echo "== judging states $((k + 1)) to $n of ${#distinct[@]}"
    (tag=Judge.$(printf '%03d' "$b") states_dir=$batch guest Judge "$d" --ro "$batch" --ro "$d/reference") &
    running=$((running + 1)) b=$((b + 1))
  done
  while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
  done
  [ "$failed" -eq 0 ] || { echo "crash-states: a guest's step Judge failed" >&2; return 1; }
  for ((n = 0; n < b; n++)); do
    cat "$d/out.Judge.$(printf '%03d' "$n")/judged.tsv" >>"$d/judged.tsv"
  done
  # The shared verdicts, each with its own state's claims.
  awk -F'\t' -v OFS='\t' 'FILENAME ~ /claims\.tsv$/ { said[$1] = $2 OFS $3; next }
      FILENAME ~ /shared\.tsv$/ { same[$2] = same[$2] " " $1; next }
      { print; id = $1; sub(/^[0-9]+-/, "", id); n = split(same[id], more, " ")
        for (i = 1; i <= n; i++) { $1 = "9999-" more[i]; split(said[more[i]], c, OFS); $10 = c[1]; $11 = c[2]; print } }' \
    "$d/claims.tsv" "$d/shared.tsv" "$d/judged.tsv" >"$d/judged.all"
  rm -rf "$d"/batch.* "$all" "$d/log.img" "$d/base.img" "$d/disk.img"

  # The table: the replayer's columns beside the judgement, in the order
  # of the run; "shared" names the state whose identical stores were judged.
  {
    printf 'state\tcut at entry\tpresent\tflash requests\tboot\tsums\tflash\tok\tvolume\tmigration\tall new\tlast record\tCongratulations\tboot-time check\tsecond run\tshared\n'
    awk -F'\t' 'FILENAME ~ /states\.tsv$/ { at[$1] = $2 "\t" $3; next }
                FILENAME ~ /shared\.tsv$/ { with[$1] = $2; next }
                { id = $1; sub(/^[0-9]+-/, "", id); $1 = id "\t" at[id]; print $0, (id in with) ? with[id] : "-" }' OFS='\t' \
      "$d/states.tsv" "$d/shared.tsv" "$d/judged.all" | sort -t$'\t' -k2,2n -k1,1
  } >"$d/table.tsv"
  column -t -s $'\t' "$d/table.tsv"
  line=$(awk -F'\t' -v name="$title, archive $path" 'NR > 1 {
      all++; ok += $8 == "yes"; beyond_ = index($14, "beyond") > 0; beyond += beyond_
      fixed += !beyond_ && index($15, ", all new") > 0; hung += index($15, "timed out") > 0
      false_ += ($12 == "R:0" || $13 == "yes") && $11 != "yes"; shared += $16 != "-" }
    END { printf "%s: %d crash states (%d judged, %d sharing their stores), %d with a consistent bootable set, %d repaired by the second run, %d false successes, %d hung, %d beyond the boot-time repair\n",
          name, all, all - shared, shared, ok, fixed, false_, hung, beyond }' "$d/table.tsv")
  echo "$line"
  echo "  took $((SECONDS - began)) s"
  figures+=("$line" "  took $((SECONDS - began)) s")

  # The picture: the states along the run's log, by outcome; the x axis
  # names the last record that each stretch of states holds.
  awk -F'\t' 'NR > 1 {
      o = index($15, "timed out") ? 3 : (($12 == "R:0" || $13 == "yes") && $11 != "yes") ? 4 : index($14, "beyond") ? 5 : index($15, ", all new") ? 1 : 2
      print $2, o, $12 }' "$d/table.tsv" >"$d/points.dat"
  tics=$(awk '$3 != last { printf "%s\"%s\" %s", (n++ ? ", " : ""), $3, $1; last = $3 }' "$d/points.dat")
  gnuplot <<EOF
set terminal pngcairo size 1000,420
set output "$d/states.png"
set title "Crash states of the update, $title, archive $path"
set xlabel "log entry at the cut (the last durable record)"
set ytics ("repaired" 1, "not repaired" 2, "hung" 3, "false success" 4, "beyond the boot-time check" 5)
set yrange [0.5:5.5]
set xtics rotate by 45 right (${tics:-"-" 0})
set grid xtics
plot "$d/points.dat" using 1:2:2 with points pt 7 ps 1.5 lc variable notitle
EOF
}

figures=()
for layout in $layouts; do
  for path in $paths; do
    measure
  done
done
echo "== crash states"
printf '%s\n' "${figures[@]}"
