#!/usr/bin/env bash
# install_test.sh BUILD-DIR C-COMPILER [TOOLCHAIN-FILE [EMULATOR]]
# Installs the build into a DESTDIR, checks what it put there, and builds a
# small C program against the installed headers and libraries, once through
# pkg-config and once through find_package(YoxUpdater); each program is run
# (under the emulator for a cross build) and must print what the libraries
# answer.
set -euo pipefail
build=$1 cc=$2 toolchain=${3:-} emulator=${4:-}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=consumer/expect.sh
. "$here/consumer/expect.sh"
# The release, as the changelog gives it.
release=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$here/../../debian/changelog")
work=$(mktemp -d "$build/ship-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
dest=$work/dest

fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR=$dest cmake --install "$build" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }
libdir=$(cd "$dest/usr" && ls -d lib/*/pkgconfig 2>/dev/null | head -1 | xargs dirname || true)
[ -n "$libdir" ] || libdir=lib
prefix=$dest/usr
echo "== installed files (libraries in usr/$libdir)"
(cd "$dest" && find . ! -type d | LC_ALL=C sort | sed 's|^\./||')

expect=(sbin/updater bin/yox-mkpatch)
for lib in ycore yplatform updt; do
  expect+=("$libdir/lib$lib.so" "$libdir/lib$lib.so.1" "$libdir/lib$lib.so.$release" "$libdir/lib$lib.a"
           "$libdir/pkgconfig/$lib.pc")
done
expect+=("$libdir/cmake/YoxUpdater/YoxUpdaterConfig.cmake" "$libdir/cmake/YoxUpdater/YoxUpdaterConfigVersion.cmake"
         "$libdir/cmake/YoxUpdater/YoxUpdaterTargets.cmake" include/yox/ylibc_list.h include/yox/yarv_fs.h
         include/yox/updt_cksum.h)
# The device's updater for the patch maker comes with the device's build only.
device=lib/arm-linux-gnueabihf/yox-updater/updater
if [ "$libdir" = lib/arm-linux-gnueabihf ]; then
  expect+=("$device")
elif [ -e "$prefix/$device" ]; then
  fail "a build for $libdir installed usr/$device"
fi
for f in "${expect[@]}"; do
  [ -e "$prefix/$f" ] || fail "not installed: usr/$f"
done
[ "$(find "$dest" ! -type d ! -path "$prefix/*" | wc -l)" -eq 0 ] || fail "files outside usr/"
for lib in ycore yplatform updt; do
  [ "$(readlink "$prefix/$libdir/lib$lib.so")" = "lib$lib.so.1" ] || fail "lib$lib.so does not name the SONAME"
  readelf -d "$prefix/$libdir/lib$lib.so.$release" | grep -q "SONAME.*\[lib$lib.so.1\]" || fail "lib$lib: no SONAME lib$lib.so.1"
done
nheaders=$(ls "$prefix/include/yox" | wc -l)
top=$(cd "$here/../.." && pwd)
nsource=$(ls "$top"/core/include/*.h "$top"/platform/include/*.h "$top"/updater/include/*.h | wc -l)
[ "$nheaders" -eq "$nsource" ] || fail "$nheaders headers installed, $nsource public headers in the tree"

# The consumer's source: every installed header.
mkdir -p "$work/src"
cp "$here/consumer/consumer.c" "$here/consumer/CMakeLists.txt" "$work/src/"
consumer_headers "$prefix/include/yox" "$work/src/all_headers.h"

run() {  # run PROGRAM: its output, with the installed libraries found
  if [ -n "$emulator" ]; then
    $emulator -E "LD_LIBRARY_PATH=$prefix/$libdir" "$1"
  else
    LD_LIBRARY_PATH="$prefix/$libdir" "$1"
  fi
}
want=$consumer_want
check_run() {  # check_run PROGRAM HOW
  local out
  out=$(run "$1") || fail "$2: the program failed"
  [ "$out" = "$want" ] || fail "$2: printed '$out', not '$want'"
  echo "== $2: $out"
}

# pkg-config, as a build system without CMake uses it.
if [ -n "$toolchain" ]; then
  export PKG_CONFIG_LIBDIR="$prefix/$libdir/pkgconfig:/usr/lib/$(basename "$libdir")/pkgconfig:/usr/share/pkgconfig"
else
  export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
fi
for lib in ycore yplatform updt; do
  [ "$(pkg-config --modversion "$lib")" = "$release" ] || fail "pkg-config $lib: not version $release"
done
pkg-config --print-requires yplatform | grep -q '^json-c' || fail "yplatform.pc does not require json-c"
pkg-config --print-requires ycore | grep -q '^icu-uc' || fail "ycore.pc does not require ICU"
# shellcheck disable=SC2046 # the flags are words
"$cc" -std=c11 -Wall -Werror -o "$work/consumer-pc" "$work/src/consumer.c" -I"$work/src" $(pkg-config --cflags --libs updt)
readelf -d "$work/consumer-pc" | grep -q 'NEEDED.*\[libupdt.so.1\]' || fail "pkg-config: not linked to libupdt.so.1"
check_run "$work/consumer-pc" "pkg-config"

# find_package(YoxUpdater), shared and static.
cmake -S "$work/src" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" ${toolchain:+-DCMAKE_TOOLCHAIN_FILE="$toolchain"} \
  >"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; fail "find_package(YoxUpdater)"; }
cmake --build "$work/cmake-build" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "building against YoxUpdater"; }
readelf -d "$work/cmake-build/consumer" | grep -q 'NEEDED.*\[libupdt.so.1\]' || fail "YoxUpdater::updt: not the shared library"
if readelf -d "$work/cmake-build/consumer_static" | grep -q 'NEEDED.*\[lib\(updt\|yplatform\|ycore\)\.so'; then
  fail "YoxUpdater::updt_static: linked to a shared library of the project"
fi
check_run "$work/cmake-build/consumer" "find_package, shared"
check_run "$work/cmake-build/consumer_static" "find_package, static"
echo "== install: passed"
