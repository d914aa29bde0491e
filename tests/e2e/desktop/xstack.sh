#!/bin/bash
# xstack.sh start DIR | stop DIR: a desktop for the view tests: Xvfb on a free display, openbox
# and a tint2 tray, each waited for by event. DIR keeps the pids, the logs, the display's name
# and a private runtime folder. WAITSEL names the helper that waits for an X selection's owner.
set -euo pipefail
cmd=$1 dir=$(realpath -m "$2") here=$(dirname "$(realpath "$0")")
waitsel=${WAITSEL:?WAITSEL must name the waitsel helper}
case $cmd in
start)
    mkdir -p "$dir/run"; chmod 700 "$dir/run"; rm -f "$dir/dfd"; mkfifo "$dir/dfd"
    Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$dir/dfd" >"$dir/xvfb.log" 2>&1 &
    echo $! >"$dir/xvfb.pid"
    read -r -t 10 n <"$dir/dfd"   # the display's number: the server is ready
    export DISPLAY=:$n; echo "$DISPLAY" >"$dir/display"
    env -u DBUS_SESSION_BUS_ADDRESS openbox >"$dir/openbox.log" 2>&1 & echo $! >"$dir/openbox.pid"
    "$waitsel" WM_S0 10000 >/dev/null
    env -u DBUS_SESSION_BUS_ADDRESS tint2 -c "$here/tint2-tray.rc" >"$dir/tint2.log" 2>&1 & echo $! >"$dir/tint2.pid"
    "$waitsel" _NET_SYSTEM_TRAY_S0 10000 >"$dir/tray-owner";;
stop)
    for p in tint2 openbox xvfb; do
        [ -f "$dir/$p.pid" ] && kill "$(cat "$dir/$p.pid")" 2>/dev/null || true
        rm -f "$dir/$p.pid"
    done;;
esac
