#!/usr/bin/env bash
# make bench: every goal measured on this machine against a throw-away tavi-cloud over HTTPS.
# Every figure is the median of BENCH_RUNS (default 5, at least 5 for a verdict) runs, with
# its range; where two things are compared they run in turn (A B A B ...) and the ratio is
# taken run by run. Each run checks in the emulator's journal that it did what it names (the
# uploads happened, with the bytes announced). The goals are reported, never enforced: a goal
# not met prints NOT MET and the script still exits 0.
#   1. MD5 of a 64 MB document against OpenSSL's (bench_request);
#   2. CPU per job, 1 KiB documents, service reused and a new service per job (bench_host cpu);
#   3. 50 jobs at once against one job, poll wait 0 and 1 s (bench_concurrency);
#   4. upload throughput against curl -T to the same storage, timed on the wire by the
#      emulator, and tavi's peak memory (tavi translate, curl);
#   5. the host's event loop during a 512 MiB job (bench_host loop);
#   6. the soak: memory over 1,300 jobs in one process (tavi_soak, when built);
#   7. one service cancelling 10,000 jobs while polling, then one more (bench_cancel_soak).
# Results: build/bench/results.md, and the same table on standard output.
# Usage: bash bench/run.sh [BUILD_DIR]; BENCH_SIZES_MB="1 64" limits the documents.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
bin=$build/bin
sizes=${BENCH_SIZES_MB:-1 64 512}
runs=${BENCH_RUNS:-5}
loop_mb=${BENCH_LOOP_MB:-512}
soak_jobs=${BENCH_SOAK_JOBS:-10000}
out_dir=$build/bench
results=$out_dir/results.md

for program in tavi tavi-cloud libtaviplugin.so bench_request bench_links bench_concurrency bench_host bench_cancel_soak; do
    [ -e "$bin/$program" ] || { echo "bench: $bin/$program is missing (make bench builds it)" >&2; exit 1; }
