# Sourced by tools/demo.sh, bench/run.sh and tests/sdk/sdk_test.sh: a throw-away tavi-cloud on
# loopback and the plug-in settings that point at it. Before sourcing, set `bin` (folder of
# tavi-cloud) and `work` (a private temporary folder). Defines start_cloud and stop_cloud;
# start_cloud sets translate_url, picture_url, ca and journal (the emulator's journal file), and
# exports XDG_CONFIG_HOME=$work/config, where tavi-cloud writes the settings for itself.

cloud_pid=
export XDG_CONFIG_HOME=$work/config

stop_cloud() {
    if [ -n "$cloud_pid" ] && kill -0 "$cloud_pid" 2>/dev/null; then
        kill "$cloud_pid" 2>/dev/null || true
        wait "$cloud_pid" 2>/dev/null || true
    fi
    cloud_pid=
}

# Starts a fresh emulator (empty storage, so no upload is skipped as already known, and new
# random key pairs) and waits for its ready line, by which its settings are written. Arguments
# go to tavi-cloud (e.g. --sleep-time 1).
start_cloud() {
    stop_cloud
    : >"$work/cloud.out"
    OMP_THREAD_LIMIT=1 "$bin/tavi-cloud" --write-settings "$XDG_CONFIG_HOME" "$@" \
        >"$work/cloud.out" 2>>"$work/cloud.log" &
    cloud_pid=$!
    local ready=
    for _ in $(seq 1 300); do
        ready=$(grep -m1 '^TAVI-CLOUD READY ' "$work/cloud.out" 2>/dev/null || true)
        [ -n "$ready" ] && break
        kill -0 "$cloud_pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ -z "$ready" ]; then
        echo "tavi-cloud did not start:" >&2
        cat "$work/cloud.log" >&2
        exit 1
    fi
    field() { printf '%s\n' "$ready" | grep -o "\"$1\" *: *\"[^\"]*\"" | head -1 | sed 's/.*: *"\(.*\)"/\1/'; }
    translate_url=$(field translate)
    picture_url=$(field picture)
    ca=$(field caCertificate)
    journal=$(field stateDir)/journal.jsonl
}
