#!/usr/bin/env bash
# make bench: every goal measured on this machine, against a throw-away tavi-cloud over HTTPS
# and, where the peer must not be the bound, against bench_sink (a plain server that discards
# uploads and serves bodies from memory, faster than any client). Every figure is the median of
# BENCH_RUNS (default 5, at least 5 for a verdict) runs, with its range; where two things are
# compared they run in turn (A B A B ...) and the ratio is taken run by run. Each run checks in
# the emulator's journal (and the sink's) that it did what it names: the requests happened, the
# bytes moved. The goals are reported, never enforced: a goal not met prints NOT MET and the
# script still exits 0.
#   1. MD5 of a 64 MB document against OpenSSL's (bench_request);
#   2. CPU per job against bench_bare, the same job written directly on libcurl: 1 KiB and
#      256 KiB documents, service reused and a new service per job (bench_host cpu); for
#      information also against bench_bare with an easy handle per request, the floor for a
#      client that may not reuse handles on this libcurl;
#   3. 50 jobs at once against one job, on one host thread and over 4, against the single-thread
#      bound (bench_concurrency);
#   4. upload and download throughput against curl -T and curl -o, both to bench_sink, and that
#      the sink is at least twice as fast as the faster of the two;
#   5. tavi's peak memory over a whole job against the emulator;
#   6. the host's event loop: a 512 MiB and a 1.5 GiB result from a server that writes the whole
#      body at once, a 512 MiB document and a 200 MiB picture, all random bytes (bench_host loop);
#   7. the soak: memory over 1,300 jobs in one process (tavi_soak, when built);
#   8. one service cancelling 10,000 jobs while polling, then one more (bench_cancel_soak);
#   9. for information, section 2's jobs counted in instructions under callgrind, which every
#      run gives alike.
# The clients are pinned to cores of their own (the last ones), the emulator and the sink to the
# others; the load of the machine is recorded at every section. The CPU and event-loop figures
# take one core; the throughput figures of section 4 give every client the same two, as a
# machine does: nivra maps a large result's memory on a second thread while the body arrives.
# Results: build/bench/results.md, and the same table on standard output.
# Usage: bash bench/run.sh [BUILD_DIR]; BENCH_SECTIONS="2 3" runs only those sections.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
bin=$build/bin
runs=${BENCH_RUNS:-5}
sections=${BENCH_SECTIONS:-1 2 3 4 5 6 7 8 9}
memory_sizes=${BENCH_SIZES_MB:-1 64 512}
throughput_sizes=${BENCH_THROUGHPUT_MB:-64 512}
cpu_jobs=${BENCH_CPU_JOBS:-200}
soak_jobs=${BENCH_SOAK_JOBS:-10000}
out_dir=$build/bench
results=$out_dir/results.md

for program in tavi tavi-cloud libtaviplugin.so bench_request bench_links bench_concurrency \
    bench_host bench_cancel_soak bench_bare bench_sink; do
    [ -e "$bin/$program" ] || { echo "bench: $bin/$program is missing (make bench builds it)" >&2; exit 1; }
done
for tool in curl openssl /usr/bin/time awk sort; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing; install it (Debian: make deps; /usr/bin/time is package 'time')" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tavi-bench.XXXXXX")
. "$root/tools/localcloud.sh"
sink_pid=
stop_sink() {
    if [ -n "$sink_pid" ]; then
        kill "$sink_pid" 2>/dev/null || true
        wait "$sink_pid" 2>/dev/null || true
    fi
    sink_pid=
}
cleanup() { stop_sink; stop_cloud; rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 130' INT TERM
mkdir -p "$out_dir"

fail() { echo "bench: $*" >&2; exit 1; }
# "median min max" of the numbers given.
stats() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.4f %.4f %.4f", m, v[1], v[NR] }'; }
median_of() { stats "$@" | cut -d' ' -f1; }
fmt() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }
# spread DECIMALS NUMBERS...: "median (min–max)", for the notes.
spread() { local d=$1 m lo hi; shift; read -r m lo hi <<<"$(stats "$@")"; echo "$(fmt "$m" "$d") ($(fmt "$lo" "$d")–$(fmt "$hi" "$d"))"; }
# A key=value field of a line of output.
value() { printf '%s\n' "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
loads=()
section() { echo; echo "=== $1 (load $(load))"; loads+=("$(load) at section $2"); }
wanted() { case " $sections " in *" $1 "*) return 0 ;; esac; return 1; }

# Cores: the clients get the last ones, the emulator and the sink the rest, so neither slows
# the other and a client's figure does not depend on where the scheduler put it.
cores=$(nproc)
if [ "$cores" -ge 6 ] && command -v taskset >/dev/null; then
    client_cpu=$((cores - 1))
    client_cpus2="$((cores - 2))-$((cores - 1))"
    client_cpus4="$((cores - 4))-$((cores - 1))"
    server_cpus="0-$((cores - 5))"
    pinning="clients pinned to core $client_cpu (throughput: cores $client_cpus2; 4 threads: cores $client_cpus4), tavi-cloud and bench_sink to cores $server_cpus"
    pin1() { taskset -c "$client_cpu" "$@"; }
    pin2() { taskset -c "$client_cpus2" "$@"; }
    pin4() { taskset -c "$client_cpus4" "$@"; }
    pin_server() { taskset -a -p -c "$server_cpus" "$1" >/dev/null; }
