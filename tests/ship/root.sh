# Sourced by package_test.sh (step "root"): a clean root where apt installs
# the packages, as on a firmware team's build machine with nothing else
# installed by hand. The root holds the consumer's build tools only
# (cmake, g++, make), with the armhf architecture added; it is made by
# mmdebstrap from the build machine's own sources and kept as a tarball in
# YOX_SHIP_ROOT_CACHE (build/ship-root) keyed by its package list, and the
# packages apt fetches into it are kept there too. Each run unpacks it
# afresh and works in it through chroot, in a mount and process namespace
# of its own: nothing of it outlives the run.
# shellcheck shell=bash

ship_root_make() {  # ship_root_make TARBALL SUITE SOURCES TOOLS
  local tarball=$1 suite=$2 sources=$3 tools=$4 log new
  log=${tarball%.tar}.log new=$(dirname "$tarball")/new.tar
  rm -f "$(dirname "$tarball")"/root-*.tar
  # The package lists stay: apt in the root resolves the packages'
  # dependencies from them. Its mounts in the root under way stay in a
  # namespace of its own, whatever becomes of it.
  if ! TMPDIR=$(dirname "$tarball") unshare --mount --propagation private mmdebstrap --variant=apt --format=tar \
       --architectures="$(IFS=,; echo "${arches[*]}")" --include="$tools" --skip=cleanup/apt/lists \
       --aptopt='Acquire::Check-Valid-Until "false"' "$suite" "$new" ${sources:+"$sources"} >"$log" 2>&1; then
    tail -n 20 "$log"
    rm -f "$new"
    fail "mmdebstrap could not make the clean root (log in $log)"
  fi
  mv "$new" "$tarball"
}

