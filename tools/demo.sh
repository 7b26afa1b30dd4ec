#!/usr/bin/env bash
# make demo: the plug-in's main job on this machine, end to end. Starts tools/tavi-cloud over
# HTTPS with the settings it writes for itself (--write-settings: new random key pairs, its own
# certificate trusted through "caCertificates"), then drives the plug-in with tavi: translates
# samples/letter.txt and recognises samples/picture.png. Results stay in BUILD/demo/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
bin=$build/bin
out=$build/demo

for program in tavi tavi-cloud libtaviplugin.so; do
    if [ ! -e "$bin/$program" ]; then
        echo "demo: $bin/$program is missing; run 'make demo' (it builds first)" >&2
        exit 1
    fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tavi-demo.XXXXXX")
. "$root/tools/localcloud.sh"
cleanup() { stop_cloud; rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== starting tavi-cloud (HTTPS on loopback)"
start_cloud --sleep-time 1
echo "   translation service $translate_url, picture service $picture_url"

mkdir -p "$out"
rm -f "$out/letter.trans.txt" "$out/picture.txt"

echo
echo "== translating samples/letter.txt (English to Chinese)"
"$bin/tavi" translate "$root/samples/letter.txt" -o "$out/letter.trans.txt" --text --direction ec
echo "-- first lines of the translation ($out/letter.trans.txt):"
head -n 5 "$out/letter.trans.txt"

echo
echo "== recognising samples/picture.png"
"$bin/tavi" ocr "$root/samples/picture.png=$out/picture.txt"
echo "-- recognised text ($out/picture.txt):"
cat "$out/picture.txt"
echo

echo
echo "== done: results in $out"
