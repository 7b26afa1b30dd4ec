#!/usr/bin/env bash
# Runs every fuzz target for SECONDS on a copy of its seed corpus; fails on the first finding.
# Usage: tests/fuzz/run.sh BUILD_DIR [SECONDS]   (make fuzz-smoke runs it for 30 s each)
# FUZZ_SEED fixes libFuzzer's random seed, so that a CI run repeats the runs it was checked
# with; left unset (as for long runs), every run explores anew.
set -euo pipefail
build=${1:?build folder}
seconds=${2:-30}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The targets read settings; give them a configuration folder of their own.
export XDG_CONFIG_HOME=$work/config
# A leak is a finding like any other: the corpus holds texts that Qt's JSON parser would leak
# on. What lives until exit in libraries we do not own is let be, as in the sanitizer build.
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1
export LSAN_OPTIONS=suppressions=$here/../lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
for target in "$here"/corpus/*/; do
  name=$(basename "$target")
  corpus=$work/corpus-$name
  cp -r "$target" "$corpus"
  echo "== $name: ${seconds}s"
  # Findings go to the work folder, never the checkout.
  "$build/bin/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    ${FUZZ_SEED:+-seed="$FUZZ_SEED"} \
    -artifact_prefix="$work/$name-" -print_final_stats=1 "$corpus" 2>"$work/$name.log" || {
    tail -60 "$work/$name.log"
    mkdir -p "$build/fuzz-findings"
    cp "$work/$name"-* "$build/fuzz-findings/" 2>/dev/null || true
    echo "$name: finding kept in $build/fuzz-findings/"
    exit 1
  }
  grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$work/$name.log" | tail -2
done
echo "fuzz-smoke: every target ran clean"