else
    pinning="not pinned (fewer than 6 cores, or no taskset)"
    pin1() { "$@"; }
    pin2() { "$@"; }
    pin4() { "$@"; }
    pin_server() { :; }
fi

# The emulator, pinned; the nivra cap on replies raised for the 1.5 GiB result.
cloud() {
    start_cloud "$@"
    pin_server "$cloud_pid"
    # Added to what tavi-cloud wrote, which keeps its mark, so the next start replaces it.
    sed -i '/^\[nivra\]/a maxReplyBytes=2000000000' "$XDG_CONFIG_HOME/mavlite/common.ini"
}
# Journal lines of the running emulator from line $1 on (1-based), and checks on them.
since() { tail -n +"$1" "$journal"; }
lines() { wc -l <"$journal"; }
entries() { grep "\"endpoint\":\"$1\"" || true; }
member() { grep -o "\"$1\":[^,}]*" | sed 's/^[^:]*://; s/"//g'; }
# "endpoint=count ..." of the entries on standard input, sorted by endpoint.
endpoint_counts() { member endpoint | sort | uniq -c | awk '{ printf "%s=%s ", $2, $1 }'; }

# The sink: port in sink_port, journal in $sink_journal.
sink_journal=$work/sink.log
start_sink() {
    stop_sink
    : >"$sink_journal"
    "$bin/bench_sink" --journal "$sink_journal" --max-bytes "$1" >"$work/sink.out" 2>>"$work/sink.err" &
    sink_pid=$!
    for _ in $(seq 1 600); do
        sink_port=$(sed -n 's/^port=//p' "$work/sink.out" 2>/dev/null)
        [ -n "$sink_port" ] && break
        kill -0 "$sink_pid" 2>/dev/null || break
        sleep 0.1
    done
    [ -n "$sink_port" ] || fail "bench_sink did not start: $(cat "$work/sink.err")"
    pin_server "$sink_pid"
}
sink_lines() { wc -l <"$sink_journal"; }
# curl's downloads go to a null device of the run's own, never to the machine's: made when root,
# its type checked; without it curl writes to a file in the run's folder, which slows curl down.
null=$work/null
if [ "$(id -u)" != 0 ] || ! mknod "$null" c 1 3 2>/dev/null || [ ! -c "$null" ]; then
    rm -f "$null"
    null=
fi
null_note=$([ -n "$null" ] && echo "curl writes to a null device of the run's own" \
    || echo "no null device of its own, not root: curl writes to a file, which flatters tavi")
# The sink's journal line for the request after line $1 with method $2: "bytes wall_us cpu_us".
sink_entry() {
    tail -n +"$(($1 + 1))" "$sink_journal" | grep "^method=$2 " | head -1 \
        | sed 's/.* bytes=\([0-9]*\) wall_us=\([0-9]*\) cpu_us=\([0-9]*\)$/\1 \2 \3/'
}

# Fault rules that send a job's upload to the sink and its result from it: the emulator still
# hands out the token and the upload link, and answers commit and query with canned replies
# whose job is done, its translation at /body/RESULT_BYTES of the sink.
#   fast_rules FILE OCCURRENCE UPLOAD(yes|no) RESULT_BYTES|text
json_string() { printf '%s' "$1" | sed 's/\\/\\\\/g; s/"/\\"/g'; }
fast_rules() {
    local file=$1 occurrence=$2 upload=$3 result=$4 commit query rules=()
    commit='{"code":0,"msg":"","data":{"job_id":"bench-fast"}}'
    if [ "$result" = text ]; then
        query='{"code":0,"msg":"","data":{"job_id":"bench-fast","progress":100,"err_code":0,"sleep_time":0,"files":[{"file_id":"bench-file","ext_info":{"data":"bench text"}}]}}'
    else
        query='{"code":0,"msg":"","data":{"job_id":"bench-fast","progress":100,"err_code":0,"sleep_time":0,"files":[{"file_id":"bench-file","ext_info":{"trans":{"url":"http://127.0.0.1:'$sink_port'/body/'$result'"},"transtype":"ec"}}]}}'
    fi
    if [ "$upload" = yes ]; then
        rules+=("{\"endpoint\":\"upload-link\",\"occurrence\":$occurrence,\"times\":0,\"uploadUrl\":\"http://127.0.0.1:$sink_port/objects/bench\"}")
        rules+=("{\"endpoint\":\"commit\",\"occurrence\":$occurrence,\"times\":0,\"status\":200,\"contentType\":\"application/json\",\"body\":\"$(json_string "$commit")\"}")
    fi
    rules+=("{\"endpoint\":\"query\",\"occurrence\":$occurrence,\"times\":0,\"status\":200,\"contentType\":\"application/json\",\"body\":\"$(json_string "$query")\"}")
    (IFS=,; echo "[${rules[*]}]") >"$file"
}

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
    echo "  -> $verdict: $goal: $figure $(fmt "$median") $unit (range $(fmt "$min")–$(fmt "$max"), goal $sign $target)${note:+; $note}"
}

