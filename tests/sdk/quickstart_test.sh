#!/usr/bin/env bash
# The README's quick start as it stands: the lines of its marked block, run one after the other
# in a folder of its own whose build/bin is this build's, so that the README cannot drift from
# what works. The first line, `make build`, is what ran before this test; it is checked, not run.
# Also: a plain build fetches no npm package (`make -n build`), while the tests still do.
# Usage: quickstart_test.sh BUILD_DIR
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$1
fail() { echo "$*" >&2; exit 1; }

block=$(awk '/^<!-- quick start:/ { marked = 1; next }
             marked && /^```sh$/ { inside = 1; next }
             inside && /^```$/ { exit }
             inside { print }' "$root/README.md")
[ -n "$block" ] || fail "README.md has no marked quick start block"
[ "$(printf '%s\n' "$block" | head -n 1)" = "make build" ] ||
    fail "the quick start does not begin with make build"
[ "$(printf '%s\n' "$block" | wc -l)" -eq 5 ] || fail "the quick start is not five commands"

work=$(mktemp -d "${TMPDIR:-/tmp}/tavi-quickstart.XXXXXX")
pidfile=$work/build/try/tavi-cloud/pid
cleanup() {
    [ ! -f "$pidfile" ] || kill "$(cat "$pidfile")" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/build"
ln -s "$build/bin" "$work/build/bin"
ln -s "$root/samples" "$work/samples"

echo "== the quick start, in $work"
printf '%s\n' "$block" | tail -n +2 >"$work/quickstart.sh"
(cd "$work" && env -u XDG_CONFIG_HOME bash -euxo pipefail quickstart.sh)

sed -n 2p "$work/build/try/letter.zh.txt" | grep -qx 'dEAR COLLEAGUES,' ||
    fail "no translation in build/try/letter.zh.txt"
grep -qx 'FIRST LINE 17' "$work/build/try/picture.txt" ||
    fail "no recognised text in build/try/picture.txt"
# The last command stops the emulator: its pid file goes at the end of a clean stop.
for _ in $(seq 1 300); do
    [ -f "$pidfile" ] || break
    sleep 0.1
done
[ ! -f "$pidfile" ] || fail "tavi-cloud did not stop"

echo "== make -n build runs no npm; make -n test does"
plain=$(make -n -C "$root" build)
! printf '%s\n' "$plain" | grep -q npm || fail "make -n build runs npm: $plain"
tests=$(make -n -C "$root" test)
printf '%s\n' "$tests" | grep -q 'npm ci' || fail "make -n test runs no npm ci"
echo "== quick start ok"