ship_root_check() {
  local cache suite sources tools key tarball work root start=$SECONDS arch
  [ "$(id -u)" -eq 0 ] || fail "the clean root needs root (mmdebstrap, chroot, mount namespace)"
  cache=${YOX_SHIP_ROOT_CACHE:-$src/build/ship-root}
  suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  sources=/etc/apt/sources.list.d/debian.sources
  [ -f "$sources" ] || sources=""
  tools=cmake,g++,make
  key=$(printf '%s\n' "$suite" "$tools" "${arches[*]}" "$(cat ${sources:+"$sources"} /dev/null)" | sha256sum | cut -c1-16)
  tarball=$cache/root-$key.tar
  mkdir -p "$cache/archives/partial"
  if [ ! -f "$tarball" ]; then
    echo "== making the clean root ($suite, ${arches[*]}, $tools)"
    ship_root_make "$tarball" "$suite" "$sources" "$tools"
    echo "== made in $((SECONDS - start)) s"
  fi

  work=$(mktemp -d "$debs/root.XXXXXX")
  # shellcheck disable=SC2064 # the folder of this call
  trap "rm -rf '$work'" EXIT
  root=$work/root
  mkdir "$root"
  tar -xf "$tarball" -C "$root"
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  mkdir -p "$root/debs" "$root/consumer"
  for arch in "${arches[@]}"; do
    find "$debs/$arch" -name '*.deb' ! -name '*-dbgsym_*' -exec cp {} "$root/debs/" \;
  done
  chmod -R a+rX "$root/debs"
  cp "$here/consumer/consumer.c" "$here/consumer/CMakeLists.txt" "$here/consumer/expect.sh" "$root/consumer/"

  # What runs in the root.
  cat >"$root/check.sh" <<EOF
set -eu
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin
native=$native release=$release
EOF
  cat >>"$root/check.sh" <<'EOF'
fail() { echo "FAIL (clean root): $*" >&2; exit 1; }
. /consumer/expect.sh
# apt resolves the packages' dependencies from the mirror; a root whose
# lists are older than the mirror reads them again once.
install() {
  if ! apt-get install -y --no-install-recommends "$@" >>/apt.log 2>&1; then
    grep -q 'Unable to fetch\|404' /apt.log || { tail -n 20 /apt.log; fail "apt-get install $*"; }
    apt-get update >>/apt.log 2>&1 || { tail -n 20 /apt.log; fail "apt-get update"; }
    apt-get install -y --no-install-recommends "$@" >>/apt.log 2>&1 || { tail -n 20 /apt.log; fail "apt-get install $*"; }
  fi
  echo "== installed $*: $(sed -n 's/^Setting up \([^ ]*\) .*/\1/p' /apt.log | sort -u | wc -l) packages set up so far"
}
debs() { for p in "$@"; do echo "/debs/${p}_${release}_$arch.deb"; done; }

! command -v pkg-config >/dev/null || fail "the root has pkg-config before the packages"
arch=$native
# shellcheck disable=SC2046 # one file a word
install $(debs libyox-updater-dev libycore1 libyplatform1 libupdt1)
command -v pkg-config >/dev/null || fail "libyox-updater-dev did not bring pkg-config"

cd /consumer
consumer_headers /usr/include/yox all_headers.h
check() {  # check PROGRAM HOW
  out=$("$1") || fail "$2: the program failed"
  [ "$out" = "$consumer_want" ] || fail "$2: printed '$out', not '$consumer_want'"
  echo "== $2: $out"
}
# shellcheck disable=SC2046 # the flags are words
cc -std=c11 -Wall -Werror -o consumer-pc consumer.c -I. $(pkg-config --cflags --libs updt) ||
  fail "building through pkg-config"
check ./consumer-pc "pkg-config"
cmake -S . -B build >cmake.log 2>&1 || { cat cmake.log; fail "find_package(YoxUpdater)"; }
cmake --build build >build.log 2>&1 || { cat build.log; fail "building through find_package(YoxUpdater)"; }
check build/consumer "find_package, shared"
check build/consumer_static "find_package, static"

if [ "$native" != armhf ]; then
  # The armhf libraries and -dev beside the build machine's, and the
  # device's updater beside the build machine's patch maker.
  arch=armhf
  # shellcheck disable=SC2046
  install $(debs libyox-updater-dev libycore1 libyplatform1 libupdt1)
  # shellcheck disable=SC2046
  install "$(arch=$native; debs yox-updater)" $(debs yox-updater-device)
  for p in libycore1 libyplatform1 libupdt1 libyox-updater-dev; do
    for a in "$native" armhf; do
      [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$p:$a")" = "ii " ] || fail "$p:$a is not installed"
    done
  done
  flags=$(arm-linux-gnueabihf-pkg-config --print-errors --libs updt) || fail "armhf pkg-config: updt"
  [[ $flags == *-lupdt*-ljson-c* ]] || fail "armhf pkg-config: updt gives $flags"
  for l in ycore yplatform updt; do
    for dir in /usr/lib/arm-linux-gnueabihf "/usr/lib/$(gcc -dumpmachine)"; do
      [ -e "$dir/lib$l.so.1" ] || fail "no $dir/lib$l.so.1"
    done
  done
  check ./consumer-pc "pkg-config, with the armhf packages beside"
  d=/usr/lib/arm-linux-gnueabihf/yox-updater/updater
  [ -x "$d" ] && readelf -h "$d" | grep -q 'Machine: *ARM' || fail "no ARM updater at $d"
  echo "== beside: libycore1, libyplatform1, libupdt1, libyox-updater-dev of $native and armhf; yox-updater:$native with $d"
fi
echo "== clean root: passed"
EOF

  # The namespace's own /proc, /dev (a few nodes) and apt's download cache.
  cat >"$work/enter.sh" <<'EOF'
set -eu
root=$1 archives=$2
mount -t proc proc "$root/proc"
mount -t tmpfs -o mode=0755,size=16m dev "$root/dev"
for node in "null 1 3" "zero 1 5" "full 1 7" "random 1 8" "urandom 1 9" "tty 5 0"; do
  set -- $node
  mknod -m 666 "$root/dev/$1" c "$2" "$3"
done
mkdir "$root/dev/pts" "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
ln -s pts/ptmx "$root/dev/ptmx"
mount --bind "$archives" "$root/var/cache/apt/archives"
exec chroot "$root" /bin/bash /check.sh
EOF
  if ! unshare --mount --propagation private --pid --fork bash "$work/enter.sh" "$root" "$cache/archives"; then
    fail "the clean root's checks (apt's output was in the root's /apt.log)"
  fi
  echo "== clean root: $((SECONDS - start)) s"
}