# A figure that is no goal: a count that every run gives alike, shown beside the goals it helps
# to read.
info_row() {
    local goal=$1 figure=$2 unit=$3 value=$4 note=${5:-}
    rows+=("| $goal | $figure | $(fmt "$value") $unit | – | – | for information | $note |")
    echo "  -> for information: $goal: $figure $(fmt "$value") $unit${note:+; $note}"
}

# ratio_info GOAL FIGURE NOTE RATIOS...: a figure for information, the median of the run-by-run
# ratios, with their spread (and NOTE, when given) in its note.
ratio_info() {
    local goal=$1 figure=$2 note=$3 median
    shift 3
    read -r median _ <<<"$(stats "$@")"
    info_row "$goal" "$figure" "×" "$median" "median (range) $(spread 2 "$@")${note:+; $note}"
}

# cpu_client CLIENT BYTES: the command of one of the CPU sections' four clients in cmd, without
# its job count. bare: bench_bare, one token for all jobs; reused: the plug-in, one service;
# bare8 and fresh: the same with a token (a new service) at every job; bareh and bareh8: bench_bare
# with an easy handle of its own for every request, as a client on this libcurl must
# (docs/testing.md), without and with a token at every job.
cpu_client() {
    case $1 in
        bare) cmd=("$bin/bench_bare" --bytes "$2") ;;
        bareh) cmd=("$bin/bench_bare" --bytes "$2" --handle-per-transfer) ;;
        bare8) cmd=("$bin/bench_bare" --bytes "$2" --token-per-job) ;;
        bareh8) cmd=("$bin/bench_bare" --bytes "$2" --token-per-job --handle-per-transfer) ;;
        reused) cmd=("$bin/bench_host" cpu --bytes "$2") ;;
        fresh) cmd=("$bin/bench_host" cpu --bytes "$2" --new-service) ;;
    esac
}

if wanted 1; then
    section "1. MD5 of a 64 MB document against OpenSSL's ($runs runs)" 1
    md5_ratios=()
    for r in $(seq 1 "$runs"); do
        report=$(pin1 "$bin/bench_request" --benchmark_filter='^BM_Md5(OpenSsl|Sliced)64MB$' \
            --benchmark_min_time=0.2 2>/dev/null | sed 's/\x1b\[[0-9;]*m//g')
        # The benchmark's own line (name, time, unit); the comparison table after it names the
        # same benchmarks again.
        openssl_ms=$(printf '%s\n' "$report" | awk '$1 == "BM_Md5OpenSsl64MB" && $3 == "ms" { print $2; exit }')
        sliced_ms=$(printf '%s\n' "$report" | awk '$1 == "BM_Md5Sliced64MB" && $3 == "ms" { print $2; exit }')
        [ -n "$openssl_ms" ] && [ -n "$sliced_ms" ] || fail "bench_request printed no MD5 figures"
        md5_ratios+=("$(fmt "$openssl_ms / $sliced_ms" 4)")
        echo "  run $r: plug-in (a slice per pass) $sliced_ms ms, OpenSSL $openssl_ms ms"
    done
    row "MD5 speed" "plug-in / OpenSSL throughput" "×" "$(stats "${md5_ratios[@]}")" ge 0.9 \
        "the job's sliced MD5, 64 MB"
fi

