#!/usr/bin/env bash
# The SDK as a host integrator gets it: installs the build into a temporary prefix, checks the
# installed files, configures the library alone (it must look up Qt Core and libcurl only),
# builds the header checks (this folder) and examples/host as projects of their own against
# that prefix alone, and runs the example host against a throw-away tavi-cloud: a translation
# and a recognition must finish.
# Usage: sdk_test.sh BUILD_DIR LIBDIR [CMAKE ARGUMENTS FOR THE PROJECTS...]
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$1 libdir=$2
shift 2
cmake=${CMAKE_COMMAND:-cmake}
bin=$build/bin

work=$(mktemp -d "${TMPDIR:-/tmp}/tavi-sdk.XXXXXX")
. "$root/tools/localcloud.sh"
cleanup() { stop_cloud; rm -rf "$work"; }
trap cleanup EXIT
prefix=$work/prefix

step() { echo "== $*"; }

step "install into $prefix"
"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log"

step "installed files"
cat >"$work/expected" <<FILES
include/tavi/filelist.h
include/tavi/itavireceiver.h
include/tavi/itaviservice.h
include/tavi/mavcreateserviceinstance.h
include/tavi/st_replaydata.h
include/tavi/taskparams.h
include/tavi/taviversion.h
$libdir/cmake/Tavi/TaviConfig.cmake
$libdir/cmake/Tavi/TaviConfigVersion.cmake
$libdir/cmake/Tavi/TaviTargets.cmake
$libdir/libmavlite.so.1
$libdir/libmavlite.so.1.0.0
$libdir/libnivra.so.1
$libdir/libnivra.so.1.0.0
$libdir/libtaviplugin.so
$libdir/pkgconfig/tavi.pc
FILES
(cd "$prefix" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort) >"$work/installed"
LC_ALL=C sort -o "$work/expected" "$work/expected"
diff -u "$work/expected" "$work/installed"
# The plug-in finds its platform libraries beside it, wherever the prefix is.
ldd "$prefix/$libdir/libtaviplugin.so" | grep -E 'lib(nivra|mavlite)' | grep -q "$prefix" ||
    { echo "the plug-in does not find its platform libraries in $prefix/$libdir" >&2; exit 1; }

step "the plug-in alone looks up Qt Core, libcurl and OpenSSL only"
"$cmake" -S "$root" -B "$work/lean" -DTAVI_BUILD_TESTS=OFF -DTAVI_BUILD_TOOLS=OFF \
    -DTAVI_BUILD_BENCH=OFF "$@" >"$work/lean.log" 2>&1 || { cat "$work/lean.log" >&2; exit 1; }
# Every package lookup leaves its <name>_DIR or __pkg_config_checked_<prefix> in the cache.
found=$(grep -oE '^([A-Za-z0-9]+_DIR|__pkg_config_checked_[A-Z0-9_]+):' "$work/lean/CMakeCache.txt" |
    LC_ALL=C sort | tr -d ':' | tr '\n' ' ')
[ "$found" = "Qt5Core_DIR Qt5_DIR __pkg_config_checked_CURL __pkg_config_checked_OPENSSL " ] ||
    { echo "configuring the library alone looked up: $found" >&2; exit 1; }

# Nothing of the source or build tree on the way: the projects see the prefix and the system.
configure() {
    "$cmake" -S "$1" -B "$2" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" "${@:3}" >"$2.log" 2>&1 ||
        { cat "$2.log" >&2; exit 1; }
}

step "public headers, alone, through the CMake package and pkg-config"
PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH} \
    configure "$root/tests/sdk" "$work/check" "$@"
"$cmake" --build "$work/check" -j 4 >"$work/check-build.log" 2>&1 ||
    { cat "$work/check-build.log" >&2; exit 1; }
"$work/check/helpers"

step "examples/host"
configure "$root/examples/host" "$work/host" "$@"
"$cmake" --build "$work/host" -j 4 >"$work/host-build.log" 2>&1 ||
    { cat "$work/host-build.log" >&2; exit 1; }

step "the example host against tavi-cloud"
start_cloud
cd "$work"
status=0
"$work/host/host" "$root/samples/letter.txt" "$root/samples/picture.png" >"$work/host.out" 2>&1 ||
    status=$?
cat "$work/host.out"
[ "$status" = 0 ] || { echo "host exited with $status" >&2; exit 1; }
for line in 'translation: 100%' 'translation finished' 'tHANK YOU FOR JOINING' \
            'recognition: 100%' 'recognition finished' 'FIRST LINE 17'; do
    grep -qF "$line" "$work/host.out" || { echo "host output lacks: $line" >&2; exit 1; }
done
echo "== SDK ok"
