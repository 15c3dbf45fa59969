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
# not the new ones), and states whose second run hung.
#
# Settings: YOX_CRASH_LAYOUTS ("usb emmc mtd"), YOX_CRASH_PATHS ("extracted
# moved"), YOX_CRASH_PER_EPOCH (subsets sampled per epoch, 2),
# YOX_CRASH_MAX_STATES (states per layout and path, spread over the run,
# 8), YOX_CRASH_SEED (1), YOX_CRASH_PER_GUEST (states judged per guest, 6).
# --smoke: USB boot, the extracted path, 3 states, one guest. Needs root
# (the bed) and takes some minutes per layout and path.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
layouts=${YOX_CRASH_LAYOUTS:-usb emmc mtd}
paths=${YOX_CRASH_PATHS:-extracted moved}
per_epoch=${YOX_CRASH_PER_EPOCH:-2}
max_states=${YOX_CRASH_MAX_STATES:-8}
seed=${YOX_CRASH_SEED:-1}
per_guest=${YOX_CRASH_PER_GUEST:-6}
if [ "${1:-}" = --smoke ]; then
  layouts=usb paths=extracted max_states=3 per_guest=3
fi
out=$top/build/crash-states
vmbuild=$top/build/armhf-vm
native=$top/build/native
jobs=$(nproc); [ "$jobs" -le 3 ] || jobs=3
export YOX_VM_CPUS=${YOX_VM_CPUS:-3}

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
  [ "$layout" = usb ] || echo $journal_mib
}

# guest STEP DIR [--ro DIR]...: the disabled case UpdateCrashStates.STEP in
# the guest, its disks the windows of DIR/disk.img (logged into DIR/log.img
# for the step Record).
guest() {
  local step=$1 d=$2; shift 2
  local qemu=() node=img n=0 off=0 size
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
  rm -rf "$d/out.$step"
  mkdir -p "$d/out.$step"
  local rc=0
  "$top/scripts/armhf-vm.sh" run --out "$d/out.$step" --timeout "${YOX_CRASH_GUEST_TIMEOUT:-3600}" \
    --ro "$top" --overlay "$vmbuild" "$@" "${qemu[@]}" -- \
    env YOX_BED_TIME_SCALE=5 YOX_CRASH_LAYOUT="$layout" YOX_CRASH_VOLUME_KB="$volume_kb" YOX_CRASH_OUT=/run/yox-vm/out \
    YOX_CRASH_STATES="${states_dir:-}" \
    "$vmbuild/tests/updater/updater_tests" --gtest_also_run_disabled_tests \
    --gtest_filter="UpdateCrashStates.DISABLED_$step" >"$d/$step.log" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "crash-states: the guest's step $step failed (status $rc): see $d/$step.log and $d/out.$step/console.log" >&2
    tail -n 20 "$d/out.$step/console.log" >&2 || true
    return 1
  fi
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
    emmc) title="eMMC with the flash" ;;
    mtd) title="MTD flash" ;;
    *) echo "crash-states: unknown layout $layout" >&2; exit 64 ;;
  esac
  case $path in
    extracted) volume_kb=$((48 * 1024)) ;;
    # The flash layouts also dump the flash onto the volume first; an
    # ext4 of 12 MiB then lacks the room that the bed's tmpfs has.
    moved) volume_kb=$((12 * 1024)); [ "$layout" = usb ] || volume_kb=$((14 * 1024)) ;;
    *) echo "crash-states: unknown archive path $path" >&2; exit 64 ;;
  esac
  d=$out/$layout-$path
  rm -rf "$d"
  mkdir -p "$d"
  disk_mib=0
  for size in $(windows); do disk_mib=$((disk_mib + size)); done
  truncate -s "${disk_mib}M" "$d/disk.img"
  echo "== crash states, $title, archive $path: preparing the disks"
  states_dir="" guest Prepare "$d"
  cp --sparse=always "$d/disk.img" "$d/base.img"
  truncate -s 2G "$d/log.img"
  echo "== recording the update"
  states_dir="" guest Record "$d"
  cat "$d/out.Record/record.txt"
  "$replay" check "$d/log.img" $((disk_mib << 20))
  "$replay" list "$d/log.img" $((disk_mib << 20)) -s "$seed" -e "$per_epoch" -m "$max_states" >"$d/states.tsv"
  : >"$d/judged.tsv"
  # The states in batches, one guest each.
  mapfile -t ids < <(cut -f1 "$d/states.tsv")
  for ((first = 0; first < ${#ids[@]}; first += per_guest)); do
    batch=$d/batch
    rm -rf "$batch"
    mkdir -p "$batch"
    for ((k = first; k < first + per_guest && k < ${#ids[@]}; k++)); do
      "$replay" make "$d/log.img" "$d/base.img" "$d/state.img" "${ids[$k]}" -s "$seed" -e "$per_epoch" -m "$max_states"
      split_state "$d/state.img" "$batch/$(printf '%03d' "$k")-${ids[$k]}"
      rm -f "$d/state.img"
    done
    echo "== judging states $((first + 1)) to $k of ${#ids[@]}"
    states_dir=$batch guest Judge "$d" --ro "$batch"
    cat "$d/out.Judge/judged.tsv" >>"$d/judged.tsv"
  done
  rm -rf "$d/batch" "$d/log.img" "$d/base.img" "$d/disk.img"

  # The table: the replayer's columns beside the judgement.
  {
    printf 'state\tcut at entry\tpresent\tflash requests\tboot\tsums\tflash\tok\tvolume\tmigration\tall new\tlast record\tCongratulations\tsecond run\n'
    awk -F'\t' 'NR == FNR { at[$1] = $2 "\t" $3; next }
                { id = $1; sub(/^[0-9]+-/, "", id); $1 = id "\t" at[id]; print }' OFS='\t' \
      "$d/states.tsv" "$d/judged.tsv"
  } >"$d/table.tsv"
  column -t -s $'\t' "$d/table.tsv"
  line=$(awk -F'\t' -v name="$title, archive $path" 'NR > 1 {
      all++; ok += $8 == "yes"; fixed += index($14, ", all new") > 0; hung += index($14, "timed out") > 0
      false_ += ($12 == "R:0" || $13 == "yes") && $11 != "yes" }
    END { printf "%s: %d crash states, %d with a consistent bootable set, %d repaired by the second run, %d false successes, %d hung\n",
          name, all, ok, fixed, false_, hung }' "$d/table.tsv")
  echo "$line"
  figures+=("$line")

  # The picture: the states along the run's log, by outcome; the x axis
  # names the last record that each stretch of states holds.
  awk -F'\t' 'NR > 1 {
      o = index($14, "timed out") ? 3 : (($12 == "R:0" || $13 == "yes") && $11 != "yes") ? 4 : index($14, ", all new") ? 1 : 2
      print $2, o, $12 }' "$d/table.tsv" >"$d/points.dat"
  tics=$(awk '$3 != last { printf "%s\"%s\" %s", (n++ ? ", " : ""), $3, $1; last = $3 }' "$d/points.dat")
  gnuplot <<EOF
set terminal pngcairo size 1000,420
set output "$d/states.png"
set title "Crash states of the update, $title, archive $path"
set xlabel "log entry at the cut (the last durable record)"
set ytics ("repaired" 1, "not repaired" 2, "hung" 3, "false success" 4)
set yrange [0.5:4.5]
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
