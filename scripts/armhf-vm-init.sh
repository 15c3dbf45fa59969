#!/bin/busybox sh
# The guest's init (busybox, in the initramfs that scripts/armhf-vm.sh
# makes). Stage 1 loads the modules, mounts the shares and builds the root;
# stage 2 runs in that root and starts the command. What the host asked for
# and what the guest answers live in the "out" share:
#   shares   one "TAG MODE PATH" a line: mount share TAG at PATH in the
#            root, MODE ro (read-only) or overlay (writes stay in the guest)
#   command  run by bash in the root, as root, with YOX_VM_OUT pointing
#            at this folder; its own output goes to the console
#   booted, uname, status   written by the guest: root ready, `uname -rm`,
#            the command's exit status
#   failure  why the guest could not run the command
# Every line on the console that the host must read starts "yox-vm: ".

say() { echo "yox-vm: $*" >/dev/console; }
halt_now() {
  sync
  echo o >/proc/sysrq-trigger
  poweroff -f
}
fail() {
  say "failed: $*"
  [ -d /out ] && echo "$*" >/out/failure
  halt_now
}

if [ "$1" != stage2 ]; then
  /bin/busybox mkdir -p /sbin /usr/bin /usr/sbin
  /bin/busybox --install -s
  mount -t devtmpfs devtmpfs /dev
  mount -t proc proc /proc
  mount -t sysfs sysfs /sys
  say "init at $(cut -d" " -f1 /proc/uptime)s"

  # The modules in dependency order (as the host's modprobe listed them);
  # one that the hardware does not take (an accelerated checksum) may fail
  # as long as every module asked for is there in the end.
  while read -r m options; do
    # shellcheck disable=SC2086 # the module's options are words
    insmod "/lib/modules/$m" $options 2>/tmp/insmod.err || echo "$m: $(cat /tmp/insmod.err)" >>/tmp/insmod.log
  done </lib/modules/order
  while read -r name; do
    [ -d "/sys/module/$name" ] || fail "module $name did not load: $(cat /tmp/insmod.log 2>/dev/null)"
  done </lib/modules/wanted

  # The 9p devices show up a moment after their driver has loaded.
  mount9p() {
    local tries=0
    until mount -t 9p -o "trans=virtio,version=9p2000.L,msize=262144,$3" "$1" "$2" 2>/tmp/mount.err; do
      tries=$((tries + 1))
      [ "$tries" -lt 50 ] || fail "the share $1 cannot be mounted on $2: $(cat /tmp/mount.err)"
      sleep 0.2
    done
  }
  mkdir -p /out /lower /upper /newroot
  mount9p out /out rw
  mount9p root /lower ro,cache=loose
  mount -t tmpfs -o mode=0755 tmpfs /upper || fail "tmpfs for the root's writes"
  mkdir -p /upper/root/upper /upper/root/work
  mount -t overlay -o lowerdir=/lower,upperdir=/upper/root/upper,workdir=/upper/root/work overlay /newroot ||
    fail "the root's overlay"
  n=0
  while read -r tag mode path; do
    [ -n "$tag" ] || continue
    n=$((n + 1))
    mkdir -p "/newroot$path" || fail "mkdir $path in the root"
    case $mode in
      ro) mount9p "$tag" "/newroot$path" ro,cache=loose ;;
      overlay)
        mkdir -p "/share/$n" "/upper/$n/upper" "/upper/$n/work"
        mount9p "$tag" "/share/$n" ro,cache=loose
        mount -t overlay -o "lowerdir=/share/$n,upperdir=/upper/$n/upper,workdir=/upper/$n/work" overlay \
          "/newroot$path" || fail "the overlay over the share $tag on $path"
        ;;
      *) fail "share $tag: unknown mode $mode" ;;
    esac
  done </out/shares

  for d in dev proc sys tmp run; do mkdir -p "/newroot/$d"; done
  mount -t devtmpfs devtmpfs /newroot/dev
  mkdir -p /newroot/dev/pts /newroot/dev/shm
  mount -t devpts -o mode=0620,ptmxmode=0666 devpts /newroot/dev/pts
  mount -t tmpfs -o mode=1777 tmpfs /newroot/dev/shm
  mount -t proc proc /newroot/proc
  mount -t sysfs sysfs /newroot/sys
  mount -t tmpfs -o mode=1777 tmpfs /newroot/tmp
  mount -t tmpfs -o mode=0755 tmpfs /newroot/run
  mkdir -p /newroot/run/yox-vm/out
  mount --move /out /newroot/run/yox-vm/out || fail "move the out share into the root"
  cp /bin/busybox /init /newroot/run/yox-vm/
  exec switch_root /newroot /run/yox-vm/busybox sh /run/yox-vm/init stage2
fi

# Stage 2: pid 1 in the root.
out=/run/yox-vm/out
/run/yox-vm/busybox mkdir -p /run/yox-vm/bin
/run/yox-vm/busybox --install -s /run/yox-vm/bin
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin:/run/yox-vm/bin
export PATH HOME=/root LANG=C.UTF-8 YOX_VM_OUT=$out
uname -rm >"$out/uname"
: >"$out/booted"
say "booted $(cat "$out/uname") at $(cut -d" " -f1 /proc/uptime)s"
cd /
if grep -q 'yox.shell' /proc/cmdline; then
  setsid cttyhack /bin/bash -l
  status=$?
else
  /bin/bash "$out/command" </dev/null >/dev/console 2>&1
  status=$?
fi
echo "$status" >"$out/status"
say "status $status"
halt_now
