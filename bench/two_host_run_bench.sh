#!/bin/bash
# The whole product as `make run` starts it, two hosts of one account, beside
# remote_session_bench in the same run:
#   launch to Ready   from the run's start to each host's "Ready" line, a fresh run each time
#                     (new account, enrolment and certificate), median and range of RUNS
#   idle CPU          both applications (tolvan-remote only, not their agents' servers) over
#                     SECONDS once both are ready, on still screens
# and then remote_session_bench (session glass to glass, input, CPU of host and controller,
# with the stock GStreamer pipeline) as the same run's reference. The figures through the views
# (glass to glass into the controller window, input over the viewer, launch to the first remote
# frame, CPU on a moving screen) need the controller window's remote screen; until it is there,
# they are named as not measured.
#   bench/two_host_run_bench.sh [BUILD] [RUNS] [SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build/dev}" && pwd) runs=${2:-3} seconds=${3:-10}
work=$(mktemp -d)
run_pid=
cleanup() {
    if [ -n "$run_pid" ] && kill -0 "$run_pid" 2>/dev/null; then
        kill -INT -- "-$run_pid" 2>/dev/null || true
        timeout 60 tail --pid="$run_pid" -f /dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# The time (ms since the epoch) when FILE first holds TEXT; waits for it by event.
line_at() {
    timeout 180 grep -F -m 1 -- "$2" < <(tail -n +1 -F "$1" 2>/dev/null) >/dev/null || {
        echo "two_host_run_bench: no \"$2\" in $1" >&2
        exit 1
    }
    now_ms
}
# CPU time of a process in clock ticks (user + system).
ticks() { cut -d')' -f2- "/proc/$1/stat" | awk '{ print $12 + $13 }'; }  # fields 14 and 15
# The pid of tolvan-remote in the network namespace named by LINK.
app_in() {
    local proc
    for proc in /proc/[0-9]*; do
        [ "$(cat "$proc/comm" 2>/dev/null)" = tolvan-remote ] && [ "$(readlink "$proc/ns/net" 2>/dev/null)" = "$1" ] &&
            echo "${proc#/proc/}" && return 0
    done
    return 1
}
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%d (%d … %d)", v[int((NR + 1) / 2)], v[1], v[NR] }'; }

ready="status: Ready. Open Tolvan Remote on a signed-in device."
hz=$(getconf CLK_TCK)
for i in $(seq 1 "$runs"); do
    state="$work/run-$i"
    start=$(now_ms)
    env -u DISPLAY setsid "$here/scripts/run" "$build" --state "$state" >"$work/run-$i.out" 2>&1 </dev/null &
    run_pid=$!
    # Each moment is taken by a watcher of its own as it happens: the applications' launches (the
    # run's line just before the local one starts, the second host's first log line) and their
    # Ready lines.
    watchers=()
    line_at "$work/run-$i.out" "Tolvan Remote: signed in as" >"$work/local-launch" & watchers+=($!)
    line_at "$state/logs/remote-app.log" "tolvan" >"$work/remote-launch" & watchers+=($!)
    line_at "$work/run-$i.out" "$ready" >"$work/local-ready" & watchers+=($!)
    line_at "$state/logs/remote-app.log" "$ready" >"$work/remote-ready" & watchers+=($!)
    for watcher in "${watchers[@]}"; do wait "$watcher" || exit 1; done
    echo "$(($(cat "$work/local-ready") - start)) $(($(cat "$work/local-ready") - $(cat "$work/local-launch")))" >>"$work/local"
    echo "$(($(cat "$work/remote-ready") - start)) $(($(cat "$work/remote-ready") - $(cat "$work/remote-launch")))" \
        >>"$work/remote"
    if [ "$i" = 1 ]; then
        mapfile -t namespaces <"$state/namespaces"
        local_app=$(app_in "${namespaces[0]}") remote_app=$(app_in "${namespaces[1]}")
        a0=$(ticks "$local_app") b0=$(ticks "$remote_app") t0=$(now_ms)
        timeout "$seconds" tail --pid="$run_pid" -f /dev/null || true
        a1=$(ticks "$local_app") b1=$(ticks "$remote_app") t1=$(now_ms)
        idle=$(awk -v a=$((a1 - a0)) -v b=$((b1 - b0)) -v hz="$hz" -v ms=$((t1 - t0)) \
            'BEGIN { printf "local %.3f cores, second host %.3f cores", a / hz / (ms / 1000), b / hz / (ms / 1000) }')
    fi
    kill -INT -- "-$run_pid"
    timeout 90 tail --pid="$run_pid" -f /dev/null
    wait "$run_pid" 2>/dev/null || true
    run_pid=
done

echo "two hosts of one account as make run starts them, $runs fresh runs"
for host in local remote; do
    name=$([ $host = local ] && echo "local host " || echo "second host")
    echo "  $name: run start to Ready $(cut -d' ' -f1 "$work/$host" | median) ms, its launch to Ready" \
        "$(cut -d' ' -f2 "$work/$host" | median) ms (median, range)"
done
echo "  idle CPU over ${seconds} s once both are ready: $idle"
echo "  not measured: glass to glass into the controller window, input over the viewer, launch to the first remote"
echo "  frame, CPU on a moving screen (they need the controller window's remote screen)"
echo
echo "reference, same run: remote_session_bench"
"$here/scripts/netns-run" "$build/bench/remote_session_bench"
