#!/usr/bin/env bash
# package_test.sh BUILD-DIR ARCHITECTURE
# Makes the Debian packages of the build with CPack and checks with dpkg-deb
# their names, architecture, version, dependencies (computed by
# dpkg-shlibdeps) and contents.
set -euo pipefail
build=$1 arch=$2
work=$(mktemp -d "$build/ship-packages.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack --config CPackConfig.cmake -B "$work" >"$work/cpack.log" 2>&1) ||
  { cat "$work/cpack.log"; fail "cpack"; }
version=1.0.0
updater=$work/yox-updater_${version}_$arch.deb
libs=$work/libyox-updater1_${version}_$arch.deb
dev=$work/libyox-updater-dev_${version}_$arch.deb
echo "== packages"
for deb in "$updater" "$libs" "$dev"; do
  [ -f "$deb" ] || { ls "$work"; fail "no $(basename "$deb")"; }
  printf '%s %s bytes, installed size %s KiB\n' "$(basename "$deb")" "$(stat -c %s "$deb")" \
    "$(dpkg-deb -f "$deb" Installed-Size)"
done
[ "$(ls "$work"/*.deb | wc -l)" -eq 3 ] || fail "more packages than the three"

field() { dpkg-deb -f "$1" "$2"; }
contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./||' | grep -v '/$' | LC_ALL=C sort; }
for deb in "$updater" "$libs" "$dev"; do
  [ "$(field "$deb" Architecture)" = "$arch" ] || fail "$(basename "$deb"): architecture $(field "$deb" Architecture)"
  [ "$(field "$deb" Version)" = "$version" ] || fail "$(basename "$deb"): version $(field "$deb" Version)"
  echo "-- $(field "$deb" Package): Depends: $(field "$deb" Depends)"
  contents "$deb" | sed 's/^/   /'
done

# Dependencies: the runtime ones from dpkg-shlibdeps, with the versions
# that the packages' shlibs files give.
deps=$(field "$updater" Depends)
for want in 'libc6 (>=' 'libstdc++6 (>=' 'libjson-c5 (>=' 'libicu72 (>=' 'zlib1g (>='; do
  [[ $deps == *"$want"* ]] || fail "yox-updater does not depend on $want...: $deps"
done
[[ $deps != *libyox-updater* ]] || fail "yox-updater depends on the shared libraries: $deps"
deps=$(field "$libs" Depends)
for want in 'libc6 (>=' 'libjson-c5 (>=' 'libicu72 (>='; do
  [[ $deps == *"$want"* ]] || fail "libyox-updater1 does not depend on $want...: $deps"
done
[[ $deps != *zlib1g* && $deps != *libyox* ]] || fail "libyox-updater1 depends on more than it links: $deps"
deps=$(field "$dev" Depends)
for want in "libyox-updater1 (= $version)" libjson-c-dev libicu-dev; do
  [[ $deps == *"$want"* ]] || fail "libyox-updater-dev does not depend on $want: $deps"
done

# Contents.
multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
lib=usr/lib/$multiarch
[ "$(contents "$updater")" = "$(printf '%s\n' usr/bin/yox-mkpatch usr/sbin/updater)" ] ||
  fail "yox-updater holds other files"
[ "$(contents "$libs")" = "$(for l in updt ycore yplatform; do echo "$lib/lib$l.so.1"; echo "$lib/lib$l.so.1.0.0"; done)" ] ||
  fail "libyox-updater1 holds other files"
for f in include/yox/ylibc_list.h include/yox/yarv_mtd.h include/yox/updt_cksum.h "$lib"/libycore.a \
         "$lib"/libupdt.so "$lib"/pkgconfig/yplatform.pc "$lib"/cmake/YoxUpdater/YoxUpdaterConfig.cmake; do
  contents "$dev" | grep -qx "${f#/}" || contents "$dev" | grep -qx "usr/${f#/}" || fail "libyox-updater-dev lacks $f"
done
dpkg-deb --ctrl-tarfile "$libs" | tar -xO ./shlibs | grep -qx "libycore 1 libyox-updater1 (>= $version)" ||
  fail "libyox-updater1: no shlibs entry for libycore"

# The programs are the architecture's.
mkdir "$work/x"
dpkg-deb -x "$updater" "$work/x"
machine=$(readelf -h "$work/x/usr/sbin/updater" | sed -n 's/^ *Machine: *//p')
case $arch in
  armhf) [ "$machine" = ARM ] || fail "updater is for $machine" ;;
  amd64) [[ $machine == *X86-64* ]] || fail "updater is for $machine" ;;
esac
echo "== packages: passed"
