#!/bin/bash
# The whole product as `make run` starts it, two hosts of one account, beside
# remote_session_bench in the same run:
#   launch to Ready   from the run's start to each host's "Ready" line, a fresh run each time
#                     (new account, enrolment and certificate), median and range of RUNS
#   idle CPU          both applications (tolvan-remote only, not their agents' servers) over
#                     SECONDS once both are ready, on still screens
#   through the views in the first run (view_path_bench, in the second host's namespace): the
#                     dashboard's popover opened from the tray icon, its second-host row clicked,
#                     the click to the remote screen in the controller window, clicks, keys and
#                     moves over the viewer to an X probe on the second host's display, glass to
#                     glass from that display into the viewer window, and both applications' CPU
#                     (and the second host's media server's) on a still and on a moving screen
# and then remote_session_bench (the same session without the views: glass to glass, input, CPU
# of host and controller, connect to first picture, with tuned x11vnc and the stock GStreamer
# pipeline) as the same run's reference; a summary sets each figure beside its reference, with
# the load average. A glass-to-glass figure from fewer than 100 readable pictures is not printed.
# The route is the public one (the second host published through its fake router); with
# --direct the runs take the direct route (the second host behind a router without port
# mapping), and one more run on the public route goes through the views for the row click's first
# picture, which the summary sets beside the direct route's.
#   bench/two_host_run_bench.sh [--direct] [BUILD] [RUNS] [SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
route=public
[ "${1:-}" = --direct ] && { route=direct; shift; }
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
# The time (ms since the epoch) when FILE first holds TEXT; waits for it by event (a FILE not yet
# there is looked for every 10 ms, not tail's every second).
line_at() {
    timeout 180 grep -F -m 1 -- "$2" < <(tail -n +1 -s 0.01 -F "$1" 2>/dev/null) >/dev/null || {
        echo "two_host_run_bench: no \"$2\" in $1" >&2
        exit 1
    }
    now_ms
}
# CPU time of a process in clock ticks (user + system).
ticks() { cut -d')' -f2- "/proc/$1/stat" | awk '{ print $12 + $13 }'; }  # fields 14 and 15
# The pid of the process named NAME (tolvan-remote unless given) in the network namespace LINK.
app_in() {
    local proc
    for proc in /proc/[0-9]*; do
        [ "$(cat "$proc/comm" 2>/dev/null)" = "${2:-tolvan-remote}" ] &&
            [ "$(readlink "$proc/ns/net" 2>/dev/null)" = "$1" ] && echo "${proc#/proc/}" && return 0
    done
    return 1
}
. "$here/tests/e2e/desktop/dashboard.sh"
POPOVER_PNG=$work/popover.png
# The path through the views on the run in STATE (its local application on the run's virtual
# display with a tray): the popover opened from the tray icon until it lists the second host,
# then view_path_bench, which clicks the row, in the second host's namespace.
views() {
    local state=$1 remote_ns icon geometry X Y WIDTH HEIGHT SCREEN WINDOW
    export DISPLAY
    DISPLAY=$(cat "$state/desktop/display")
    remote_ns=$(cat "$state/remote/namespace-pid")
    icon=$(timeout 60 xdotool search --sync --onlyvisible --classname '^tolvan-remote$' | head -1) || {
        echo "two_host_run_bench: no tray icon" >&2
        return 1
    }
    # A click while the tray still places the icon goes elsewhere: clicked again while no
    # popover shows.
    for _ in 1 2 3 4; do
        geometry=$(xdotool getwindowgeometry --shell "$icon") && eval "$geometry"
        xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
        for _ in $(seq 1 50); do find_popover && break 2; sleep 0.1; done
    done
    # The local host listed the account's Macs when it signed in, which may come before the second
    # host published its record (both are Ready now): the header's refresh lists them again, as a
    # person would press it.
    # The panel grows to hold the list and may move with it: found again once it lists the host.
    find_popover && xdotool mousemove --window "$popover" 279 31 click 1 && until_popover macs_listed &&
        find_popover || {
        echo "two_host_run_bench: the dashboard does not list the second host" >&2
        return 1
    }
    nsenter --net="/proc/$remote_ns/ns/net" --uts="/proc/$remote_ns/ns/uts" -- "$build/bench/view_path_bench" \
        --viewer-display "$DISPLAY" --host-display "$(cat "$state/remote/desktop/display")" \
        --row "$((px + macs_row_x)),$((py + popover_height - macs_row_from_bottom))" \
        --probe "$build/tests/e2e/desktop/probe-window" --seconds "$seconds" \
        --cpu "local app=$local_app" --cpu "second host's app=$remote_app" \
        --cpu "its media server=$(app_in "${namespaces[1]}" livekit-server)"
}
median() { sort -n | awk '{ v[NR] = $1 } END { printf "%d (%d … %d)", v[int((NR + 1) / 2)], v[1], v[NR] }'; }