if wanted 2; then
    section "2. CPU per job against the bare libcurl client, over HTTPS ($runs runs of each, in turn; $cpu_jobs jobs a run)" 2
    for bytes in 1024 262144; do
        label=$([ "$bytes" = 1024 ] && echo "1 KiB" || echo "256 KiB")
        bare=() bare8=() bareh=() bareh8=() reused=() fresh=() ratio_reused=() ratio_fresh=()
        ratio_handles=() ratio_to_handles=() ratio_handles8=() ratio_to_handles8=()
        for r in $(seq 1 "$runs"); do
            cloud
            # The settings tavi-cloud just wrote are read again at every request for two
            # seconds (a file that changed within them may change again unseen): the steady
            # state a host runs in comes after that.
            sleep 2.1
            declare -A cpu=() shape=()
            # Each plug-in run against a bare run that sent the same requests: a reused service
            # keeps its token, a new service per job asks for one at every job.
            for client in bare reused bareh bare8 fresh bareh8; do
                first=$(($(lines) + 1))
                cpu_client "$client" "$bytes"
                line=$(pin1 "${cmd[@]}" --jobs "$cpu_jobs") || fail "the $client client failed"
                new=$(since "$first")
                uploads=$(printf '%s\n' "$new" | entries put | grep '"status":200' | member bodySize | grep -c "^$bytes$" || true)
                refused=$(printf '%s\n' "$new" | grep -vc '"status":200' || true)
                [ "$uploads" -eq $((cpu_jobs + 1)) ] && [ "$refused" -eq 0 ] \
                    || fail "$client: the journal shows $uploads uploads of $bytes bytes for $((cpu_jobs + 1)) jobs, $refused requests not answered 200"
                shape[$client]=$(printf '%s\n' "$new" | endpoint_counts)
                cpu[$client]=$(value "$line" cpu_ms_per_job)
                echo "  $label run $r, $client: $line; journal: $(printf '%s\n' "$new" | endpoint_counts)"
            done
            stop_cloud
            [ "${shape[bare]}" = "${shape[reused]}" ] && [ "${shape[bare]}" = "${shape[bareh]}" ] \
                && [ "${shape[bare8]}" = "${shape[fresh]}" ] && [ "${shape[bare8]}" = "${shape[bareh8]}" ] \
                || fail "the bare client's requests (${shape[bare]} / ${shape[bareh]} / ${shape[bare8]} / ${shape[bareh8]}) differ from the plug-in's (${shape[reused]} / ${shape[fresh]})"
            bare+=("${cpu[bare]}") bare8+=("${cpu[bare8]}") bareh+=("${cpu[bareh]}") bareh8+=("${cpu[bareh8]}")
            reused+=("${cpu[reused]}") fresh+=("${cpu[fresh]}")
            ratio_reused+=("$(fmt "${cpu[reused]} / ${cpu[bare]}" 4)")
            ratio_fresh+=("$(fmt "${cpu[fresh]} / ${cpu[bare8]}" 4)")
            ratio_handles+=("$(fmt "${cpu[bareh]} / ${cpu[bare]}" 4)")
            ratio_to_handles+=("$(fmt "${cpu[reused]} / ${cpu[bareh]}" 4)")
            ratio_handles8+=("$(fmt "${cpu[bareh8]} / ${cpu[bare8]}" 4)")
            ratio_to_handles8+=("$(fmt "${cpu[fresh]} / ${cpu[bareh8]}" 4)")
            unset cpu shape
        done
        row "CPU per job, $label, service reused" "plug-in / bare libcurl" "×" \
            "$(stats "${ratio_reused[@]}")" le 1.3 \
            "plug-in $(spread 3 "${reused[@]}") ms, bare $(spread 3 "${bare[@]}") ms"
        row "CPU per job, $label, new service per job" "plug-in / bare libcurl" "×" \
            "$(stats "${ratio_fresh[@]}")" le 1.3 \
            "plug-in $(spread 3 "${fresh[@]}") ms, bare $(spread 3 "${bare8[@]}") ms (a token at every job, like the plug-in)"
        ratio_info "CPU per job, $label, a handle per transfer" "bare libcurl, a handle per transfer / one handle" \
            "bare with a handle per transfer $(spread 3 "${bareh[@]}") ms: what libcurl 7.88 costs a client that may not reuse a handle (docs/testing.md)" \
            "${ratio_handles[@]}"
        ratio_info "CPU per job, $label, service reused, against a handle per transfer" "plug-in / bare libcurl with a handle per transfer" \
            "" "${ratio_to_handles[@]}"
        ratio_info "CPU per job, $label, a token at every job, a handle per transfer" "bare libcurl, a handle per transfer / one handle" \
            "bare with a handle per transfer and a token at every job $(spread 3 "${bareh8[@]}") ms" \
            "${ratio_handles8[@]}"
        ratio_info "CPU per job, $label, new service per job, against a handle per transfer" "plug-in / bare libcurl with a handle per transfer" \
            "" "${ratio_to_handles8[@]}"
    done
fi

if wanted 3; then
    section "3. 50 jobs at once against one job alone ($runs runs of each, in turn)" 3
    for wait in 0 1; do
        declare -A ratio=() bound=() to_bound=() cpu_ratio=() one=() busy=() tbound=() to_tbound=()
        variants=$([ "$wait" = 0 ] && echo "1 4" || echo "1")
        for r in $(seq 1 "$runs"); do
            for threads in $variants; do
                cloud --sleep-time "$wait"
                pin=$([ "$threads" = 1 ] && echo pin1 || echo pin4)
                line=$($pin "$bin/bench_concurrency" --jobs 50 --threads "$threads" --alone-samples 5) \
                    || fail "bench_concurrency failed"
                # The warm-up job, the 5 samples of one job alone and the 50: 56 uploads of 56
                # different documents; over 4 threads each thread first runs its share once
                # untimed, 50 more.
                expected=$([ "$threads" = 1 ] && echo 56 || echo 106)
                puts=$(since 1 | entries put | grep -c '"status":200' || true)
                distinct=$(since 1 | entries put | grep '"status":200' | member bodySha256 | sort -u | wc -l)
                [ "$puts" -eq "$expected" ] && [ "$distinct" -eq "$expected" ] \
                    || fail "the journal shows $puts uploads of $distinct documents, not $expected of $expected"
                stop_cloud
                k=$threads
                ratio[$k]+="$(value "$line" ratio) " bound[$k]+="$(value "$line" bound) "
                to_bound[$k]+="$(value "$line" ratio_to_bound) " cpu_ratio[$k]+="$(value "$line" cpu_per_job_ratio) "
                one[$k]+="$(value "$line" one_ms) "
                tbound[$k]+="$(value "$line" threads_bound) " to_tbound[$k]+="$(value "$line" ratio_to_threads_bound) "
                busy[$k]+="$(fmt "100 * $(value "$line" many_cpu_ms) / $(value "$line" many_ms)" 1) "
                echo "  run $r, poll wait $wait s, $threads thread(s): $line; journal: $puts uploads, $distinct documents"
            done
        done
        # shellcheck disable=SC2086
        for threads in $variants; do
            note="time of 50 / one: $(spread 2 ${ratio[$threads]})×; single-thread bound $(spread 2 ${bound[$threads]})×, ratio to it $(spread 2 ${to_bound[$threads]}); one job alone $(spread 2 ${one[$threads]}) ms (median of 5 pinned samples); process CPU $(spread 0 ${busy[$threads]}) % of the wall time"
            if [ "$wait" = 1 ]; then
                row "50 jobs at once, poll wait 1 s" "time of 50 / time of one" "×" \
                    "$(stats ${ratio[$threads]})" le 1.3 "$note"
            elif [ "$threads" = 1 ]; then
                row "50 jobs at once, poll wait 0, one host thread" "CPU per job / CPU of one job alone" "×" \
                    "$(stats ${cpu_ratio[$threads]})" le 1.1 "$note"
            else
                row "50 jobs at once, poll wait 0, over 4 host threads" "time of 50 / time of one" "×" \
                    "$(stats ${ratio[$threads]})" le 5 \
                    "$note; the bound over $threads threads (50 × CPU of one job ÷ ($threads × its wall time)) $(spread 2 ${tbound[$threads]})×, ratio to it $(spread 2 ${to_tbound[$threads]}); CPU per job / one alone $(spread 2 ${cpu_ratio[$threads]})"
            fi
        done
        unset ratio bound to_bound cpu_ratio one busy tbound to_tbound
    done
