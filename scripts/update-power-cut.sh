#!/usr/bin/env bash
# Builds the updater's tests and prints the power-cut table of the whole
# update run, for each boot layout (USB boot, eMMC with the flash, MTD): a
# clean run lists the run's events (flash requests, changes to the boot
# partition, the system partition and the volume, progress records); the
# update then runs again once per cut point (the first, a middle and the
# last event of each stage) with the power cut as that event starts, and a
# second run of the updater from the same patch starts on the storage that
# the cut left. Each layout is run twice: on the usual volume, where the
# system archive is extracted, and on one too small for that, where it is
# moved. Each row tells the boot images (old, new, broken), whether
# the boot partition's checksum.yarv verifies them, the staged system files
# on the volume, the System Migration copy and what the second run does.
#
# The storage model: every change made before the cut is kept, in full and
# in the order made (as if the page cache reached the disk at the cut); the
# cut event is lost whole; /tmp is lost; the flash has no cache. A real cut
# may lose more where the column "unsynced" names a store with changes not
# yet written out by a sync or an unmount. The second run starts with /tmp
# empty, the flash's devices where its FIS directory puts them and the
# running system unchanged (the bed boots no image: where the column "ok"
# says NO, real hardware may not start at all); a row also names a
# boot-file backup that the second run left without a consistent set.
#
# Needs root, like the tests, and a native build (the cuts trace the run
# with seccomp and ptrace); it never touches this machine's devices and
# takes a few minutes.
set -euo pipefail
. "$(dirname "$0")/native-build.sh"
native_build updater_tests yox_event_cut
run_measurement '*UpdatePowerCut*'
