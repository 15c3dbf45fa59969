#!/usr/bin/env bash
# The device's kind of machine for the tests: a 32-bit ARM guest under
# qemu-system-arm (TCG) with Debian's armmp kernel, a busybox-static
# initramfs and an armhf root made by mmdebstrap's extract variant (no
# emulator on the host). Every part comes from Debian's packages; the
# downloads and the root are cached under build/vm, and nothing of a guest
# is left outside build/.
#
#   armhf-vm.sh ctest --test-dir DIR [CTEST-ARGUMENTS...]
#       ctest of the armhf build in DIR, run in the guest: the source and
#       build trees read-only at their own paths, the build tree with a
#       writable overlay. A DIR that is not yet a build tree is configured
#       (with the arguments of "cmake-args") and built first. Prints
#       ctest's output, puts its LastTest.log into DIR/Testing/Temporary
#       (and its --output-junit FILE on the host, the guests' and the host
#       cases' in one), then "== guest: <uname -rm>", or "== guest failed:
#       <reason>" and a non-zero status. Cases labelled "host" (the install
#       tree and the packages, made with the build machine's tools) run on
#       the host first.
#   armhf-vm.sh cmake-args
#       the arguments that configure such a build, one a line:
#       cmake -S . -B build/armhf-vm $(scripts/armhf-vm.sh cmake-args)
#   armhf-vm.sh shell [--test-dir DIR]
#       a login shell in the guest on this terminal (Ctrl-A X ends qemu).
#   armhf-vm.sh run [OPTIONS] -- COMMAND [ARGUMENTS...]
#       COMMAND in the guest's root as root; ends with its status.
#   armhf-vm.sh assets
#       makes (or finds cached) the kernel, the root and the initramfs.
#
# Options of run (ctest and shell take them too, before their own):
#   --ro DIR          DIR read-only at its own path in the guest
#   --overlay DIR     DIR at its own path, writes kept in the guest
#   --disk IMAGE      a raw image as the next virtio disk (/dev/vda, ...)
#   --qemu ARGUMENT   one more argument for qemu (e.g. a -blockdev)
#   --out DIR         the folder shared with the guest for its answers
#                     (default build/vm/out); the command finds it as
#                     $YOX_VM_OUT, and its console in DIR/console.log
#   --timeout SECONDS the guest is killed after that (default 7200, or
#                     YOX_VM_TIMEOUT)
# A guest is also killed when neither its console nor ctest's output has
# grown for YOX_VM_QUIET_LIMIT seconds (default 600: longer than any
# case's own time limit), or when its root is not ready within
# YOX_VM_BOOT_TIMEOUT (default 300). YOX_VM_CPUS and YOX_VM_MEMORY (MiB)
# size the guest. ctest runs its cases in YOX_VM_SHARDS guests side by side
# (default: one per two of YOX_JOBS, or of the host's CPUs, up to four),
# each with its share of the cases and its own folder
# build/<build>.vm/shard-K.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
vm=$top/build/vm
suite=bookworm
# The root: Debian's essential packages (the extract variant alone
# installs only what it is told to), what the bed's sandbox and the test
# programs use, ctest, and a few tools for a look around in the guest.
root_packages=e2fsprogs,dosfstools,mount,kmod,procps,xz-utils,tzdata,libjson-c5,libicu72,libstdc++6,cmake
root_packages+=,strace,less
# The bed's modules (loop devices, vfat with its charsets, ext4 for ext2,
# overlay) and the guest's own (virtio, 9p shares, virtio disks).
# A loop device that is opened after its removal (through a node in a
# case's own /dev) is not made anew: only the first eight are, as on
# kernels without that legacy probe.
declare -A module_options=([loop.ko]=max_loop=8)
modules=(virtio_pci virtio_mmio 9pnet_virtio 9p overlay loop vfat nls_cp437 nls_iso8859-1 nls_ascii
         nls_utf8 ext4 virtio_blk)

what=""
die() {
  echo "armhf-vm: $*" >&2
  [ "$what" != ctest ] || echo "== guest failed: $*"
  exit 1
}

