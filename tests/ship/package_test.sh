#!/usr/bin/env bash
# package_test.sh STEP SOURCE-DIR DEBS-DIR
# The Debian packages as debian/ makes them, for the build machine's
# architecture and, cross-built, for armhf:
#   build         dpkg-buildpackage from a clean copy of the source, each
#                 architecture's packages, .changes and log in DEBS-DIR/ARCH
#   lintian       lintian at its default and pedantic levels: no tag
#   contents      fields, dependencies, files, exported symbols, programs
#   reproducible  a second build in another folder gives the same bytes
#   root          a clean root (mmdebstrap) where apt installs the packages:
#                 a consumer program builds against -dev through pkg-config
#                 and find_package(YoxUpdater), and the armhf library and
#                 -dev packages install beside the build machine's
set -euo pipefail
step=$1 src=$(cd "$2" && pwd) debs=$3
here=$(cd "$(dirname "$0")" && pwd)
fail() { echo "FAIL: $*" >&2; exit 1; }

native=$(dpkg --print-architecture)
arches=("$native")
[ "$native" = armhf ] || arches+=(armhf)
release=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
libs=(libycore1 libyplatform1 libupdt1)

# copy_source DEST: the source as a clean clone has it (with the working
# tree's changes), without build folders.
copy_source() {
  mkdir -p "$1"
  if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
    (cd "$src" && git ls-files -z -co --exclude-standard |
      while IFS= read -r -d '' f; do [ ! -e "$f" ] || printf '%s\0' "$f"; done |
      tar --null -T - -cf -) | tar -xf - -C "$1"
  else
    tar -C "$src" --exclude=./build -cf - . | tar -xf - -C "$1"
  fi
}

