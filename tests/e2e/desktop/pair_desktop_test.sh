#!/bin/bash
# Two hosts of two accounts paired through their dashboards, as a person does it: the run of
# `make run` with its second host on a display of its own (signed in to the run's account) and
# the local application on this test's desktop, signed in by typing to an account of the test's
# own. The second host's dashboard shows its pair code, and its copy control puts it on that
# display's clipboard, marked secret; the local dashboard's pair form answers a code no Mac shows
# with its error and, given the right one typed with blanks around it, lists the other Mac as
# waiting; the second host, refreshed, lists it as incoming and accepts;
# each then lists the other as a paired Mac with Remove; the local Remove unpairs both. Each
# step's screenshot is kept in the artifact folder.
#
# Arguments: the run script, the build tree, the artifact folder.
set -euo pipefail
run_script=$1 build=$2 artifacts=$3
here=$(dirname "$(realpath "$0")")
. "$here/run-namespaces.sh"
waitsel="$build/tests/e2e/desktop/waitsel"
work=$(mktemp -d)
rm -rf "$artifacts" && mkdir -p "$artifacts"
run_pid=
cleanup() {
    # A run that failed or was killed may leave processes in its namespaces: they are its own.
    end_run "$run_pid" "$work/run"
    cp "$work"/run/logs/*.log "$work/run.out" "$artifacts/" 2>/dev/null || true
    WAITSEL=$waitsel "$here/xstack.sh" stop "$work/x"
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    [ -n "${popover:-}" ] && import -window "$popover" "$artifacts/last-local.png" 2>/dev/null || true
    [ -n "${panel:-}" ] && remote_x import -window "$panel" "$artifacts/last-remote.png" 2>/dev/null || true
    tail -n 40 "$work/run.out" >&2 || true
    exit 1
}
# count FILE TEXT: how many lines of the file hold TEXT so far.
count() { grep -cF -- "$2" "$1" 2>/dev/null || true; }
step=0
# shot NAME WINDOW [remote]: one window of this desktop (or the second host's) as the next step's
# screenshot.
shot() {
    step=$((step + 1))
    local file
    file="$artifacts/$(printf %02d "$step")-$1.png"
    if [ "${3:-}" = remote ]; then remote_x import -window "$2" "$file"; else import -window "$2" "$file"; fi ||
        fail "no screenshot of $1"
}

WAITSEL=$waitsel "$here/xstack.sh" start "$work/x"
export DISPLAY=$(cat "$work/x/display")
setsid "$run_script" "$build" --state "$work/run" --no-sign-in >"$work/run.out" 2>&1 </dev/null &
run_pid=$!
in_run() { nsenter --net="/proc/$run_pid/ns/net" -- "$@"; }
local_log=$work/run.out remote_log=$work/run/logs/remote-app.log

# The tray item, then the popover on the welcome screen (a click while the tray still places
# the icon goes elsewhere: clicked again while no popover shows, seconds apart).
icon=$(timeout 120 xdotool search --sync --onlyvisible --classname '^tolvan-remote$' | head -1) || fail "no tray icon"
remote_ns=$(cat "$work/run/remote/namespace-pid")
remote_display=$(cat "$work/run/remote/desktop/display")
remote_x() { nsenter --net="/proc/$remote_ns/ns/net" --uts="/proc/$remote_ns/ns/uts" -- env DISPLAY="$remote_display" "$@"; }
for attempt in 1 2 3 4; do
    eval "$(xdotool getwindowgeometry --shell "$icon")"
    xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
    saw_line "$local_log" "The panel is shown" 10 && break
    [ "$attempt" -lt 4 ] && ! xdotool search --onlyvisible --name '^Tolvan Remote Panel$' >/dev/null ||
        fail "the popover did not open"
done
popover=$(xdotool search --onlyvisible --name '^Tolvan Remote Panel$' | head -1) || fail "no popover window"
# click WINDOW X Y [remote]: a click at a point of the window's own frame.
click() {
    if [ "${4:-}" = remote ]; then remote_x xdotool mousemove --window "$1" "$2" "$3" click 1
    else xdotool mousemove --window "$1" "$2" "$3" click 1; fi
}
# height WINDOW [remote]: the window's height now (the panels follow their content).
height() {
    local geometry
    if [ "${2:-}" = remote ]; then geometry=$(remote_x xdotool getwindowgeometry --shell "$1")
    else geometry=$(xdotool getwindowgeometry --shell "$1"); fi || fail "the window $1 went away"
    eval "$geometry"
    echo "$HEIGHT"
}

# The local account, of the test's own: made and verified through the cloud's REST calls.
cloud_port=$(sed -n 's/^TOLVAN_CLOUD_PORT:[A-Z]*=//p' "$build/CMakeCache.txt")
api_key=$(sed -n 's/^TOLVAN_IDENTITY_API_KEY:[A-Z]*=//p' "$build/CMakeCache.txt")
base=https://127.0.0.1:$cloud_port
call() { in_run curl -sS --cacert "$work/run/cloud/tls/ca.pem" -H 'Content-Type: application/json' \
    -H "X-Goog-Api-Key: $api_key" "$@"; }
email="pair-$(openssl rand -hex 4)@tolvan.test" password=$(openssl rand -hex 12)
token=$(call -d "$(jq -n --arg e "$email" --arg p "$password" '{email:$e,password:$p,returnSecureToken:true}')" \
    "$base/identity/v1/accounts:signUp" | jq -r '.idToken // empty')
[ -n "$token" ] || fail "the local account could not be made"
call -d "$(jq -n --arg t "$token" '{requestType:"VERIFY_EMAIL",idToken:$t}')" \
    "$base/identity/v1/accounts:sendOobCode" >/dev/null
link=$(call "$base/identity/outbox" | jq -r --arg e "$email" '[.messages[] | select(.to == $e)] | last | .link')
in_run curl -sS --cacert "$work/run/cloud/tls/ca.pem" -o /dev/null "$link"

# Sign in by typing: "Sign in", the address, the password, "Sign in"; both hosts get ready.
click "$popover" 170 311
click "$popover" 170 182
xdotool type --delay 15 "$email"
click "$popover" 150 231
xdotool type --delay 15 "$password"
click "$popover" 170 315
ready="status: Ready. Open Tolvan Remote on a signed-in device."
wait_line "$local_log" "$ready" 120
wait_line "$remote_log" "$ready" 120
panel=$(remote_x xdotool search --onlyvisible --name '^Tolvan Remote Panel$' | head -1) ||
    fail "no dashboard window on the second host"
shot local-dashboard "$popover"
shot remote-dashboard "$panel" remote

# until_height WINDOW OLD [remote]: until the panel has grown or shrunk from OLD (it follows its
# content at once; the bound only guards a hang).
until_height() {
    for _ in $(seq 1 2000); do
        [ "$(height "$1" "${3:-}")" != "$2" ] && return 0
    done
    fail "the panel $1 stays $2 high"
}
# Points in a dashboard (342 wide): its header's refresh, the pair code's copy control just above
# the Online Macs header, that header's "Pair Mac", a last row's button.
refresh_x=279 refresh_y=31 copy_x=285 copy_from_bottom=61 pair_mac_x=292 last_row_x=292 from_bottom=22

# → the second host's pair code, copied by its control: on that display's clipboard, marked secret.
h=$(height "$panel" remote)
click "$panel" "$copy_x" $((h - copy_from_bottom)) remote
# The copy makes the application the clipboard's owner: an event of that display's.
remote_x "$waitsel" CLIPBOARD 20000 >/dev/null || fail "nothing took the second host's clipboard"
code=$(remote_x xclip -o -selection clipboard)
[[ "$code" =~ ^[A-Z0-9]{6,12}$ ]] || fail "the clipboard holds \"$code\", no pair code"
remote_x xclip -o -selection clipboard -t TARGETS | grep -qx "x-kde-passwordManagerHint" ||
    fail "the pair code is not marked secret on the clipboard"
[ "$(remote_x xclip -o -selection clipboard -t x-kde-passwordManagerHint)" = secret ] ||
    fail "the pair code's clipboard hint is not \"secret\""
shot remote-pair-code-copied "$panel" remote

# → the local pair form: "Pair Mac", then a code no Mac shows typed into its field and Return:
# the form says so (a line under it, the panel grows).
h=$(height "$popover")
click "$popover" "$pair_mac_x" $((h - from_bottom))
until_height "$popover" "$h"
click "$popover" 170 $((h + 30))
form=$(height "$popover")
xdotool type --delay 30 "ZZZZ0000"
xdotool key Return
until_height "$popover" "$form"
shot local-pair-form-error "$popover"
# → the second host's code in its place, with blanks around it as a paste may bring: it goes
# without them, and the other Mac waits.
xdotool key ctrl+a
xdotool type --delay 30 " $code "
shot local-pair-form "$popover"
xdotool key Return
wait_line "$local_log" "paired Macs: second-host (outgoing, offline)" 60
shot local-waiting "$popover"

# → the second host, refreshed, lists the incoming pairing and accepts it.
click "$panel" "$refresh_x" "$refresh_y" remote
wait_line "$remote_log" "(incoming, offline)" 60
shot remote-incoming "$panel" remote
h=$(height "$panel" remote)
click "$panel" "$last_row_x" $((h - from_bottom)) remote
wait_line "$remote_log" "(accepted," 60
shot remote-paired "$panel" remote

# → the local host, refreshed, lists the other Mac as paired.
click "$popover" "$refresh_x" "$refresh_y"
wait_line "$local_log" "paired Macs: second-host (accepted," 60
shot local-paired "$popover"
! grep -rqF -- "$code" "$work/run.out" "$work/run/logs" || fail "the pair code is in a log"

# → the local Remove unpairs both.
h=$(height "$popover")
click "$popover" "$last_row_x" $((h - from_bottom))
wait_line "$local_log" "paired Macs: none" 60
shot local-unpaired "$popover"
click "$panel" "$refresh_x" "$refresh_y" remote
wait_line "$remote_log" "paired Macs: none" 60
shot remote-unpaired "$panel" remote

# → Ctrl-C, as a terminal sends it to the run's process group: the run ends.
kill -INT -- "-$run_pid"
timeout 90 tail --pid="$run_pid" -f /dev/null || fail "the run did not end"
wait "$run_pid" || true
run_pid=
echo "PASS"