fi

if wanted 4; then
    section "4. upload and download against curl, both to bench_sink ($runs runs of each, in turn)" 4
    max_mb=0
    for mb in $throughput_sizes; do [ "$mb" -gt "$max_mb" ] && max_mb=$mb; done
    start_sink $((max_mb * 1024 * 1024 + 64))
    for mb in $throughput_sizes; do
        doc=$work/doc-$mb.bin
        bytes=$((mb * 1024 * 1024))
        head -c "$bytes" /dev/urandom >"$doc"
        # The translation of a text document is one header line longer than the document.
        result=$((bytes + 16))
        fast_rules "$work/rules.json" 1 yes "$result"
        cloud --rules "$work/rules.json" --steps 1
        up=() down=() down_kept=() up_headroom=() down_headroom=()
        tavi_up_room=() curl_up_room=() tavi_down_room=() curl_down_room=()
        for r in $(seq 1 "$runs"); do
            # The plug-in: a whole job through tavi, its PUT and GET timed at the sink.
            mark=$(sink_lines) first=$(($(lines) + 1))
            pin2 "$bin/tavi" translate "$doc" --text -o "$work/tavi-result.bin" >"$work/tavi.out" 2>"$work/tavi.err" \
                || { tail -20 "$work/tavi.err" >&2; fail "tavi failed"; }
            [ "$(stat -c %s "$work/tavi-result.bin")" -eq "$result" ] || fail "tavi's result is not $result bytes"
            rm -f "$work/tavi-result.bin"
            read -r tavi_up tavi_up_us tavi_up_cpu <<<"$(sink_entry "$mark" PUT)"
            read -r tavi_down tavi_down_us tavi_down_cpu <<<"$(sink_entry "$mark" GET)"
            [ "${tavi_up:-0}" -eq "$bytes" ] && [ "${tavi_down:-0}" -eq "$result" ] \
                || fail "the sink shows no upload of $bytes and download of $result bytes by tavi"
            faults=$(since "$first" | grep -c '"fault"' || true)
            [ "$faults" -ge 3 ] || fail "the emulator shows $faults canned replies, not the 3 of a job sent to the sink"
            # curl: the same bytes each way, on a connection of its own.
            mark=$(sink_lines)
            pin2 curl -sS --fail -X PUT -H 'Expect:' -H 'Content-Type: application/octet-stream' \
                -T "$doc" -o "$work/put-reply" "http://127.0.0.1:$sink_port/objects/bench" || fail "curl -T failed"
            pin2 curl -sS --fail -o "${null:-$work/curl-body.bin}" "http://127.0.0.1:$sink_port/body/$result" \
                || fail "curl -o failed"
            rm -f "$work/curl-body.bin"
            read -r curl_up curl_up_us curl_up_cpu <<<"$(sink_entry "$mark" PUT)"
            read -r curl_down curl_down_us curl_down_cpu <<<"$(sink_entry "$mark" GET)"
            [ "${curl_up:-0}" -eq "$bytes" ] && [ "${curl_down:-0}" -eq "$result" ] \
                || fail "the sink shows no upload of $bytes and download of $result bytes by curl"
            # The bare libcurl client, keeping the body in memory as the plug-in must.
            mark=$(sink_lines)
            kept=$(pin2 "$bin/bench_bare" --download "http://127.0.0.1:$sink_port/body/$result") \
                || fail "bench_bare --download failed"
            read -r bare_down bare_down_us _ <<<"$(sink_entry "$mark" GET)"
            [ "${bare_down:-0}" -eq "$result" ] && [ "$(value "$kept" bytes)" = "$result" ] \
                || fail "the sink shows no download of $result bytes by bench_bare"
            up+=("$(fmt "$curl_up_us / $tavi_up_us" 4)")
            down+=("$(fmt "$curl_down_us / $tavi_down_us" 4)")
            down_kept+=("$(fmt "$bare_down_us / $tavi_down_us" 4)")
            # The sink's own rate (bytes per second of its own CPU time: what it could move if
            # it never waited) over the client's rate (bytes per second of wall time), the lower
            # of the two clients', each way.
            tavi_up_room+=("$(fmt "$tavi_up_us / $tavi_up_cpu" 3)") curl_up_room+=("$(fmt "$curl_up_us / $curl_up_cpu" 3)")
            tavi_down_room+=("$(fmt "$tavi_down_us / $tavi_down_cpu" 3)") curl_down_room+=("$(fmt "$curl_down_us / $curl_down_cpu" 3)")
            up_headroom+=("$(awk "BEGIN { a = $tavi_up_us / $tavi_up_cpu; b = $curl_up_us / $curl_up_cpu; printf \"%.3f\", a < b ? a : b }")")
            down_headroom+=("$(awk "BEGIN { a = $tavi_down_us / $tavi_down_cpu; b = $curl_down_us / $curl_down_cpu; printf \"%.3f\", a < b ? a : b }")")
            rate() { fmt "$1 / $2" 0; }
            echo "  $mb MiB run $r: upload tavi $(rate "$bytes" "$tavi_up_us") MB/s, curl $(rate "$bytes" "$curl_up_us") MB/s;" \
                "download tavi $(rate "$result" "$tavi_down_us") MB/s, curl $(rate "$result" "$curl_down_us") MB/s, bare into memory $(rate "$result" "$bare_down_us") MB/s;" \
                "sink's own rate $(rate "$bytes" "$tavi_up_cpu")/$(rate "$bytes" "$curl_up_cpu") MB/s up, $(rate "$result" "$tavi_down_cpu")/$(rate "$result" "$curl_down_cpu") MB/s down"
        done
        stop_cloud
        rm -f "$doc"
        row "upload $mb MiB, fast sink" "tavi / curl -T throughput" "×" "$(stats "${up[@]}")" ge 0.9 \
            "PUT body, head to last byte, timed at the sink"
        row "download $mb MiB, fast source" "tavi / curl -o null device throughput" "×" "$(stats "${down[@]}")" ge 0.9 \
            "GET body written at once, timed at the source to the last byte acknowledged; $null_note; every client on the same two cores; curl reuses one buffer, the plug-in hands the whole result over in memory, its pages mapped by a second thread as it arrives (docs/testing.md)"
        row "download $mb MiB, fast source, kept in memory" "tavi / bare libcurl into memory" "×" "$(stats "${down_kept[@]}")" ge 0.9 \
            "the same GET by bench_bare --download, into a buffer of the announced length: the floor for a result held in memory"
        row "the sink is not the bound, upload $mb MiB" "sink's own rate / the client's" "×" \
            "$(stats "${up_headroom[@]}")" ge 2 \
            "own rate: bytes per second of the sink's CPU time; against tavi $(spread 2 "${tavi_up_room[@]}")×, curl $(spread 2 "${curl_up_room[@]}")×"
        row "the source is not the bound, download $mb MiB" "source's own rate / the client's" "×" \
            "$(stats "${down_headroom[@]}")" ge 2 \
            "own rate: bytes per second of the source's CPU time, which on loopback carries the kernel's sending of the body; against tavi $(spread 2 "${tavi_down_room[@]}")×, curl $(spread 2 "${curl_down_room[@]}")×"
    done
    stop_sink
fi

if wanted 5; then
    section "5. tavi's peak memory over a whole job against the emulator ($runs runs)" 5
    for mb in $memory_sizes; do
        doc=$work/doc-$mb.bin
        bytes=$((mb * 1024 * 1024))
        head -c "$bytes" /dev/urandom >"$doc"
        peaks=() goal_kb=0
        for r in $(seq 1 "$runs"); do
            cloud
            /usr/bin/time -v -o "$work/tavi.time" "$bin/tavi" translate "$doc" --text \
                -o "$work/tavi-result.bin" >"$work/tavi.out" 2>"$work/tavi.err" \
                || { tail -20 "$work/tavi.err" >&2; fail "tavi failed"; }
            put=$(since 1 | entries put | grep '"status":200')
            [ "$(printf '%s\n' "$put" | grep -c .)" -eq 1 ] && [ "$(printf '%s\n' "$put" | member bodySize)" -eq "$bytes" ] \
                || fail "the journal shows no upload of $bytes bytes by tavi"
            result_bytes=$(stat -c %s "$work/tavi-result.bin")
            peaks+=("$(fmt "$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/tavi.time") / 1024" 1)")
            goal_kb=$(( (bytes + result_bytes) / 1024 + 60 * 1024 ))
            rm -f "$work/tavi-result.bin"
            stop_cloud
            echo "  $mb MiB run $r: tavi peak ${peaks[-1]} MB"
        done
        row "peak memory, $mb MiB document" "tavi peak RSS" "MB" "$(stats "${peaks[@]}")" le "$((goal_kb / 1024))" \
            "document + result + 60 MB"
        rm -f "$doc"
    done
fi

if wanted 6; then
    section "6. the host's event loop during a job against a fast peer ($runs runs of each case)" 6
    start_sink $((1536 * 1024 * 1024))
    head -c $((200 * 1024 * 1024)) /dev/urandom >"$work/picture.png"
    for case in result512 result1536 document512 picture200; do
        case $case in
            result512) what="512 MiB result, written at once"; args=(--bytes 1024); up=no; res=$((512 * 1048576)); occ=2 ;;
            result1536) what="1.5 GiB result, written at once"; args=(--bytes 1024); up=no; res=$((1536 * 1048576)); occ=2 ;;
            document512) what="512 MiB document, to a fast sink"; args=(--bytes $((512 * 1048576))); up=yes; res=1024; occ=2 ;;
            picture200) what="200 MiB picture, to a fast sink"; args=(--picture "$work/picture.png"); up=yes; res=text; occ=1 ;;
        esac
        fast_rules "$work/rules.json" "$occ" "$up" "$res"
        worst=() p99=() peaks=() goal_mb=0
        for r in $(seq 1 "$runs"); do
            cloud --rules "$work/rules.json" --steps 1
            mark=$(sink_lines)
            report=$(pin1 "$bin/bench_host" loop "${args[@]}") || fail "bench_host loop failed ($case)"
            line=$(printf '%s\n' "$report" | grep '^loop_worst_ms=')
            worst+=("$(value "$line" loop_worst_ms)") p99+=("$(value "$line" loop_p99_ms)")
            memory=$(printf '%s\n' "$report" | grep '^peak_rss_kb=')
            peaks+=("$(fmt "$(value "$memory" peak_rss_kb) / 1024" 1)")
            # What the run names must have crossed the wire: the document to the sink, or the
            # result from it.
            if [ "$up" = yes ]; then
                read -r moved _ <<<"$(sink_entry "$mark" PUT)"
                expected=$(value "$memory" document_bytes)
            else
                read -r moved _ <<<"$(sink_entry "$mark" GET)"
                expected=$res
            fi
            [ "${moved:-0}" -eq "$expected" ] || fail "$case: the sink shows ${moved:-no} bytes moved, not $expected"
            faults=$(since 1 | grep -c '"fault"' || true)
            [ "$faults" -ge 1 ] || fail "$case: the emulator applied no canned reply"
            [ "$res" = text ] || goal_mb=$(( ($(value "$memory" document_bytes) + res) / 1048576 + 60 ))
            stop_cloud
            printf '%s\n' "$report" | sed "s/^/  $case run $r: /"
        done
        row "event loop, $what" "worst lateness of a 10 ms timer" "ms" "$(stats "${worst[@]}")" le 20 \
            "start() to 300 ms after the terminal call; random bytes"
        row "event loop, $what" "99th percentile lateness" "ms" "$(stats "${p99[@]}")" le 20
        if [ "$case" = result1536 ]; then
            row "peak memory, 1.5 GiB result" "host peak RSS" "MB" "$(stats "${peaks[@]}")" le "$goal_mb" \
                "document + result + 60 MB, the largest case"
        fi
    done
    stop_sink
    rm -f "$work/picture.png"