# build_packages ARCH OUT: dpkg-buildpackage in a copy under OUT, the
# results moved into OUT.
build_packages() {
  local arch=$1 out=$2 tree cross=()
  rm -rf "$out"
  tree=$out/tree/yox-updater-$release
  copy_source "$tree"
  [ "$arch" = "$native" ] || cross=(-a "$arch")
  if ! (cd "$tree" && DEB_BUILD_OPTIONS=parallel=4 dpkg-buildpackage -us -uc -b "${cross[@]}") >"$out.log" 2>&1; then
    tail -n 30 "$out.log"
    fail "dpkg-buildpackage ${cross[*]} (whole log in $out.log)"
  fi
  mv "$out"/tree/*.deb "$out"/tree/*.changes "$out"/tree/*.buildinfo "$out/"
  mv "$out.log" "$out/build.log"
  rm -rf "$out/tree"
}

debs_of() { ls "$debs/$1"/*.deb; }
deb() { echo "$debs/$2/$1_${release}_$2.deb"; }
field() { dpkg-deb -f "$1" "$2"; }
contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./||' | grep -v '/$' | LC_ALL=C sort; }

case $step in
build)
  rm -rf "$debs"
  mkdir -p "$debs"
  # A cross build without its tools and libraries stops before it starts,
  # naming them (here a target triplet that nothing is installed for).
  if [ "$native" != armhf ]; then
    why=$(cd "$debs" && env DEB_BUILD_ARCH="$native" DEB_HOST_ARCH=armhf DEB_HOST_GNU_TYPE=arm-none-gnueabihf \
          DEB_HOST_MULTIARCH=arm-none-gnueabihf make -s -f "$src/debian/rules" override_dh_auto_configure 2>&1) &&
      fail "debian/rules: a cross build without its compiler went on"
    for w in "arm-none-gnueabihf-g++ (g++-arm-none-gnueabihf)" "json-c (libjson-c-dev:armhf)" "icu-uc (libicu-dev:armhf)"; do
      [[ $why == *"$w"* ]] || fail "debian/rules: the refusal does not name $w: $why"
    done
    echo "== $why"
  fi
  for arch in "${arches[@]}"; do
    start=$SECONDS
    build_packages "$arch" "$debs/$arch"
    echo "== $arch: $((SECONDS - start)) s"
    for f in $(debs_of "$arch"); do
      printf '%s %s bytes, installed size %s KiB\n' "$(basename "$f")" "$(stat -c %s "$f")" \
        "$(field "$f" Installed-Size)"
    done
  done
  ;;

lintian)
  bad=0
  # lintian leaves files of its own in TMPDIR: the host's /tmp must come out
  # of the tests as it went in.
  TMPDIR=$(mktemp -d "$debs/lintian-tmp.XXXXXX")
  export TMPDIR
  trap 'rm -rf "$TMPDIR"' EXIT
  for arch in "${arches[@]}"; do
    for level in default pedantic; do
      opts=(); [ $level = default ] || opts=(--pedantic)
      # As root lintian says so on every run: not a finding.
      out=$(lintian "${opts[@]}" "$debs/$arch"/*.changes 2>&1 | grep -v '^running with root privileges' || true)
      echo "== lintian $level, $arch: ${out:-no tags}"
      if grep -q '^[EWP]: ' <<<"$out"; then bad=1; fi
    done
  done
  [ $bad -eq 0 ] || fail "lintian tags"
  ;;

contents)
  for arch in "${arches[@]}"; do
    echo "== $arch"
    want="libupdt1 libupdt1-dbgsym libycore1 libycore1-dbgsym libyox-updater-dev libyplatform1 libyplatform1-dbgsym"
    want+=" yox-updater yox-updater-dbgsym"
    [ "$arch" != armhf ] || want+=" yox-updater-device"
    got=$(for f in $(debs_of "$arch"); do field "$f" Package; done | LC_ALL=C sort | xargs)
    [ "$got" = "$want" ] || fail "$arch: packages $got, not $want"
    for f in $(debs_of "$arch"); do
      [ "$(field "$f" Version)" = "$release" ] || fail "$(basename "$f"): version $(field "$f" Version)"
      [ "$(field "$f" Architecture)" = "$arch" ] || fail "$(basename "$f"): architecture $(field "$f" Architecture)"
    done
    multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
    lib=usr/lib/$multiarch
    updater=$(deb yox-updater "$arch") dev=$(deb libyox-updater-dev "$arch")

    # Multi-Arch: the libraries and -dev install beside another
    # architecture's; a program of any architecture serves.
    for p in "${libs[@]}" libyox-updater-dev; do
      [ "$(field "$(deb "$p" "$arch")" Multi-Arch)" = same ] || fail "$p: not Multi-Arch: same"
    done
    [ "$(field "$updater" Multi-Arch)" = foreign ] || fail "yox-updater: not Multi-Arch: foreign"
    [ "$(field "$updater" Recommends)" = yox-updater-device ] || fail "yox-updater does not recommend yox-updater-device"

    # Dependencies: the runtime ones from dpkg-shlibdeps (the programs
    # link the project's archives), the -dev ones all that its pkg-config
    # files and CMake package need.
    deps=$(field "$updater" Depends)
    for w in 'libc6 (>=' 'libstdc++6 (>=' 'libjson-c5 (>=' 'libicu72 (>=' 'zlib1g (>='; do
      [[ $deps == *"$w"* ]] || fail "yox-updater does not depend on $w...: $deps"
    done
    [[ $deps != *libycore* && $deps != *libupdt* ]] || fail "yox-updater depends on the shared libraries: $deps"
    deps=$(field "$(deb libupdt1 "$arch")" Depends)
    for w in "libycore1 (>= $release)" "libyplatform1 (>= $release)"; do
      [[ $deps == *"$w"* ]] || fail "libupdt1 does not depend on $w: $deps"
    done
    deps=$(field "$(deb libycore1 "$arch")" Depends)
    [[ $deps == *'libicu72 (>='* && $deps != *libjson-c* && $deps != *zlib1g* ]] ||
      fail "libycore1 depends on other than it links: $deps"
    deps=$(field "$dev" Depends)
    for w in "libycore1 (= $release)" "libyplatform1 (= $release)" "libupdt1 (= $release)" libjson-c-dev libicu-dev \
             pkgconf; do
      [[ $deps == *"$w"* ]] || fail "libyox-updater-dev does not depend on $w: $deps"
    done

    # Files.
    c=$(contents "$updater")
    for f in usr/bin/yox-mkpatch usr/sbin/updater usr/share/man/man8/updater.8.gz usr/share/man/man1/yox-mkpatch.1.gz \
             usr/share/doc/yox-updater/copyright usr/share/doc/yox-updater/changelog.gz; do
      grep -qx "$f" <<<"$c" || fail "yox-updater lacks $f"
    done
    c=$(contents "$dev")
    for f in include/yox/ylibc_export.h include/yox/yarv_mtd.h include/yox/updt_cksum.h "$lib"/libycore.a \
             "$lib"/libupdt.so "$lib"/pkgconfig/yplatform.pc "$lib"/cmake/YoxUpdater/YoxUpdaterConfig.cmake; do
      grep -qx "usr/${f#usr/}" <<<"$c" || fail "libyox-updater-dev lacks $f"
    done
    [ "$(dpkg-deb --fsys-tarfile "$(deb libycore1 "$arch")" | tar -xO ./usr/share/doc/libycore1/copyright |
         grep -c '^License: Expat')" -eq 2 ] || fail "libycore1: the copyright file does not give the MIT licence"

    # The libraries: the ldconfig trigger, and exactly the public headers'
    # names exported, as their symbols file lists them.
    x=$(mktemp -d "$debs/x.XXXXXX")
    trap 'rm -rf "$x"' EXIT
    dpkg-deb -x "$dev" "$x"
    declared=$(cat "$x"/usr/include/yox/*.h)
    for p in "${libs[@]}"; do
      l=${p%1}; l=${l#lib}
      f=$(deb "$p" "$arch")
      [ "$(contents "$f" | grep -c "^$lib/lib$l\.so")" -eq 2 ] || fail "$p: not lib$l.so.1 and its file"
      dpkg-deb --ctrl-tarfile "$f" | tar -xO ./triggers | grep -qx 'activate-noawait ldconfig' ||
        fail "$p: no ldconfig trigger"
      dpkg-deb -x "$f" "$x"
      exported=$(nm -D --defined-only "$x/$lib/lib$l.so.1" | awk '{print $3}' | LC_ALL=C sort)
      listed=$(dpkg-deb --ctrl-tarfile "$f" | tar -xO ./symbols | sed -n 's/^ \([^@ ]*\)@Base .*/\1/p' | LC_ALL=C sort)
      [ "$exported" = "$listed" ] || fail "$p: exports other than its symbols file lists: $(diff <(echo "$listed") <(echo "$exported") | grep '^[<>]' | xargs)"
      for s in $exported; do
        name=$(c++filt "$s" | sed 's/(.*//')
        grep -qw -- "$name" <<<"$declared" || fail "$p exports $s, which no public header declares"
      done
      echo "-- $p: $(wc -w <<<"$exported") symbols, $(grep -c '^_Z' <<<"$exported" || true) of them C++"
    done

    # The programs are the architecture's; the device's updater is a 32-bit
    # ARM hard-float program, its debug symbols in yox-updater-dbgsym.
    dpkg-deb -x "$updater" "$x"
    machine=$(readelf -h "$x/usr/sbin/updater" | sed -n 's/^ *Machine: *//p')
    case $arch in
      armhf) [ "$machine" = ARM ] || fail "updater is for $machine" ;;
      amd64) [[ $machine == *X86-64* ]] || fail "updater is for $machine" ;;
    esac
    readelf -d "$x/usr/sbin/updater" | grep -q 'FLAGS.*BIND_NOW' || fail "updater: not linked with -z now"
    id=$(readelf -n "$x/usr/sbin/updater" | sed -n 's/^ *Build ID: *//p')
    contents "$(deb yox-updater-dbgsym "$arch")" | grep -qx "usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ||
      fail "yox-updater-dbgsym lacks the updater's debug symbols ($id)"
    if [ "$arch" = armhf ]; then
      device=$(deb yox-updater-device armhf)
      [ "$(field "$device" Multi-Arch)" = foreign ] || fail "yox-updater-device: not Multi-Arch: foreign"
      dpkg-deb -x "$device" "$x"
      d=$x/usr/lib/arm-linux-gnueabihf/yox-updater/updater
      [ -x "$d" ] || fail "yox-updater-device lacks usr/lib/arm-linux-gnueabihf/yox-updater/updater"
      readelf -h "$d" | grep -q 'Flags:.*hard-float' || fail "the device's updater is not hard-float"
      [ "$(readelf -n "$d" | sed -n 's/^ *Build ID: *//p')" = "$id" ] || fail "the device's updater is not the armhf package's"
    fi
    rm -rf "$x"
    trap - EXIT
  done
  echo "== contents: passed"
  ;;

reproducible)
  # Another folder, another time: the same bytes (SOURCE_DATE_EPOCH from
  # the changelog, the build paths mapped away).
  again=$(mktemp -d "$debs/again.XXXXXX")
  trap 'rm -rf "$again"' EXIT
  for arch in "${arches[@]}"; do
    build_packages "$arch" "$again/$arch"
    for f in $(debs_of "$arch"); do
      cmp -s "$f" "$again/$arch/$(basename "$f")" || fail "$(basename "$f") differs from a second build's"
    done
    echo "== $arch: $(debs_of "$arch" | wc -l) packages byte-identical"
  done
  ;;

root)
  # shellcheck source=tests/ship/root.sh
  . "$here/root.sh"
  ship_root_check
  ;;

*) fail "unknown step $step" ;;
esac