# The armhf packages of the guest, as the package lists name them now:
# "kernel-package version" and "busybox-static version". One look-up is
# kept until the lists change (apt-cache reads them all, which is slow).
resolve_packages() {
  local file=$vm/packages
  if [ ! -s "$file" ] || [ -n "$(find /var/lib/apt/lists -maxdepth 1 -newer "$file" -print -quit)" ]; then
    mkdir -p "$vm"
    apt-cache show --no-all-versions linux-image-armmp:armhf busybox-static:armhf 2>/dev/null | awk '
      /^Package: / { pkg = $2 }
      /^Version: / && pkg == "busybox-static" { print "busybox-static", $2 }
      /^Depends: / && pkg == "linux-image-armmp" {
        if (match($0, /linux-image-[^ ,]*-armmp \(= [^)]*\)/)) {
          split(substr($0, RSTART, RLENGTH), w, /[ ()=]+/); print w[1], w[2]
        }
      }' >"$file.new"
    mv "$file.new" "$file"
  fi
  kernel_pkg=$(awk '$1 ~ /^linux-image-/ { print $1 }' "$file")
  kernel_ver=$(awk '$1 ~ /^linux-image-/ { print $2 }' "$file")
  busybox_ver=$(awk '$1 == "busybox-static" { print $2 }' "$file")
  [ -n "$kernel_pkg" ] && [ -n "$kernel_ver" ] ||
    die "no armhf package linux-image-armmp in the package lists (run scripts/install-deps.sh)"
  [ -n "$busybox_ver" ] || die "no armhf package busybox-static in the package lists (run scripts/install-deps.sh)"
}

# The .deb of an armhf package in the cache, downloaded once per version.
fetch_deb() {
  local pkg=$1 ver=$2 file
  file=$vm/debs/${pkg}_${ver//:/%3a}_armhf.deb
  if [ ! -s "$file" ]; then
    mkdir -p "$vm/debs"
    (cd "$vm/debs" && apt-get download -q -o APT::Sandbox::User=root "$pkg:armhf=$ver" >&2) ||
      die "apt-get download $pkg:armhf=$ver failed"
  fi
  echo "$file"
}

kernel_assets() {
  local deb
  kver=${kernel_pkg#linux-image-}
  kdir=$vm/kernel/$kver
  if [ ! -e "$kdir/.done" ]; then
    deb=$(fetch_deb "$kernel_pkg" "$kernel_ver")
    rm -rf "$kdir"
    mkdir -p "$kdir"
    dpkg-deb -x "$deb" "$kdir"
    depmod -b "$kdir" "$kver"
    touch "$kdir/.done"
  fi
  [ -f "$kdir/boot/vmlinuz-$kver" ] || die "the kernel package $kernel_pkg has no boot/vmlinuz-$kver"
}

root_assets() {
  local stamp want tmp tool
  root=$vm/root
  stamp=$vm/root.stamp
  want="$suite ?essential,$root_packages"
  if [ ! -e "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    rm -rf "$root" "$root.new" "$stamp"
    tmp=$vm/tmp
    mkdir -p "$tmp"
    # The host's own sources: the root's libraries are those the build linked.
    local sources=()
    [ -f /etc/apt/sources.list.d/debian.sources ] && sources=(/etc/apt/sources.list.d/debian.sources)
    TMPDIR=$tmp mmdebstrap --quiet --arch=armhf --variant=extract --include='?essential' --include="$root_packages" \
      --aptopt='Acquire::Check-Valid-Until "false"' "$suite" "$root.new" "${sources[@]}" ||
      die "mmdebstrap of the armhf root failed"
    rm -rf "$tmp"
    mv "$root.new" "$root"
    echo "$want" >"$stamp"
  fi
  # What the maintainer scripts would have made (made again on each call,
  # so that a change here needs no new root): the users, the folders of a
  # Debian system, an fstab, the time zone.
  cp "$root/usr/share/base-passwd/passwd.master" "$root/etc/passwd"
  cp "$root/usr/share/base-passwd/group.master" "$root/etc/group"
  mkdir -p "$root"/{mnt,media,opt,srv}
  : >"$root/etc/fstab"
  ln -sfn ../proc/self/mounts "$root/etc/mtab"
  ln -sfn /usr/share/zoneinfo/Etc/UTC "$root/etc/localtime"
  echo Etc/UTC >"$root/etc/timezone"
  for tool in /bin/sh /bin/bash /bin/dd /bin/mount /usr/bin/cksum /usr/bin/xz /usr/bin/logger /sbin/mkfs.ext2 \
              /sbin/mkfs.vfat /usr/bin/ctest; do
    [ -e "$root$tool" ] || die "the armhf root has no $tool"
  done
}

# The initramfs: busybox, the init and the modules in load order. Made
# anew on each call: it takes a moment, and so never goes stale.
initramfs_assets() {
  local deb dir m line
  deb=$(fetch_deb busybox-static "$busybox_ver")
  dir=$vm/initramfs.$$
  rm -rf "$dir"
  mkdir -p "$dir"/{bin,dev,proc,sys,tmp,lib/modules}
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$dir" ./bin/busybox
  install -m 0755 "$top/scripts/armhf-vm-init.sh" "$dir/init"
  modprobe -a -d "$kdir" -S "$kver" --show-depends "${modules[@]}" >"$dir/deps" 2>&1 ||
    die "the kernel $kver lacks modules: $(grep -v '^insmod ' "$dir/deps" | tr '\n' ' ')"
  : >"$dir/lib/modules/order"
  while read -r kind line; do
    case $kind in
      builtin) continue ;;
      insmod) line=${line%% *} ;;
      *) die "modprobe --show-depends: $kind $line" ;;
    esac
    grep -q "^${line##*/}\( \|\$\)" "$dir/lib/modules/order" && continue
    cp "$line" "$dir/lib/modules/"
    echo "${line##*/} ${module_options[${line##*/}]:-}" >>"$dir/lib/modules/order"
  done <"$dir/deps"
  # The modules asked for, as /sys/module names them.
  for m in "${modules[@]}"; do
    grep -qx "builtin $m" "$dir/deps" || echo "${m//-/_}"
  done >"$dir/lib/modules/wanted"
  rm "$dir/deps"
  (cd "$dir" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0) | gzip -1 >"$vm/initrd.gz.$$"
  mv "$vm/initrd.gz.$$" "$vm/initrd.gz"
  rm -rf "$dir"
}

