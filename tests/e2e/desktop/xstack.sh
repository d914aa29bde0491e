#!/bin/bash
# xstack.sh start DIR | stop DIR: a desktop for the view tests: Xvfb on a free display, openbox
# and a tint2 tray, each waited for by event. DIR keeps the pids, the logs, the display's name
# and a private runtime folder. WAITSEL names the helper that waits for an X selection's owner;
# XSTACK_TRAY=no leaves the tray out.
set -euo pipefail
cmd=$1 dir=$(realpath -m "$2") here=$(dirname "$(realpath "$0")")
waitsel=${WAITSEL:?WAITSEL must name the waitsel helper}
case $cmd in
start)
    mkdir -p "$dir/run"; chmod 700 "$dir/run"
    # A display number that no server of the machine holds, in any network namespace: Xvfb's lock
    # file decides (-displayfd takes none, and its abstract socket is per namespace, so it would
    # pick a number in use elsewhere and replace that server's socket file). A server that ends
    # at once lost the number to another; the next is tried.
    n=${XSTACK_FIRST_DISPLAY:-20}
    while :; do
        [ "$n" -lt 1000 ] || { echo "xstack: no free display number" >&2; exit 1; }
        if [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; then n=$((n + 1)); continue; fi
        Xvfb ":$n" -screen 0 1920x1080x24 -nolisten tcp >"$dir/xvfb.log" 2>&1 &
        pid=$!
        for _ in $(seq 1 200); do
            kill -0 "$pid" 2>/dev/null || break
            # Ready, and the number is ours: the lock names this server (a server that lost the
            # race to another one answers through the winner's socket until it ends).
            xdpyinfo -display ":$n" >/dev/null 2>&1 && [ "$(tr -d ' \n' <"/tmp/.X$n-lock" 2>/dev/null)" = "$pid" ] &&
                kill -0 "$pid" 2>/dev/null && break 2
            sleep 0.05
        done
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        n=$((n + 1))
    done
    echo "$pid" >"$dir/xvfb.pid"
    export DISPLAY=:$n; echo "$DISPLAY" >"$dir/display"
    env -u DBUS_SESSION_BUS_ADDRESS openbox >"$dir/openbox.log" 2>&1 & echo $! >"$dir/openbox.pid"
    "$waitsel" WM_S0 10000 >/dev/null
    [ "${XSTACK_TRAY:-yes}" = no ] && exit 0
    env -u DBUS_SESSION_BUS_ADDRESS tint2 -c "$here/tint2-tray.rc" >"$dir/tint2.log" 2>&1 & echo $! >"$dir/tint2.pid"
    "$waitsel" _NET_SYSTEM_TRAY_S0 10000 >"$dir/tray-owner";;
stop)
    # Each is ended and waited for (a zombie counts as ended: its parent is no longer here).
    for p in tint2 openbox xvfb; do
        [ -f "$dir/$p.pid" ] || continue
        pid=$(cat "$dir/$p.pid")
        kill "$pid" 2>/dev/null || true
        for _ in $(seq 1 100); do
            [ -e "/proc/$pid" ] && [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" != Z ] || break
            sleep 0.05
        done
        rm -f "$dir/$p.pid"
    done;;
esac
