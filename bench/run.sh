#!/usr/bin/env bash
# make bench: every figure beside the baseline measured in the same run.
#   1. micro benchmarks of the request layer (bench_request, Google Benchmark);
#   2. end to end: tavi translating 1, 64 and 512 MB documents against tavi-cloud, beside
#      curl moving the same bytes to the same kind of emulator (upload, then the result back);
#   3. 50 translation services running at once in one process against one job alone.
# The goals are reported, never enforced: a slow machine prints NOT MET and still exits 0.
# Usage: bash bench/run.sh [BUILD_DIR] ; BENCH_SIZES_MB="1 64" limits the documents.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
bin=$build/bin
sizes=${BENCH_SIZES_MB:-1 64 512}

for program in tavi tavi-cloud libtaviplugin.so bench_request bench_links bench_concurrency; do
    [ -e "$bin/$program" ] || { echo "bench: $bin/$program is missing (make bench builds it)" >&2; exit 1; }
done
for tool in curl openssl /usr/bin/time awk; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing; install it (Debian: make deps; /usr/bin/time is package 'time')" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tavi-bench.XXXXXX")
. "$root/tools/localcloud.sh"
cleanup() { stop_cloud; rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 130' INT TERM

now_ns() { date +%s%N; }
calc() { awk "BEGIN { printf \"%.2f\", $1 }"; }
peak_kb() { awk -F': ' '/Maximum resident set size/ { print $2 }' "$1"; }

echo "=== 1. micro benchmarks (request layer)"
"$bin/bench_request" --benchmark_color=false --benchmark_min_time=0.3

echo
echo "=== 2. end to end: tavi translate against tavi-cloud, beside curl"
summary=()
for mb in $sizes; do
    doc=$work/doc-$mb.bin
    bytes=$((mb * 1024 * 1024))
    head -c "$bytes" /dev/urandom >"$doc"

    # curl: the same bytes up to the storage through a link of its own, the result back.
    start_cloud
    "$bin/bench_links" upload "$doc" >"$work/link.txt"
    url=$(sed -n 's/^url=//p' "$work/link.txt")
    file_id=$(sed -n 's/^fileId=//p' "$work/link.txt")
    headers=(-H 'Expect:')
    while IFS= read -r line; do headers+=(-H "$line"); done < <(sed -n 's/^header=//p' "$work/link.txt")
    put=$(/usr/bin/time -v -o "$work/curl-put.time" curl -sS --fail --cacert "$ca" -X PUT \
        "${headers[@]}" -T "$doc" -o /dev/null -w '%{time_total} %{size_upload}' "$url")
    curl_put_s=${put% *}
    result_url=$(sed -n 's/^url=//p' < <("$bin/bench_links" result "$file_id"))
    get=$(/usr/bin/time -v -o "$work/curl-get.time" curl -sS --fail --cacert "$ca" \
        -o "$work/curl-result.bin" -w '%{time_total} %{size_download}' "$result_url")
    curl_get_s=${get% *}
    curl_wall_s=$(calc "$curl_put_s + $curl_get_s")
    curl_peak_kb=$(peak_kb "$work/curl-put.time")

    # tavi: the whole job (token, link, upload, commit, polls, download, result written).
    start_cloud
    t0=$(now_ns)
    /usr/bin/time -v -o "$work/tavi.time" "$bin/tavi" --verbose translate "$doc" --text \
        -o "$work/tavi-result.bin" >"$work/tavi.out" 2>"$work/tavi.err" \
        || { echo "bench: tavi failed:" >&2; tail -20 "$work/tavi.err" >&2; exit 1; }
    t1=$(now_ns)
    tavi_wall_s=$(calc "($t1 - $t0) / 1e9")
    tavi_peak_kb=$(peak_kb "$work/tavi.time")
    # The upload's own exchange line: "[upload] PUT URL -> 200, sent N B, received M B, T ms".
    put_line=$(grep -m1 '^\[upload\] PUT ' "$work/tavi.err" || true)
    tavi_put_ms=$(printf '%s\n' "$put_line" | sed -n 's/.*, \([0-9]*\) ms.*/\1/p')
    result_bytes=$(stat -c %s "$work/tavi-result.bin")
    stop_cloud

    curl_mbps=$(calc "$mb / $curl_put_s")
    if [ -n "$tavi_put_ms" ] && [ "$tavi_put_ms" -gt 0 ]; then
        tavi_mbps=$(calc "$mb / ($tavi_put_ms / 1000)")
        upload_ratio=$(calc "$tavi_mbps / $curl_mbps")
    else
        tavi_mbps=n/a upload_ratio=n/a
    fi
    goal_kb=$(( (bytes + result_bytes) / 1024 + 60 * 1024 ))
    upload_verdict=$(awk "BEGIN { print (\"$upload_ratio\" != \"n/a\" && $upload_ratio + 0 >= 0.9) ? \"MET\" : \"NOT MET\" }")
    memory_verdict=$([ "$tavi_peak_kb" -le "$goal_kb" ] && echo MET || echo "NOT MET")

    printf '%s MB document:\n' "$mb"
    printf '  wall time      tavi %8.2f s   curl put+get %8.2f s   ratio %s\n' \
        "$tavi_wall_s" "$curl_wall_s" "$(calc "$tavi_wall_s / $curl_wall_s")"
    printf '  upload         tavi %8s MB/s curl %8s MB/s      ratio %s (goal >= 0.90: %s)\n' \
        "$tavi_mbps" "$curl_mbps" "$upload_ratio" "$upload_verdict"
    printf '  peak memory    tavi %8d KB   curl %8d KB   goal <= %d KB (document + result + 60 MB): %s\n' \
        "$tavi_peak_kb" "$curl_peak_kb" "$goal_kb" "$memory_verdict"
    summary+=("$mb MB: upload ratio $upload_ratio ($upload_verdict), peak $((tavi_peak_kb / 1024)) MB of $((goal_kb / 1024)) MB ($memory_verdict)")
    rm -f "$doc" "$work/curl-result.bin" "$work/tavi-result.bin"
done

echo
echo "=== 3. concurrency: 50 translation services at once against one job"
# sleep_time 0: the jobs never wait on the cloud, so the figure is the client's CPU per job.
# sleep_time 1: they wait between polls, as jobs on a real cloud do; the goal speaks of this.
start_cloud --sleep-time 0
concurrency0="sleep_time 0: $("$bin/bench_concurrency" --jobs 50)"
start_cloud --sleep-time 1
concurrency1="sleep_time 1: $("$bin/bench_concurrency" --jobs 50)"
stop_cloud
echo "$concurrency0"
echo "$concurrency1"

echo
echo "=== summary"
for line in "${summary[@]}"; do echo "  $line"; done
echo "  $concurrency0"
echo "  $concurrency1"
