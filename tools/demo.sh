#!/usr/bin/env bash
# make demo: the plug-in's main job on this machine, end to end. Starts tools/tavi-cloud over
# HTTPS with a throw-away configuration (its own random key pairs, its own certificate trusted
# through "caCertificates"), then drives the plug-in with tavi: translates samples/letter.txt
# and recognises samples/picture.png. Results stay in BUILD/demo/.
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
command -v openssl >/dev/null || { echo "demo: openssl is missing; run 'make deps'" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tavi-demo.XXXXXX")
cloud_pid=
cleanup() {
    if [ -n "$cloud_pid" ] && kill -0 "$cloud_pid" 2>/dev/null; then
        kill "$cloud_pid" 2>/dev/null || true
        wait "$cloud_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Fresh key pairs for this run only; the emulator takes upper-case hex.
hex() { openssl rand -hex "$1" | tr 'a-f' 'A-F'; }
access=$(hex 8) secret=$(hex 16) test_access=$(hex 8) test_secret=$(hex 16)
umask 077
cat >"$work/tavi-cloud.json" <<JSON
{
  "production": { "accessKeyId": "$access", "secretKey": "$secret" },
  "test": { "accessKeyId": "$test_access", "secretKey": "$test_secret" },
  "steps": 3,
  "sleepTime": 1
}
JSON

echo "== starting tavi-cloud (HTTPS on loopback)"
OMP_THREAD_LIMIT=1 "$bin/tavi-cloud" --config "$work/tavi-cloud.json" \
    >"$work/cloud.out" 2>"$work/cloud.log" &
cloud_pid=$!
ready=
for _ in $(seq 1 300); do
    ready=$(grep -m1 '^TAVI-CLOUD READY ' "$work/cloud.out" 2>/dev/null || true)
    [ -n "$ready" ] && break
    if ! kill -0 "$cloud_pid" 2>/dev/null; then
        break
    fi
    sleep 0.1
done
if [ -z "$ready" ]; then
    echo "demo: tavi-cloud did not start:" >&2
    cat "$work/cloud.log" >&2
    exit 1
fi
field() { printf '%s\n' "$ready" | grep -o "\"$1\" *: *\"[^\"]*\"" | head -1 | sed 's/.*: *"\(.*\)"/\1/'; }
translate_url=$(field translate)
picture_url=$(field picture)
ca=$(field caCertificate)
echo "   translation service $translate_url, picture service $picture_url"

# The plug-in's settings, in a private configuration folder.
export XDG_CONFIG_HOME=$work/config
mkdir -p "$XDG_CONFIG_HOME/mavlite"
cat >"$XDG_CONFIG_HOME/mavlite/plugins.ini" <<INI
[taviservice]
isTransTest=false
baseUrl=$translate_url
pictureBaseUrl=$picture_url
accessKeyId=$access
secretKey=$secret
testAccessKeyId=$test_access
testSecretKey=$test_secret
INI
cat >"$XDG_CONFIG_HOME/mavlite/common.ini" <<INI
[nivra]
caCertificates=$ca
INI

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