done
for tool in curl openssl /usr/bin/time awk sort; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing; install it (Debian: make deps; /usr/bin/time is package 'time')" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tavi-bench.XXXXXX")
. "$root/tools/localcloud.sh"
cleanup() { stop_cloud; rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$out_dir"

fail() { echo "bench: $*" >&2; exit 1; }
# "median min max" of the numbers given.
stats() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.3f %.3f %.3f", m, v[1], v[NR] }'; }
fmt() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }
# A key=value field of a line of output.
value() { printf '%s\n' "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }
# Journal entries of the running emulator for an endpoint, and a member of each.
entries() { grep "\"endpoint\":\"$1\"" "$journal" || true; }
member() { grep -o "\"$1\":[^,}]*" | sed 's/^[^:]*://; s/"//g'; }
peak_kb() { awk -F': ' '/Maximum resident set size/ { print $2 }' "$1"; }

rows=()
verdicts=()
# row GOAL FIGURE UNIT "median min max" CMP TARGET [NOTE]: one line of the table; CMP is le or ge.
row() {
    local goal=$1 figure=$2 unit=$3 median min max cmp=$5 target=$6 note=${7:-} verdict
    read -r median min max <<<"$4"
    if [ "$runs" -lt 5 ]; then
        verdict="no verdict (fewer than 5 runs)"
    elif awk "BEGIN { exit !($median $( [ "$cmp" = le ] && echo '<=' || echo '>=') $target) }"; then
        verdict=MET
    else
        verdict="NOT MET"
    fi
    local sign; sign=$([ "$cmp" = le ] && echo '≤' || echo '≥')
    rows+=("| $goal | $figure | $(fmt "$median") $unit | $(fmt "$min")–$(fmt "$max") | $sign $target | $verdict | $note |")
    verdicts+=("$verdict: $goal — $figure $(fmt "$median") $unit (range $(fmt "$min")–$(fmt "$max"), goal $sign $target)")
    echo "  -> $verdict: $figure $(fmt "$median") $unit (range $(fmt "$min")–$(fmt "$max"), goal $sign $target)"
}

echo "=== 1. MD5 of a 64 MB document against OpenSSL's ($runs runs)"
md5_ratios=()
for r in $(seq 1 "$runs"); do
    report=$("$bin/bench_request" --benchmark_filter='^BM_Md5(OpenSsl|Sliced)64MB$' \
        --benchmark_min_time=0.2 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g')
    openssl_ms=$(printf '%s\n' "$report" | awk '$1 == "BM_Md5OpenSsl64MB" { print $2 }')
    qt_ms=$(printf '%s\n' "$report" | awk '$1 == "BM_Md5Sliced64MB" { print $2 }')
    [ -n "$openssl_ms" ] && [ -n "$qt_ms" ] || fail "bench_request printed no MD5 figures"
    md5_ratios+=("$(fmt "$openssl_ms / $qt_ms" 4)")
    echo "  run $r: plug-in (a slice per pass) $qt_ms ms, OpenSSL $openssl_ms ms"
done
row "MD5 speed" "plug-in / OpenSSL throughput" "×" "$(stats "${md5_ratios[@]}")" ge 0.9 \
    "the job's sliced MD5, 64 MB"

echo
echo "=== 2. CPU per job, 1 KiB documents over HTTPS ($runs runs of each, in turn)"
cpu_jobs=${BENCH_CPU_JOBS:-200}
start_cloud
reused=() fresh=()
for r in $(seq 1 "$runs"); do
    for mode in reused fresh; do
        before=$(entries put | grep -c '"status":200' || true)
        line=$("$bin/bench_host" cpu --jobs "$cpu_jobs" $([ $mode = fresh ] && echo --new-service)) \
            || fail "bench_host cpu failed"
        after=$(entries put | grep -c '"status":200' || true)
        [ $((after - before)) -eq $((cpu_jobs + 1)) ] \
            || fail "the journal shows $((after - before)) uploads for $((cpu_jobs + 1)) jobs"
        cpu=$(value "$line" cpu_ms_per_job)
        if [ $mode = reused ]; then reused+=("$cpu"); else fresh+=("$cpu"); fi
        echo "  run $r, $mode service: $line"
    done
done
stop_cloud
row "CPU per job, service reused" "process CPU time per job" "ms" "$(stats "${reused[@]}")" le 2 \
    "$cpu_jobs jobs a run"
row "CPU per job, new service per job" "process CPU time per job" "ms" "$(stats "${fresh[@]}")" le 3 \
    "$cpu_jobs jobs a run"

echo
echo "=== 3. 50 jobs at once against one job ($runs runs for each poll wait)"
for wait in 0 1; do
    ratios=() busy=()
    for r in $(seq 1 "$runs"); do
        start_cloud --sleep-time "$wait"
        line=$("$bin/bench_concurrency" --jobs 50) || fail "bench_concurrency failed"
        busy+=("$(fmt "100 * $(value "$line" many_cpu_ms) / $(value "$line" many_ms)" 1)")
        # The warm-up job, the single job and the 50: 52 uploads of 52 different documents.
        puts=$(entries put | grep -c '"status":200' || true)
        distinct=$(entries put | grep '"status":200' | member bodySha256 | sort -u | wc -l)
        [ "$puts" -eq 52 ] && [ "$distinct" -eq 52 ] \
            || fail "the journal shows $puts uploads of $distinct documents, not 52 of 52"
        ratios+=("$(value "$line" ratio)")
        echo "  run $r, poll wait $wait s: $line; journal: $puts uploads, $distinct documents"
    done
    stop_cloud
    # How much of the 50 jobs' wall time the process spent on the CPU: near 100 %, the run is
    # bound by the one thread all services share, not by waiting for the cloud.
    read -r busy_median _ <<<"$(stats "${busy[@]}")"
    busy_note="process CPU time $(fmt "$busy_median" 0) % of the run's wall time"
    if [ "$wait" = 0 ]; then
        row "50 jobs at once, poll wait 0" "time of 50 / time of one" "×" "$(stats "${ratios[@]}")" le 10 \
            "$busy_note"
    else
        row "50 jobs at once, poll wait 1 s" "time of 50 / time of one" "×" "$(stats "${ratios[@]}")" le 1.3 \
            "$busy_note"
    fi
done

echo
echo "=== 4. upload against curl -T to the same storage, timed on the wire; peak memory"
for mb in $sizes; do
    doc=$work/doc-$mb.bin
    bytes=$((mb * 1024 * 1024))
    head -c "$bytes" /dev/urandom >"$doc"
    ratios=() peaks=() goal_kb=0
    for r in $(seq 1 "$runs"); do
        # tavi: the whole job; the PUT's own time comes from the storage's journal entry.
        start_cloud
        /usr/bin/time -v -o "$work/tavi.time" "$bin/tavi" translate "$doc" --text \
            -o "$work/tavi-result.bin" >"$work/tavi.out" 2>"$work/tavi.err" \
            || { tail -20 "$work/tavi.err" >&2; fail "tavi failed"; }
        put=$(entries put | grep '"status":200')
        [ "$(printf '%s\n' "$put" | grep -c .)" -eq 1 ] && [ "$(printf '%s\n' "$put" | member bodySize)" -eq "$bytes" ] \
            || fail "the journal shows no upload of $bytes bytes by tavi"
        tavi_us=$(printf '%s\n' "$put" | member bodyMicros)
        result_bytes=$(stat -c %s "$work/tavi-result.bin")
        peaks+=("$(peak_kb "$work/tavi.time")")
        goal_kb=$(( (bytes + result_bytes) / 1024 + 60 * 1024 ))
        rm -f "$work/tavi-result.bin"

        # curl: the same bytes through a link of its own, on a fresh connection of its own.
        start_cloud
        "$bin/bench_links" upload "$doc" >"$work/link.txt" || fail "bench_links failed"
        url=$(sed -n 's/^url=//p' "$work/link.txt")
        headers=(-H 'Expect:')
        while IFS= read -r line; do headers+=(-H "$line"); done < <(sed -n 's/^header=//p' "$work/link.txt")
        curl -sS --fail --cacert "$ca" -X PUT "${headers[@]}" -T "$doc" -o /dev/null "$url" \
            || fail "curl failed"
        put=$(entries put | grep '"status":200')
        [ "$(printf '%s\n' "$put" | member bodySize)" -eq "$bytes" ] \
            || fail "the journal shows no upload of $bytes bytes by curl"
        curl_us=$(printf '%s\n' "$put" | member bodyMicros)
        stop_cloud
        ratios+=("$(fmt "$curl_us / $tavi_us" 4)")
        echo "  $mb MB run $r: PUT on the wire tavi $(fmt "$tavi_us / 1000" 1) ms, curl $(fmt "$curl_us / 1000" 1) ms; tavi peak $(( ${peaks[-1]} / 1024 )) MB"
    done
    row "upload $mb MB" "tavi / curl -T throughput" "×" "$(stats "${ratios[@]}")" ge 0.9 \
        "PUT body on the wire, at the storage"
    row "peak memory, $mb MB document" "tavi peak RSS" "MB" \
        "$(stats $(for p in "${peaks[@]}"; do fmt "$p / 1024" 1; echo; done))" le "$((goal_kb / 1024))" \
        "document + result + 60 MB"
    rm -f "$doc"
done

echo
echo "=== 5. the host's event loop during a $loop_mb MiB job ($runs runs)"
start_cloud
worst=() p99=()
for r in $(seq 1 "$runs"); do
    report=$("$bin/bench_host" loop --bytes $((loop_mb * 1024 * 1024))) || fail "bench_host loop failed"
    line=$(printf '%s\n' "$report" | grep '^loop_worst_ms=')
    worst+=("$(value "$line" loop_worst_ms)")
    p99+=("$(value "$line" loop_p99_ms)")
    printf '%s\n' "$report" | sed "s/^/  run $r: /"
done
puts=$(entries put | grep '"status":200' | member bodySize | grep -c "^$((loop_mb * 1024 * 1024))$" || true)
[ "$puts" -eq "$runs" ] || fail "the journal shows $puts uploads of $loop_mb MiB for $runs jobs"
stop_cloud
row "event loop, $loop_mb MiB job" "worst lateness of a 10 ms timer" "ms" "$(stats "${worst[@]}")" le 20 \
    "start() to 300 ms after the terminal call"
row "event loop, $loop_mb MiB job" "99th percentile lateness" "ms" "$(stats "${p99[@]}")" le 20

if [ -x "$bin/tavi_soak" ]; then
    echo
    echo "=== 6. soak: 1,000 translations and 300 recognitions in one process ($runs runs)"
    growth=()
    for r in $(seq 1 "$runs"); do
        report=$(TAVI_BIN_DIR=$bin TAVI_SOURCE_DIR=$root OMP_THREAD_LIMIT=1 "$bin/tavi_soak" \
            --translations 1000 --recognitions 300 --every 100 --max-growth-mb 1000000) \
            || fail "tavi_soak failed"
        kb=$(printf '%s\n' "$report" | sed -n 's/^RSS from the first sample to the last: \([-+0-9]*\) KB.*/\1/p')
        [ -n "$kb" ] || fail "tavi_soak printed no memory growth"
        growth+=("$(fmt "$kb / 1024" 3)")
        echo "  run $r: $(printf '%s\n' "$report" | grep '^journal:'); RSS growth $kb KB"
    done
    row "soak memory" "RSS growth, first to last sample" "MB" "$(stats "${growth[@]}")" le 8 \
        "1,300 jobs a run, the journal shows every one"
fi

echo
echo "=== 7. cancel soak: one service, $soak_jobs jobs each cancelled while polling, then one more ($runs runs)"
# A job's cost is the client process's CPU time from its start to its onCancelFinished; the
# figure is the last 100 jobs' median over the first 100's, and the job after the soak.
start_cloud --sleep-time 30
soak_ratios=() soak_first=() soak_after=()
for r in $(seq 1 "$runs"); do
    before=$(entries cancel | wc -l)
    read -r first last after < <("$bin/bench_cancel_soak" --jobs "$soak_jobs") \
        || fail "bench_cancel_soak failed"
    sent=$(( $(entries cancel | wc -l) - before ))
    [ "$sent" -eq $((soak_jobs + 1)) ] || fail "the journal shows $sent cancels for $((soak_jobs + 1)) jobs"
    soak_ratios+=("$(fmt "$last / $first" 4)") soak_first+=("$first") soak_after+=("$after")
    echo "  run $r: first 100 $first ms, last 100 $last ms, the job after $after ms"
done
stop_cloud
row "cancel soak, $soak_jobs jobs" "CPU per job, last 100 / first 100" "×" "$(stats "${soak_ratios[@]}")" le 1.2
row "cancel soak, $soak_jobs jobs" "CPU of the job after the soak" "ms" "$(stats "${soak_after[@]}")" le \
    "$(stats "${soak_first[@]}" | awk '{ printf "%.3f", $1 * 1.2 }')" "goal: the first 100's median + 20 %"

{
    echo "# Benchmark results"
    echo
    echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg);"
    echo "every figure the median of $runs runs, with its range (min–max)."
    echo
    echo "| goal | figure | median | range | goal | verdict | notes |"
    echo "|---|---|---|---|---|---|---|"
    printf '%s\n' "${rows[@]}"
} >"$results"

echo
echo "=== summary (also in $results)"
printf '  %s\n' "${verdicts[@]}"