fi

if wanted 7 && [ -x "$bin/tavi_soak" ]; then
    section "7. soak: 1,000 translations and 300 recognitions in one process ($runs runs)" 7
    growth=()
    for r in $(seq 1 "$runs"); do
        # Its emulator fixture writes settings of its own: a folder of its own for them.
        mkdir -p "$work/soak-config"
        report=$(XDG_CONFIG_HOME=$work/soak-config TAVI_BIN_DIR=$bin TAVI_SOURCE_DIR=$root OMP_THREAD_LIMIT=1 "$bin/tavi_soak" \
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

if wanted 8; then
    section "8. cancel soak: one service, $soak_jobs jobs each cancelled while polling, then one more ($runs runs)" 8
    # A job's cost is the client process's CPU time from its start to its onCancelFinished; the
    # figure is the last 100 jobs' median over the first 100's, and the job after the soak.
    cloud --sleep-time 30
    soak_ratios=() soak_first=() soak_after=()
    for r in $(seq 1 "$runs"); do
        before=$(since 1 | entries cancel | wc -l)
        read -r first last after < <(pin1 "$bin/bench_cancel_soak" --jobs "$soak_jobs") \
            || fail "bench_cancel_soak failed"
        sent=$(( $(since 1 | entries cancel | wc -l) - before ))
        [ "$sent" -eq $((soak_jobs + 1)) ] || fail "the journal shows $sent cancels for $((soak_jobs + 1)) jobs"
        soak_ratios+=("$(fmt "$last / $first" 4)") soak_first+=("$first") soak_after+=("$after")
        echo "  run $r: first 100 $first ms, last 100 $last ms, the job after $after ms"
    done
    stop_cloud
    row "cancel soak, $soak_jobs jobs" "CPU per job, last 100 / first 100" "×" "$(stats "${soak_ratios[@]}")" le 1.2
    row "cancel soak, $soak_jobs jobs" "CPU of the job after the soak" "ms" "$(stats "${soak_after[@]}")" le \
        "$(stats "${soak_first[@]}" | awk '{ printf "%.3f", $1 * 1.2 }')" "goal: the first 100's median + 20 %"
fi

if wanted 9; then
    section "9. instructions per job against the bare libcurl client (callgrind)" 9
    # A count of the instructions run, the same at every run to a tenth of a per cent, beside
    # section 2's CPU times, which this machine spreads by a factor of two between runs of the
    # same program. It leaves out what instructions do not show: cache misses, the kernel's
    # side of each system call, page faults. The difference between 100 and 300 jobs, so that
    # start-up and the first connection fall out.
    if ! command -v valgrind >/dev/null || ! command -v callgrind_annotate >/dev/null; then
        echo "  valgrind is not installed (make deps-bench): skipped"
    else
        # count_of NAME COMMAND...: the instructions of the whole run; its functions' own counts,
        # summed by library, go to $work/NAME.libs ("library count" lines).
        count_of() {
            local name=$1 out=$work/callgrind.out
            shift
            rm -f "$out"
            valgrind --tool=callgrind --callgrind-out-file="$out" "$@" >/dev/null 2>&1 \
                || fail "callgrind run failed: $*"
            callgrind_annotate --threshold=100 "$out" >"$out.txt"
            awk '/ \[[^]]*\]$/ && $1 ~ /^[0-9,]+$/ { n = $1; gsub(",", "", n); lib = $NF;
                    gsub(/^\[|\]$/, "", lib); sub(/.*\//, "", lib); sub(/\.so.*/, "", lib);
                    sum[lib] += n }
                 END { for (l in sum) print l, sum[l] }' "$out.txt" >"$work/$name.libs"
            awk '/PROGRAM TOTALS/ && !seen { gsub(",", "", $1); print $1; seen = 1 }' "$out.txt"
        }
        # by_library A B: per job, what client B's libraries run beyond client A's (both counted
        # at 100 and 300 jobs), the largest first: "Qt5Core +271k, ...".
        by_library() {
            awk -v a="$1" -v b="$2" '
                FNR == 1 { f++ }
                { v[f, $1] = $2; libs[$1] = 1 }
                END {
                    for (l in libs) {
                        d = ((v[4, l] - v[3, l]) - (v[2, l] - v[1, l])) / 200
                        if (d >= 5000 || d <= -5000) printf "%d %s\n", d, l
                    }
                }' "$work/$1.100.libs" "$work/$1.300.libs" "$work/$2.100.libs" "$work/$2.300.libs" \
                | sort -rn | awk '{ printf "%s%s %+dk", (NR > 1 ? ", " : ""), $2, $1 / 1000 }'
        }
        for bytes in 1024 262144; do
            label=$([ "$bytes" = 1024 ] && echo "1 KiB" || echo "256 KiB")
            cloud
            sleep 2.1
            declare -A per_job=()
            for client in bare reused bareh bare8 fresh bareh8; do
                cpu_client "$client" "$bytes"
                first=$(($(lines) + 1))
                few=$(count_of "$client.100" "${cmd[@]}" --jobs 100)
                many=$(count_of "$client.300" "${cmd[@]}" --jobs 300)
                uploads=$(since "$first" | entries put | grep '"status":200' | member bodySize | grep -c "^$bytes$" || true)
                [ "$uploads" -eq 402 ] \
                    || fail "$client under callgrind: the journal shows $uploads uploads of $bytes bytes for 402 jobs"
                per_job[$client]=$(((many - few) / 200))
                echo "  $label, $client: ${per_job[$client]} instructions a job"
            done
            stop_cloud
            info_row "instructions per job, $label, service reused" "plug-in / bare libcurl" "×" \
                "$(fmt "${per_job[reused]} / ${per_job[bare]}" 4)" \
                "plug-in $((per_job[reused] / 1000))k, bare $((per_job[bare] / 1000))k instructions a job"
            info_row "instructions per job, $label, new service per job" "plug-in / bare libcurl" "×" \
                "$(fmt "${per_job[fresh]} / ${per_job[bare8]}" 4)" \
                "plug-in $((per_job[fresh] / 1000))k, bare $((per_job[bare8] / 1000))k instructions a job (a token at every job)"
            info_row "instructions per job, $label, service reused, against a handle per transfer" "plug-in / bare libcurl with a handle per transfer" "×" \
                "$(fmt "${per_job[reused]} / ${per_job[bareh]}" 4)" \
                "bare with a handle per transfer $((per_job[bareh] / 1000))k instructions a job; beyond it, by library: $(by_library bareh reused)"
            info_row "instructions per job, $label, new service per job, against a handle per transfer" "plug-in / bare libcurl with a handle per transfer" "×" \
                "$(fmt "${per_job[fresh]} / ${per_job[bareh8]}" 4)" \
                "bare with a handle per transfer and a token at every job $((per_job[bareh8] / 1000))k instructions a job"
            unset per_job
        done
    fi
fi

loads+=("$(load) at the end")
{
    echo "# Benchmark results"
    echo
    echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores; $pinning."
    echo "Load (1, 5, 15 min): $(IFS=';'; echo "${loads[*]}" | sed 's/;/; /g')."
    echo "Every figure the median of $runs runs, with its range (min–max)."
    echo
    echo "| goal | figure | median | range | goal | verdict | notes |"
    echo "|---|---|---|---|---|---|---|"
    printf '%s\n' "${rows[@]}"
} >"$results"

echo
echo "=== summary (also in $results)"
cat "$results"