ready="status: Ready. Open Tolvan Remote on a signed-in device."
# Behind the router without port mapping the second host is ready for the direct route only.
remote_ready=$ready
[ "$route" = direct ] && remote_ready="Ready for a direct peer connection."
hz=$(getconf CLK_TCK)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
# start_run STATE OPTIONS...: the run in a session of its own, as from a terminal.
start_run() {
    local state=$1
    shift
    env -u DISPLAY setsid "$here/scripts/run" "$build" --state "$state" "$@" >"$state.out" 2>&1 </dev/null &
    run_pid=$!
}
stop_run() {
    kill -INT -- "-$run_pid"
    timeout 90 tail --pid="$run_pid" -f /dev/null
    wait "$run_pid" 2>/dev/null || true
    run_pid=
}
route_options=()
[ "$route" = direct ] && route_options=(--direct)
for i in $(seq 1 "$runs"); do
    state="$work/run-$i"
    start=$(now_ms)
    start_run "$state" "${route_options[@]}"
    # Each moment is taken by a watcher of its own as it happens: the applications' launches (the
    # run's line just before the local one starts, the second host's first log line) and their
    # Ready lines.
    watchers=()
    line_at "$state.out" "Tolvan Remote: the run's account is" >"$work/local-launch" & watchers+=($!)
    line_at "$state/logs/remote-app.log" "tolvan" >"$work/remote-launch" & watchers+=($!)
    line_at "$state.out" "$ready" >"$work/local-ready" & watchers+=($!)
    line_at "$state/logs/remote-app.log" "$remote_ready" >"$work/remote-ready" & watchers+=($!)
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
        views "$state" >"$work/views.out" || exit 1
    fi
    stop_run
done
if [ "$route" = direct ]; then
    # The public route's row click to first picture, through the same views on a run of its own.
    state="$work/run-public"
    start_run "$state"
    line_at "$state.out" "$ready" >/dev/null
    line_at "$state/logs/remote-app.log" "$ready" >/dev/null
    mapfile -t namespaces <"$state/namespaces"
    local_app=$(app_in "${namespaces[0]}") remote_app=$(app_in "${namespaces[1]}")
    views "$state" >"$work/views-public.out" || exit 1
    stop_run
fi

echo "two hosts of one account as make run starts them, $runs fresh runs"
for host in local remote; do
    name=$([ $host = local ] && echo "local host " || echo "second host")
    echo "  $name: run start to Ready $(cut -d' ' -f1 "$work/$host" | median) ms, its launch to Ready" \
        "$(cut -d' ' -f2 "$work/$host" | median) ms (median, range)"
done
echo "  idle CPU over ${seconds} s once both are ready: $idle"
echo
cat "$work/views.out"
echo
echo "reference, same run: remote_session_bench"
"$here/scripts/netns-run" "$build/bench/remote_session_bench" --seconds "$seconds" | tee "$work/reference.out"
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

# Each figure beside its reference (the rows as the two programs print them).
row() { grep -F -m 1 -- "$2" "$work/$1.out" | sed 's/^ */    /'; }
echo
echo "summary: through the views on the run beside the same session without them ($route route)"
echo "  load average $load_before at the start, $load_after at the end"
echo "  $(grep -o 'the controller window on .*' "$work/views.out")"
echo "  first remote picture (ms)"
if [ "$route" = direct ]; then
    echo "    direct route: $(row views "row click -> remote screen in the viewer" | sed 's/^ *//')"
    echo "    public route: $(row views-public "row click -> remote screen in the viewer" | sed 's/^ *//')"
else
    row views "row click -> remote screen in the viewer"
fi
row reference "model connect -> first decoded picture"
row reference "GStreamer start -> first picture"
echo "  glass to glass (ms)                            pictures frames/s  p50     p95     p99"
row views "desktop_content -> viewer window pixels"
row reference "tolvan session over the public route"
row reference "x11vnc tuned -> libvncclient"
row reference "GStreamer webrtcbin on loopback"
echo "  input, one at a time (ms)                      seen"
row views "XTest click -> host probe"
row views "XTest key -> host probe"
row views "XTest move -> host probe"
row reference "controller send -> host probe window"
row reference "bare XTest call (same run)"
echo "  CPU"
echo "    the session open, still screen: $(sed -n 's/^CPU, the session open on a still screen: //p' "$work/views.out")"
echo "    no session, still screens:      $idle"
