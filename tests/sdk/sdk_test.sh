#!/usr/bin/env bash
# The SDK and the tools as a host integrator gets them: installs the build into a temporary
# prefix and moves the prefix elsewhere, checks the installed files, configures the library
# alone (it must look up Qt Core and libcurl only), builds the header checks (this folder) and
# examples/host and the README's host example as projects of their own against the moved prefix
# alone, runs both hosts against the installed tavi-cloud, and runs the installed tavi and the
# manual pages from there.
# Usage: sdk_test.sh BUILD_DIR LIBDIR [CMAKE ARGUMENTS FOR THE PROJECTS...]
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$1 libdir=$2
shift 2
cmake=${CMAKE_COMMAND:-cmake}

work=$(mktemp -d "${TMPDIR:-/tmp}/tavi-sdk.XXXXXX")
prefix=$work/prefix
# Everything below runs the installed programs, never the build's.
bin=$prefix/bin
. "$root/tools/localcloud.sh"
detached=
cleanup() {
    stop_cloud
    [ -z "$detached" ] || kill "$detached" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

step() { echo "== $*"; }
fail() { echo "$*" >&2; exit 1; }

step "install into $work/staged, then move it to $prefix"
"$cmake" --install "$build" --prefix "$work/staged" >"$work/install.log"
mv "$work/staged" "$prefix"

step "installed files"
cat >"$work/expected" <<FILES
bin/tavi
bin/tavi-cloud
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
share/man/man1/tavi-cloud.1
share/man/man1/tavi.1
FILES
# tavi's shell completions are checked with tavi.
(cd "$prefix" && find . ! -type d | sed 's|^\./||' | grep -Ev '^share/(bash-completion|zsh)/' |
    LC_ALL=C sort) >"$work/installed"
LC_ALL=C sort -o "$work/expected" "$work/expected"
diff -u "$work/expected" "$work/installed"

step "run paths: the installed tree finds its own libraries and nothing of the build"
for file in "$prefix"/bin/* "$prefix/$libdir"/*.so*; do
    [ -L "$file" ] && continue
    runpath=$(readelf -d "$file" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\2/p')
    case $file in
        */bin/*) want="\$ORIGIN/../$libdir" ;;
        *) want="\$ORIGIN" ;;
    esac
    [ "$runpath" = "$want" ] || fail "$file has the run path '$runpath', not '$want'"
done
for file in "$prefix/bin/tavi" "$prefix/$libdir/libtaviplugin.so"; do
    for lib in libnivra.so.1 libmavlite.so.1; do
        found=$(env -u LD_LIBRARY_PATH ldd "$file" | awk -v lib="$lib" '$1 == lib { print $3 }')
        [ -n "$found" ] && [ "$(readlink -f "$found")" = "$(readlink -f "$prefix/$libdir/$lib")" ] ||
            fail "$file finds $lib at '$found'"
    done
done

step "the plug-in alone looks up Qt Core, libcurl and OpenSSL only"
"$cmake" -S "$root" -B "$work/lean" -DTAVI_BUILD_TESTS=OFF -DTAVI_BUILD_TOOLS=OFF \
    -DTAVI_BUILD_BENCH=OFF "$@" >"$work/lean.log" 2>&1 || { cat "$work/lean.log" >&2; exit 1; }
# Every package lookup leaves its <name>_DIR or __pkg_config_checked_<prefix> in the cache.
found=$(grep -oE '^([A-Za-z0-9]+_DIR|__pkg_config_checked_[A-Z0-9_]+):' "$work/lean/CMakeCache.txt" |
    LC_ALL=C sort | tr -d ':' | tr '\n' ' ')
[ "$found" = "Qt5Core_DIR Qt5_DIR __pkg_config_checked_CURL __pkg_config_checked_OPENSSL " ] ||
    fail "configuring the library alone looked up: $found"

step "pkg-config: the moved prefix, and clean paths"
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}
pcdir=$prefix/$libdir/pkgconfig
up=$(printf '%s\n' "$libdir/pkgconfig" | sed 's|[^/][^/]*|..|g')
plain=$(pkg-config --variable=plugin tavi)
[ "$plain" = "$pcdir/$up/$libdir/libtaviplugin.so" ] || fail "pkg-config's plug-in path: $plain"
defined=$(pkg-config --define-prefix --variable=plugin tavi)
[ "$defined" = "$prefix/$libdir/libtaviplugin.so" ] ||
    fail "pkg-config --define-prefix's plug-in path: $defined"
cflags=$(pkg-config --define-prefix --cflags-only-I tavi | tr ' ' '\n' | grep -F -- "-I$prefix/" || true)
[ "$cflags" = "-I$prefix/include" ] || fail "pkg-config --define-prefix's include path: $cflags"

# Nothing of the source or build tree on the way: the projects see the prefix and the system.
configure() {
    "$cmake" -S "$1" -B "$2" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror" "${@:3}" >"$2.log" 2>&1 ||
        { cat "$2.log" >&2; exit 1; }
}
# Every header a project's objects were compiled from, read from the compiler's dependency
# files, is the project's own, the prefix's or the system's.
only_installed_headers() {
    local outside
    outside=$(find "$1" -name '*.d' -exec cat {} + | tr ' \\' '\n\n' | grep -E "^($root|$build)/" |
        grep -Ev "^($2)/" | LC_ALL=C sort -u || true)
    [ -z "$outside" ] || fail "$1 was compiled from files of the source or build tree: $outside"
}

step "public headers, alone, through the CMake package and pkg-config; Tavi::plugin"
configure "$root/tests/sdk" "$work/check" -DTAVI_EXPECTED_PLUGIN="$prefix/$libdir/libtaviplugin.so" "$@"
"$cmake" --build "$work/check" -j 4 >"$work/check-build.log" 2>&1 ||
    { cat "$work/check-build.log" >&2; exit 1; }
only_installed_headers "$work/check" "$root/tests/sdk"
cmp "$work/check/deployed/libtaviplugin.so" "$prefix/$libdir/libtaviplugin.so"
"$work/check/helpers"

step "examples/host"
configure "$root/examples/host" "$work/host" "$@"
"$cmake" --build "$work/host" -j 4 >"$work/host-build.log" 2>&1 ||
    { cat "$work/host-build.log" >&2; exit 1; }
only_installed_headers "$work/host" "$root/examples/host"
grep -qF "$prefix/$libdir/libtaviplugin.so" "$work/host/host" ||
    fail "the example host does not load the plug-in from $prefix"

step "the example host against the installed tavi-cloud"
start_cloud
cd "$work"
status=0
env -u LD_LIBRARY_PATH "$work/host/host" "$root/samples/letter.txt" "$root/samples/picture.png" \
    >"$work/host.out" 2>&1 || status=$?
cat "$work/host.out"
[ "$status" = 0 ] || fail "host exited with $status"
for line in 'translation: 100%' 'translation finished' 'tHANK YOU FOR JOINING' \
            'recognition: 100%' 'recognition finished' 'FIRST LINE 17'; do
    grep -qF "$line" "$work/host.out" || fail "host output lacks: $line"
done

step "the README's host example, built against the prefix"
mkdir "$work/readme-host"
# readme_block FENCE: the first block opened by FENCE after the host example's marker.
readme_block() {
    awk -v fence="$1" 'index($0, "<!-- host example:") == 1 { marked = 1; next }
        marked && $0 == fence { inside = 1; next }
        inside && $0 == "```" { exit }
        inside { print }' "$root/README.md"
}
readme_block '```cpp' >"$work/readme-host/main.cpp"
{
    printf 'cmake_minimum_required(VERSION 3.16)\nproject(readme_host LANGUAGES CXX)\n'
    printf 'set(CMAKE_CXX_STANDARD 17)\n'
    readme_block '```cmake'
} >"$work/readme-host/CMakeLists.txt"
grep -q 'Q_OBJECT' "$work/readme-host/main.cpp" &&
    grep -q 'Tavi::plugin' "$work/readme-host/CMakeLists.txt" ||
    fail "the README's host example was not found"
configure "$work/readme-host" "$work/readme-host-build" "$@"
"$cmake" --build "$work/readme-host-build" >"$work/readme-host-build.log" 2>&1 ||
    { cat "$work/readme-host-build.log" >&2; exit 1; }
out=$(env -u LD_LIBRARY_PATH "$work/readme-host-build/myhost" "$root/samples/letter.txt" 2>&1) ||
    fail "the README's host failed: $out"
printf '%s\n' "$out" | grep -qx 'dEAR COLLEAGUES,' || fail "the README's host printed: $out"
stop_cloud

step "the installed tavi, its manual page, and tavi-cloud --write-settings"
version=$(sed -n 's/^#define TAVI_VERSION "\(.*\)"$/\1/p' "$prefix/include/tavi/taviversion.h")
# tavi's own version first, then the plug-in it loads: the installed one.
versions=$("$bin/tavi" --version)
[ "$(printf '%s\n' "$versions" | head -n 1)" = "tavi $version" ] || fail "tavi --version: $versions"
printf '%s\n' "$versions" | grep -qxF "plug-in $version ($prefix/$libdir/libtaviplugin.so)" ||
    fail "tavi --version: $versions"
for tool in tavi tavi-cloud; do
    page=$(MANPAGER=cat MANWIDTH=100 man -M "$prefix/share/man" "$tool" 2>&1) ||
        fail "man -M $prefix/share/man $tool: $page"
    printf '%s\n' "$page" | grep -q "^ *$tool - " || fail "the page of $tool has no NAME line"
    # Every option of --help is on the page.
    for option in $("$bin/$tool" --help | grep -oE '^ +(-[a-z], )?--[a-z-]+' | grep -oE -- '--[a-z-]+'); do
        printf '%s\n' "$page" | grep -qF -- "$option" || fail "the page of $tool lacks $option"
    done
    [ "$tool" = tavi-cloud ] || printf '%s\n' "$page" | grep -q '^TAVI TRANSLATE' ||
        fail "the page of tavi lacks the translate command's section"
done
settings=$work/try
ready=$(env -u LD_LIBRARY_PATH "$bin/tavi-cloud" --write-settings "$settings" --detach)
detached=$(cat "$settings/tavi-cloud/pid")
printf '%s\n' "$ready" | grep -q '^TAVI-CLOUD READY ' || fail "tavi-cloud --detach printed: $ready"
XDG_CONFIG_HOME=$settings env -u LD_LIBRARY_PATH "$bin/tavi" translate "$root/samples/letter.txt" \
    --text -o "$work/letter.zh.txt"
head -n 2 "$work/letter.zh.txt" | grep -qx 'dEAR COLLEAGUES,' || fail "no translation from tavi"
XDG_CONFIG_HOME=$settings env -u LD_LIBRARY_PATH "$bin/tavi" ocr \
    "$root/samples/picture.png=$work/picture.txt"
grep -qx 'FIRST LINE 17' "$work/picture.txt" || fail "no recognised text from tavi"
kill "$detached"
echo "== SDK ok"