assets() {
  resolve_packages
  kernel_assets
  root_assets
  initramfs_assets
}

# Guest options (see the top).
shares=() disks=() qemu_extra=() out=$vm/out timeout=${YOX_VM_TIMEOUT:-7200}
parse_options() {
  consumed=0
  while [ $# -gt 0 ]; do
    case $1 in
      --ro|--overlay) [ -d "${2:-}" ] || die "$1: no folder ${2:-}"
        shares+=("${1#--} $(cd "$2" && pwd -P)"); shift 2; consumed=$((consumed + 2)) ;;
      --disk) [ -f "${2:-}" ] || die "--disk: no image ${2:-}"
        disks+=("$2"); shift 2; consumed=$((consumed + 2)) ;;
      --qemu) qemu_extra+=("$2"); shift 2; consumed=$((consumed + 2)) ;;
      --out) out=$2; shift 2; consumed=$((consumed + 2)) ;;
      --timeout) timeout=$2; shift 2; consumed=$((consumed + 2)) ;;
      *) return 0 ;;
    esac
  done
}

qemu_pid=""
shard_pids=()
stop_guest() {
  [ ${#shard_pids[@]} -eq 0 ] || kill "${shard_pids[@]}" 2>/dev/null || true
  [ -n "$qemu_pid" ] || return 0
  kill "$qemu_pid" 2>/dev/null || true
  local i
  for i in 1 2 3 4 5 6 7 8 9 10; do
    kill -0 "$qemu_pid" 2>/dev/null || break
    sleep 0.5
  done
  kill -9 "$qemu_pid" 2>/dev/null || true
  wait "$qemu_pid" 2>/dev/null || true
  qemu_pid=""
}
trap stop_guest EXIT
trap 'stop_guest; exit 130' INT TERM

# Hooks of the ctest mode: new output while the guest runs, and what it
# was doing when it had to be killed.
on_progress() { :; }
on_hang() { :; }

# boot_guest MODE: starts the guest on the shares, disks and command set up,
# waits for its end (MODE shell: on this terminal). Sets vm_failure when it
# did not run the command to its end; returns the command's status.
boot_guest() {
  local mode=$1 cpus mem append tag n=0 share i status
  vm_failure=""
  cpus=$(guest_cpus)
  mem=${YOX_VM_MEMORY:-2048}
  mkdir -p "$out"
  rm -f "$out"/{shares,booted,uname,status,failure,console.log}
  local args=(-M virt,highmem=off -cpu cortex-a15 -accel tcg -smp "$cpus" -m "$mem" -no-reboot -nic none
              -kernel "$kdir/boot/vmlinuz-$kver" -initrd "$vm/initrd.gz"
              -virtfs "local,path=$root,mount_tag=root,security_model=none,readonly=on,multidevs=remap"
              -virtfs "local,path=$(cd "$out" && pwd -P),mount_tag=out,security_model=none,multidevs=remap")
  : >"$out/shares"
  for share in "${shares[@]}"; do
    n=$((n + 1))
    tag=s$n
    echo "$tag ${share%% *} ${share#* }" >>"$out/shares"
    args+=(-virtfs "local,path=${share#* },mount_tag=$tag,security_model=none,readonly=on,multidevs=remap")
  done
  for i in "${!disks[@]}"; do
    args+=(-drive "file=${disks[$i]},format=raw,if=none,id=disk$i" -device "virtio-blk-pci,drive=disk$i")
  done
  args+=("${qemu_extra[@]}")
  append="console=ttyAMA0 panic=-1 quiet loglevel=3 ${YOX_VM_APPEND:-}"
  if [ "$mode" = shell ]; then
    qemu-system-arm "${args[@]}" -nographic -append "$append yox.shell" || true
    [ -e "$out/status" ] || vm_failure="the guest ended without a status"
    return "$(cat "$out/status" 2>/dev/null || echo 1)"
  fi
  qemu-system-arm "${args[@]}" -display none -monitor none -serial "file:$out/console.log" \
    -append "$append" </dev/null >"$out/qemu.log" 2>&1 &
  qemu_pid=$!
  local start=$SECONDS boot_limit=${YOX_VM_BOOT_TIMEOUT:-300} quiet_limit=${YOX_VM_QUIET_LIMIT:-600}
  local heard=$SECONDS seen="" now
  while kill -0 "$qemu_pid" 2>/dev/null; do
    on_progress
    now=$({ cat "$out/console.log" "$out/ctest.log" 2>/dev/null || true; } | wc -c)
    [ "$now" = "$seen" ] || { seen=$now; heard=$SECONDS; }
    if [ ! -e "$out/booted" ] && [ $((SECONDS - start)) -ge "$boot_limit" ]; then
      vm_failure="the guest did not boot within ${boot_limit}s"
      break
    fi
    if [ $((SECONDS - heard)) -ge "$quiet_limit" ]; then
      vm_failure="the guest hung: silent for ${quiet_limit}s, killed$(on_hang)"
      break
    fi
    if [ $((SECONDS - start)) -ge "$timeout" ]; then
      vm_failure="the guest did not end within ${timeout}s, killed$(on_hang)"
      break
    fi
    sleep 1
  done
  stop_guest
  on_progress
  if [ -z "$vm_failure" ] && [ ! -e "$out/status" ]; then
    if [ -s "$out/failure" ]; then
      vm_failure=$(cat "$out/failure")
    elif grep -q '^yox-vm: failed: ' "$out/console.log" 2>/dev/null; then
      vm_failure=$(sed -n 's/^yox-vm: failed: //p' "$out/console.log" | tr -d '\r' | head -n1)
    elif [ ! -e "$out/booted" ]; then
      local why
      why=$(tr -d '\r' <"$out/console.log" 2>/dev/null | grep -m1 -o 'Kernel panic.*' || true)
      [ -n "$why" ] || why=$(tail -n 3 "$out/qemu.log" 2>/dev/null | tr '\n' ' ')
      vm_failure="the guest did not boot: ${why:-no word from it}"
    else
      vm_failure="the guest ended without a status"
    fi
  fi
  if [ -n "$vm_failure" ]; then
    echo "armhf-vm: $vm_failure (console: $out/console.log)" >&2
    return 1
  fi
  status=$(cat "$out/status")
  return "$status"
}

# The command as a script for the guest's bash.
write_command() {
  {
    echo 'set -e'
    printf '%q ' "$@"
    echo
  } >"$out/command"
}

# The arguments that configure the armhf build for the guest: no
# emulator, and ctest's own time limit long enough for emulated cases.
cmake_args() {
  printf '%s\n' "-DCMAKE_TOOLCHAIN_FILE=$top/cmake/armhf-toolchain.cmake" -DYOX_TARGET_EMULATOR= \
    -DYOX_TEST_TIMEOUT=600
}

# The CPUs this script may use: YOX_JOBS, or the host's.
host_jobs() {
  echo "${YOX_JOBS:-$(nproc)}"
}

# A folder that is no build tree yet is configured and built.
ensure_build() {
  local dir=$1 args
  [ ! -f "$dir/CMakeCache.txt" ] || return 0
  mapfile -t args < <(cmake_args)
  echo "== armhf-vm: configuring and building $dir" >&2
  { cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${args[@]}" &&
      cmake --build "$dir" -j"$(host_jobs)"; } >&2 || die "could not configure and build $dir"
}

# merge_junit OUT FILE...: the cases of ctest's JUnit files in one (those
# that exist), as one <testsuites>.
merge_junit() {
  python3 - "$@" <<'PY'
import os, sys, xml.etree.ElementTree as ET
out = ET.Element("testsuites")
for f in sys.argv[2:]:
    if os.path.exists(f) and os.path.getsize(f):
        out.append(ET.parse(f).getroot())
ET.ElementTree(out).write(sys.argv[1], encoding="UTF-8", xml_declaration=True)
PY
}

# The build and source trees of DIR at their own paths in the guest.
build_shares() {
  local dir=$1 src
  [ -f "$dir/CMakeCache.txt" ] || die "$dir is not a configured build tree"
  dir=$(cd "$dir" && pwd -P)
  src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$dir/CMakeCache.txt")
  [ -d "$src" ] || die "no source tree for $dir"
  shares+=("ro $(cd "$src" && pwd -P)" "overlay $dir")
  build=$dir
}

# The guest's CPUs: YOX_VM_CPUS, or the host's up to 8; a guest of the
# sharded ctest gets two unless YOX_VM_CPUS says otherwise.
guest_cpus() {
  local cpus
  if [ -n "${YOX_VM_CPUS:-}" ]; then
    cpus=$YOX_VM_CPUS
  elif [ -n "${YOX_VM_SHARD:-}" ]; then
    cpus=2
  else
    cpus=$(host_jobs)
    [ "$cpus" -le 8 ] || cpus=8
  fi
  echo "$cpus"
}

# The guests of a ctest run: YOX_VM_SHARDS, or one per two of the host's
# CPUs (up to 8 CPUs). One guest's emulator does much of its work (its
# devices, its shares, its timers) on one thread, so its cases wait on
# each other however many CPUs it has: four guests of two CPUs ran the
# update-run rows in 82 s, one of eight in 208 s.
shard_count() {
  local cpus
  if [ -n "${YOX_VM_SHARDS:-}" ]; then
    echo "$YOX_VM_SHARDS"
    return
  fi
  cpus=$(host_jobs)
  [ "$cpus" -le 8 ] || cpus=8
  echo $(((cpus + 1) / 2))
}

# sharded_ctest N CTEST-ARGUMENTS...: ctest in N guests side by side, the
# K-th with every N-th case from the K-th on; prints their output as whole
# lines as it comes, their LastTest.logs as one, "== guest: ..." of the
# first and a failure of any.
sharded_ctest() {
  local n=$1; shift
  local k dir=$build.vm pids=() rc=0 shown=() uname_line=""
  mkdir -p "$dir"
  for ((k = 1; k <= n; k++)); do
    rm -rf "$dir/shard-$k"
    mkdir -p "$dir/shard-$k"
    shown[k]=0
    YOX_VM_SHARD=$k/$n "$0" ctest "${ctest_options[@]}" --out "$dir/shard-$k" "$@" >"$dir/shard-$k/stdout" 2>&1 &
    pids+=($!)
  done
  shard_pids=("${pids[@]}")
  flush_shards() {
    local k lines
    for ((k = 1; k <= n; k++)); do
      lines=$(wc -l <"$dir/shard-$k/stdout")
      [ "$lines" -gt "${shown[k]}" ] || continue
      sed -n "$((shown[k] + 1)),${lines}p" "$dir/shard-$k/stdout" | grep -v '^== guest: ' || true
      shown[k]=$lines
    done
  }
  local alive=1 pid
  while [ "$alive" -eq 1 ]; do
    alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    flush_shards
    [ "$alive" -eq 0 ] || sleep 2
  done
  for pid in "${pids[@]}"; do wait "$pid" || rc=1; done
  shard_pids=()
  flush_shards
  mkdir -p "$build/Testing/Temporary"
  : >"$build/Testing/Temporary/LastTest.log"
  for ((k = 1; k <= n; k++)); do
    # A last line without its newline.
    [ -z "$(tail -c 1 "$dir/shard-$k/stdout")" ] || echo "$(tail -n 1 "$dir/shard-$k/stdout")"
    cat "$dir/shard-$k/LastTest.log" >>"$build/Testing/Temporary/LastTest.log" 2>/dev/null || true
    [ -n "$uname_line" ] || uname_line=$(sed -n 's/^== guest: //p' "$dir/shard-$k/stdout" | tail -n 1)
  done
  if ! grep -q '^== guest failed: ' "$dir"/shard-*/stdout; then
    echo "== guest: ${uname_line:-unknown} ($n guests of $(YOX_VM_SHARD=1/$n guest_cpus) CPUs)"
  fi
  return "$rc"
}

ctest_mode() {
  local args=() i dir="" junit=""
  # The JUnit file is written in the guest's share and brought back.
  while [ $# -gt 0 ]; do
    if [ "$1" = --output-junit ] && [ $# -gt 1 ]; then
      junit=$2; shift 2; continue
    fi
    args+=("$1"); shift
  done
  for i in "${!args[@]}"; do
    if [ "${args[$i]}" = --test-dir ] && [ -n "${args[$((i + 1))]:-}" ]; then
      [ -n "${YOX_VM_SHARD:-}" ] || ensure_build "${args[$((i + 1))]}"
      [ -d "${args[$((i + 1))]}" ] || die "ctest: no folder ${args[$((i + 1))]}"
      dir=$(cd "${args[$((i + 1))]}" && pwd -P)
      args[$((i + 1))]=$dir
    fi
  done
  [ -n "$dir" ] || die "ctest: --test-dir DIR is needed"
  case $junit in "" | /*) ;; *) junit=$dir/$junit ;; esac
  # Cases labelled "host" check what the build machine makes of the build
  # (install tree, packages) with its own tools: they run here, first.
  # Only their own folder: the rest of the tree lists its cases by running
  # the ARM test programs.
  local host_rc=0 host_args=("${args[@]}")
  for i in "${!host_args[@]}"; do
    [ "${host_args[$i]}" != "$dir" ] || host_args[$i]=$dir/tests/ship
  done
  local host_junit=$dir.vm/host.junit.xml
  [ -n "${YOX_VM_SHARD:-}" ] || rm -f "$host_junit"
  if [ -z "${YOX_VM_SHARD:-}" ] && [ -f "$dir/tests/ship/CTestTestfile.cmake" ]; then
    mkdir -p "$dir.vm"
    ctest "${host_args[@]}" -L host --no-tests=ignore --output-junit "$host_junit" 2>&1 || host_rc=$?
  fi
  args+=(-LE host)
  if [ -z "${YOX_VM_SHARD:-}" ] && [ "$(shard_count)" -gt 1 ]; then
    build_shares "$dir"
    local rc=0 n
    n=$(shard_count)
    sharded_ctest "$n" "${args[@]}" || rc=$?
    [ "$rc" -ne 0 ] || rc=$host_rc
    if [ -n "$junit" ]; then
      local files=("$host_junit") k
      for ((k = 1; k <= n; k++)); do files+=("$dir.vm/shard-$k/junit.xml"); done
      merge_junit "$junit" "${files[@]}" || rc=1
    fi
    return "$rc"
  fi
  if [ -n "${YOX_VM_SHARD:-}" ]; then
    # Every N-th case from the K-th on, and two cases a CPU of this guest.
    args+=(-I "${YOX_VM_SHARD%/*},,${YOX_VM_SHARD#*/}" -j "$((2 * $(guest_cpus)))")
  fi
  build_shares "$dir"
  [ "$out" != "$vm/out" ] || out=$build.vm
  mkdir -p "$out"
  rm -f "$out/ctest.log" "$out/LastTest.log" "$out/junit.xml"
  # ctest's output reaches the host through the share as it is written.
  # Every program runs emulated: the bed's time limits stretch to match.
  cat >"$out/command" <<EOF
export YOX_BED_TIME_SCALE=${YOX_BED_TIME_SCALE:-5}
ctest $(printf '%q ' "${args[@]}") --output-junit "\$YOX_VM_OUT/junit.xml" 2>&1 | tee "\$YOX_VM_OUT/ctest.log"
rc=\${PIPESTATUS[0]}
cp "$build/Testing/Temporary/LastTest.log" "\$YOX_VM_OUT/" 2>/dev/null || true
exit \$rc
EOF
  shown=0
  on_progress() {
    [ -f "$out/ctest.log" ] || return 0
    local size
    size=$(stat -c %s "$out/ctest.log")
    [ "$size" -gt "$shown" ] || return 0
    tail -c +$((shown + 1)) "$out/ctest.log" | head -c $((size - shown))
    shown=$size
  }
  # The cases that had started and not ended.
  on_hang() {
    local running
    running=$(awk '
      /^ +Start +[0-9]+: / { sub(/^ +Start +[0-9]+: /, ""); run[$1] = 1 }
      /Test +#[0-9]+: / { sub(/^.*Test +#[0-9]+: /, ""); delete run[$1] }
      END { for (c in run) print c }' "$out/ctest.log" 2>/dev/null | LC_ALL=C sort | paste -sd, - | sed 's/,/, /g')
    [ -z "$running" ] || echo "; running: $running"
  }
  local rc=0
  boot_guest ctest || rc=$?
  if [ -f "$out/LastTest.log" ] && [ -z "${YOX_VM_SHARD:-}" ]; then
    mkdir -p "$build/Testing/Temporary"
    cp "$out/LastTest.log" "$build/Testing/Temporary/LastTest.log"
  fi
  if [ -n "$junit" ]; then
    merge_junit "$junit" "$host_junit" "$out/junit.xml" || rc=1
  fi
  if [ -n "$vm_failure" ]; then
    echo "== guest failed: $vm_failure"
  else
    echo "== guest: $(cat "$out/uname")"
  fi
  [ "$rc" -ne 0 ] || rc=$host_rc
  return "$rc"
}

# Sourced (tests/testbed/run_tests_test.sh), it only defines its functions.
[ "${BASH_SOURCE[0]}" = "$0" ] || return 0
[ $# -gt 0 ] || die "usage: armhf-vm.sh ctest|shell|run|assets|cmake-args ..."
what=$1; shift
case $what in
  assets) assets ;;
  cmake-args) cmake_args ;;
  ctest)
    parse_options "$@"
    ctest_options=("${@:1:$consumed}")
    shift "$consumed"
    assets
    ctest_mode "$@"
    ;;
  shell)
    parse_options "$@"; shift "$consumed"
    if [ "${1:-}" = --test-dir ]; then build_shares "${2:?}"; fi
    assets
    boot_guest shell
    ;;
  run)
    parse_options "$@"; shift "$consumed"
    [ "${1:-}" = -- ] && shift
    [ $# -gt 0 ] || die "run: no command"
    assets
    mkdir -p "$out"
    write_command "$@"
    boot_guest run
    ;;
  *) die "unknown: $what" ;;
esac
