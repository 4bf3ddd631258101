#!/usr/bin/env bash
# sockix as its users get it. Installs the component "sockix" of a build into a temporary
# prefix (cmake --install <build> --component sockix), moves the installed tree elsewhere
# (both package files must find it where it lies), then checks:
#   - the files installed, and that none of them names the source or build tree;
#   - the library: soname libsockix.so.3, the link names, and its exported dynamic symbols:
#     only sockix's interface (namespace tq::sockix with the vtables and type information
#     of its classes, and basekit's DataBuffer), each part of that interface present;
#   - a program outside the tree (consumer/, copied) built with find_package(sockix) and
#     one built with pkg-config: both run a TCP echo over 127.0.0.1 (run it in a network
#     namespace of its own, as the test command does).
# Everything goes into one temporary folder, removed at the end.
#
# Environment: CMAKE_COMMAND, PKG_CONFIG (default: cmake, pkg-config from PATH).
# Usage: check-install.sh <build dir> <source dir> <consumer dir> <c++ compiler> <generator>
#                         <libdir> <includedir> <nm> <readelf>
#   <libdir>, <includedir>: the build's CMAKE_INSTALL_LIBDIR and CMAKE_INSTALL_INCLUDEDIR.
set -euo pipefail

if [ $# -ne 9 ]; then
  sed -n '2,17p' "$0" >&2
  exit 2
fi
build=$1 source=$2 consumer=$3 cxx=$4 generator=$5 libdir=$6 includedir=$7 nm=$8 readelf=$9
cmake=${CMAKE_COMMAND:-cmake}
pkgconfig=${PKG_CONFIG:-pkg-config}

work=$(mktemp -d "${TMPDIR:-/tmp}/sockix-install.XXXXXX")
manifest="$build/install_manifest_sockix.txt"
# cmake --install writes its manifest into the build folder: keep a user's one, drop ours.
had_manifest=0
if [ -f "$manifest" ]; then
  cp -p "$manifest" "$work/manifest.saved"
  had_manifest=1
fi
cleanup() {
  if [ "$had_manifest" = 1 ]; then
    cp -p "$work/manifest.saved" "$manifest"
  else
    rm -f "$manifest"
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

echo "== install"
"$cmake" --install "$build" --component sockix --prefix "$work/stage" > "$work/install.log" \
  || { cat "$work/install.log" >&2; exit 1; }
mv "$work/stage" "$work/prefix"
prefix=$work/prefix
lib=$prefix/$libdir

echo "== installed files"
expected=$(printf '%s\n' \
  "$includedir/basekit/DataBuffer.h" \
  "$includedir/sockix/Export.h" \
  "$includedir/sockix/sockix.h" \
  "$libdir/cmake/sockix/sockixConfig.cmake" \
  "$libdir/cmake/sockix/sockixConfigVersion.cmake" \
  "$libdir/cmake/sockix/sockixTargets.cmake" \
  "$libdir/libsockix.so" \
  "$libdir/libsockix.so.3" \
  "$libdir/pkgconfig/sockix.pc" | sort)
actual=$(cd "$prefix" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort)
# Besides: the per-configuration target file and the library file itself.
extra=$(comm -13 <(echo "$expected") <(echo "$actual") \
  | grep -v -E "^$libdir/cmake/sockix/sockixTargets-[a-z]+\.cmake$|^$libdir/libsockix\.so\.3\.[0-9]+\.[0-9]+$" || true)
missing=$(comm -23 <(echo "$expected") <(echo "$actual"))
[ -z "$missing" ] || fail "not installed: $missing"
[ -z "$extra" ] || fail "installed beyond sockix: $extra"
echo "$actual"
if leaks=$(grep -rIl -F -e "$source" -e "$build" "$prefix"); then
  fail "installed files name the source or build tree: $leaks"
fi

echo "== library"
real=$(readlink -f "$lib/libsockix.so")
[ "$(readlink "$lib/libsockix.so")" = libsockix.so.3 ] || fail "libsockix.so does not link to libsockix.so.3"
soname=$("$readelf" -d "$real" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libsockix.so.3 ] || fail "soname is '$soname', not libsockix.so.3"
echo "$(basename "$real"), soname $soname"

echo "== exported symbols"
"$nm" -D --defined-only -C "$real" | sed -E 's/^[0-9a-f]* *[A-Za-z] //' | sort -u > "$work/symbols"
interface='^(tq::sockix::|(typeinfo|typeinfo name|vtable) for tq::sockix::|tq::basekit::DataBuffer::)'
if grep -v -E "$interface" "$work/symbols" > "$work/foreign"; then
  fail "exported beyond sockix's interface ($(wc -l < "$work/foreign") symbols):"
  head -40 "$work/foreign" >&2
fi
for name in getVersion getInterfaceVersion isCompatibleWithInterfaceVersion initialize uninitialize \
            enumerateAddresses resolveHostname getNetmask getBroadcastAddress getUniversalAddress \
            errorToString 'operator!' SocketManager::createRawSocketManager \
            SocketManager::Delegate::onDataReceived; do
  grep -q -F "tq::sockix::$name" "$work/symbols" || fail "not exported: tq::sockix::$name"
done
for class in SocketManager SocketManager::Delegate SocketStream SocketListener SocketDatagram; do
  for kind in vtable typeinfo; do
    grep -q -x -F "$kind for tq::sockix::$class" "$work/symbols" || fail "not exported: $kind for tq::sockix::$class"
  done
done
for member in 'DataBuffer(' '~DataBuffer(' 'operator=(' 'assign(' 'append(' 'releaseIfEmpty(' 'reserve(' \
              'resize(' 'shrinkToFit(' 'consume(' 'view(' 'operator==('; do
  grep -q -F "tq::basekit::DataBuffer::$member" "$work/symbols" || fail "not exported: tq::basekit::DataBuffer::$member"
done
echo "$(wc -l < "$work/symbols") exported:" \
  "$(grep -c -E '^tq::sockix::' "$work/symbols") tq::sockix functions," \
  "$(grep -c -E '^(typeinfo|typeinfo name|vtable) for tq::sockix::' "$work/symbols") vtables and type information," \
  "$(grep -c -E '^tq::basekit::DataBuffer::' "$work/symbols") DataBuffer members"

echo "== consumer with find_package(sockix)"
cp -r "$consumer" "$work/consumer"
if "$cmake" -S "$work/consumer" -B "$work/consumer-build" -G "$generator" -DCMAKE_CXX_COMPILER="$cxx" \
     -DCMAKE_BUILD_TYPE=Debug -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
     > "$work/consumer.log" 2>&1 \
   && "$cmake" --build "$work/consumer-build" >> "$work/consumer.log" 2>&1; then
  found=$(sed -n 's/^sockix_DIR:PATH=//p' "$work/consumer-build/CMakeCache.txt")
  [ "$found" = "$lib/cmake/sockix" ] || fail "find_package found sockix in '$found', not in $lib/cmake/sockix"
  "$readelf" -d "$work/consumer-build/sockix_echo" | grep -q -F '[libsockix.so.3]' \
    || fail "the program does not need libsockix.so.3"
  "$work/consumer-build/sockix_echo" || fail "the find_package program failed"
else
  cat "$work/consumer.log" >&2
  fail "the find_package program did not build"
fi

echo "== consumer with pkg-config"
export PKG_CONFIG_LIBDIR="$lib/pkgconfig" PKG_CONFIG_PATH=""
if flags=$("$pkgconfig" --cflags --libs sockix) && pc_libdir=$("$pkgconfig" --variable=libdir sockix) \
   && version=$("$pkgconfig" --modversion sockix); then
  echo "pkg-config sockix $version: $flags"
  # shellcheck disable=SC2086 # the flags are words
  if "$cxx" -std=c++20 -DSOCKIX_PACKAGE_VERSION="\"$version\"" -o "$work/sockix_echo_pc" "$work/consumer/main.cpp" \
       $flags -Wl,-rpath,"$pc_libdir"; then
    "$work/sockix_echo_pc" || fail "the pkg-config program failed"
  else
    fail "the pkg-config program did not build"
  fi
else
  fail "pkg-config does not know sockix"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "sockix install: every check passed"
