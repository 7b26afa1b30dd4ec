#!/usr/bin/env bash
# Compiles every source of the plug-in (src/ without the two platform stand-ins, which the host
# supplies on Windows) and the meta-object code of its classes with the MinGW-w64 i686 cross
# compiler against the i386 Qt headers, warnings as errors, then checks that the factory leaves
# the object under its plain name. No Windows Qt is at hand to link against, so nothing links.
set -euo pipefail
cd "$(dirname "$0")/.."

cxx=${TAVI_MINGW_CXX:-i686-w64-mingw32-g++}
qt=/usr/include/i386-linux-gnu/qt5
moc=/usr/lib/qt5/bin/moc
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

flags=(-std=c++17 -O1 -Wall -Wextra -Werror
       -isystem "$qt" -isystem "$qt/QtCore"
       -Isrc -Isrc/common -Isrc/platform/nivra -Isrc/platform/mavlite -I"$work"
       -DQT_DEPRECATED_WARNINGS -DNOMINMAX -DWIN32_LEAN_AND_MEAN)

sed -e 's/@PROJECT_VERSION@/0.0.0/' -e 's/@PROJECT_VERSION_[A-Z]*@/0/' cmake/taviversion.h.in \
    >"$work/taviversion.h"

sources=()
for area in common request translate ocr entry; do
    for header in src/$area/*.h; do
        if grep -q '^\s*Q_OBJECT' "$header"; then
            out="$work/moc_$(basename "$header" .h).cpp"
            "$moc" -I src -I "$work" "$header" -o "$out"
            sources+=("$out")
        fi
    done
    sources+=(src/$area/*.cpp)
done

compile() {
    local object="$work/$(echo "$1" | tr '/' '_').o"
    local defines=()
    # As the build defines it for the entry area: the factory's definition exports it.
    case "$1" in src/entry/* | */moc_mavcreateserviceinstance.cpp) defines=(-DTAVI_PLUGIN_BUILDING) ;; esac
    "$cxx" "${flags[@]}" "${defines[@]}" -c "$1" -o "$object" || { echo "check-windows: $1 does not compile" >&2; return 1; }
}
export -f compile
export cxx work
export flags_list="${flags[*]@Q}"
printf '%s\0' "${sources[@]}" \
    | xargs -0 -n 1 -P "${JOBS:-$(nproc)}" bash -c 'eval "flags=($flags_list)"; compile "$0"'

# __cdecl keeps the C name plain (_name in the object, name in the export directive); __stdcall
# would have made it _mavCreateServiceInstance@12.
entry="$work/src_entry_mavcreateserviceinstance.cpp.o"
symbols=$(i686-w64-mingw32-nm "$entry")
directives=$(i686-w64-mingw32-objdump -s -j .drectve "$entry" | cut -c 44- | tr -d '\n')
if ! grep -qx '[0-9a-f]* T _mavCreateServiceInstance' <<<"$symbols" \
    || ! grep -q -- '-export:"\?mavCreateServiceInstance"\?' <<<"$directives"; then
    echo "check-windows: mavCreateServiceInstance is not exported under its plain name" >&2
    grep -i mavCreate <<<"$symbols" >&2 || true
    echo "$directives" >&2
    exit 1
fi
echo "check-windows: ${#sources[@]} sources compiled; mavCreateServiceInstance exported as is"
