#!/bin/bash
# The application on a desktop: Xvfb with openbox and a tint2 tray. The tray icon appears, a
# click toggles the popover above it (the tray is at the bottom), the popover's settings menu
# quits the application, which leaves no process behind, and a second start ends at once with 0
# and no output. With SCREENSHOTS set, the popover and the controller window are captured there.
# Arguments: the application, the waitsel helper, the controller-window-shot helper, the
# tray-follow helper and the sign-in-panel-shots helper.
set -euo pipefail
app=$1 waitsel=$2 shot=$3 follow=$4 panel_shots=$5
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d)
app_pid= shot_pid= follow_pid=
cleanup() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
    [ -n "$follow_pid" ] && kill "$follow_pid" 2>/dev/null || true
    [ -n "$shot_pid" ] && kill "$shot_pid" 2>/dev/null || true
    WAITSEL=$waitsel "$here/xstack.sh" stop "$work/x"
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; for f in "$work"/*.err; do echo "--- $f" >&2; cat "$f" >&2; done; exit 1; }
# Waits for a line in a growing file: an event, not a time (the time-out only guards a hang).
# wait_line FILE TEXT [N]: until the file holds its Nth line with TEXT (the first by default).
wait_line() {
    local n=${3:-1} seen
    seen=$(timeout 15 grep -F -m "$n" -- "$2" < <(tail -n +1 -f "$1") | wc -l) || true
    [ "$seen" = "$n" ] || fail "no line $2 ($n) in $1"
}

WAITSEL=$waitsel "$here/xstack.sh" start "$work/x"
export DISPLAY=$(cat "$work/x/display")
mkdir -p "$work/home/data" "$work/home/config" "$work/home/cache"
# A private session: no D-Bus tray of the machine's desktop, Xvfb only, the software renderer.
run_app() {
    env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config" \
        XDG_CACHE_HOME="$work/home/cache" XDG_RUNTIME_DIR="$work/x/run" DISPLAY="$DISPLAY" QT_QPA_PLATFORM=xcb \
        QT_QUICK_BACKEND=software "$@"
}
run_app "$app" >"$work/app.out" 2>"$work/app.err" &
app_pid=$!

# The icon is a visible window of the application once the tray has embedded it.
icon=$(timeout 15 xdotool search --sync --onlyvisible --classname '^tolvan-remote$' | head -1) || fail "no tray icon"
eval "$(xdotool getwindowgeometry --shell "$icon")"
[ "$WIDTH" -le 30 ] && [ "$HEIGHT" -le 30 ] || fail "the icon is ${WIDTH}x$HEIGHT"
icon_x=$X icon_y=$Y icon_w=$WIDTH

xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
wait_line "$work/app.err" "The panel is shown"
popover=$(xdotool search --onlyvisible --name '^Tolvan Remote Panel$' | head -1) || fail "no popover window"
eval "$(xdotool getwindowgeometry --shell "$popover")"
[ "$WIDTH" = 342 ] && [ "$HEIGHT" = 425 ] || fail "the popover is ${WIDTH}x$HEIGHT"
[ $((Y + HEIGHT)) -le "$icon_y" ] || fail "the popover (y $Y) is not above the icon (y $icon_y)"
offset=$((X + WIDTH / 2 - icon_x - icon_w / 2))
# Centred on the icon unless the screen's edge pushed it in.
[ "$X" = 0 ] || [ "${offset#-}" -le 1 ] || fail "the popover (x $X) is not centred on the icon (x $icon_x)"
if [ -n "${SCREENSHOTS:-}" ]; then import -window "$popover" "$SCREENSHOTS/popover.png"; fi

# A second press within the double-click interval would be a double click: the one real wait.
sleep 0.5
xdotool mousemove $((icon_x + icon_w / 2)) $((icon_y + 2)) click 1
wait_line "$work/app.err" "The panel is hidden"
! xdotool search --onlyvisible --name '^Tolvan Remote Panel$' >/dev/null || fail "the popover is still shown"

# A second start ends at once, silently, with 0.
status=0
run_app timeout 15 "$app" >"$work/second.out" 2>&1 || status=$?
[ "$status" = 0 ] || fail "a second start ended with $status"
[ ! -s "$work/second.out" ] || fail "a second start said: $(cat "$work/second.out")"
kill -0 "$app_pid" || fail "the first instance ended"

# Quit through the settings menu: gear, then "Quit Tolvan Remote" (the fourth enabled entry).
sleep 0.5
xdotool mousemove $((icon_x + icon_w / 2)) $((icon_y + 2)) click 1
wait_line "$work/app.err" "The panel is shown" 2
eval "$(xdotool getwindowgeometry --shell "$popover")"
children=$(pgrep -P "$app_pid" || true)
xdotool mousemove $((X + WIDTH - 36)) $((Y + 28)) click 1
menu=$(timeout 15 xdotool search --sync --onlyvisible --classname '^tolvan-remote$' | grep -v -x -e "$icon" -e "$popover" | head -1) ||
    fail "no settings menu"
xdotool key Down Down Down Down Return
status=0
timeout 20 tail --pid="$app_pid" -f /dev/null || fail "the application did not end after its quit"
wait "$app_pid" || status=$?
app_pid=
[ "$status" = 0 ] || fail "the application ended with $status"
for child in $children; do ! kill -0 "$child" 2>/dev/null || fail "process $child outlived the application"; done

# The icon when a controller connects and leaves, read from the screen. A repaint follows the
# item's change, so each check reads the icon until it shows what it must (or a guard ends it).
mkfifo "$work/follow.in"
run_app "$follow" <"$work/follow.in" >"$work/follow.out" 2>"$work/follow.err" &
follow_pid=$!
exec 4>"$work/follow.in"
icon=$(timeout 15 xdotool search --sync --onlyvisible --classname '^tray-follow$' | head -1) || fail "no tray-follow icon"
# until_icon TEST PNG: reads the icon into PNG until TEST PNG holds.
until_icon() {
    for _ in $(seq 1 300); do
        import -window "$icon" "$work/$2" && "$1" "$work/$2" && return 0
    done
    return 1
}
painted() { [ "$(convert "$1" -format %k info:)" -gt 2 ]; }
differs() { [ "$(compare -metric AE "$work/idle.png" "$1" null: 2>&1 || true)" != 0 ]; }
same() { ! differs "$1"; }
until_icon painted idle.png || fail "the idle icon is not painted"
echo connect >&4
wait_line "$work/follow.out" "connected"
until_icon differs connected.png || fail "the icon did not change when a controller connected"
until_icon painted connected.png || fail "the connected icon is not painted"
echo leave >&4
wait_line "$work/follow.out" "idle"
until_icon same left.png || fail "the icon is not the idle one after the controller left"
exec 4>&-
wait "$follow_pid" || fail "tray-follow ended with $?"
follow_pid=

if [ -n "${SCREENSHOTS:-}" ]; then
    run_app "$shot" >"$work/shot.out" 2>"$work/shot.err" &
    shot_pid=$!
    wait_line "$work/shot.out" "shown"
    window=$(xdotool search --onlyvisible --name '^Tolvan Remote$' | head -1) || fail "no controller window"
    import -window "$window" "$SCREENSHOTS/controller-window.png"
    run_app "$panel_shots" "$SCREENSHOTS" 2>"$work/panel-shots.err" || fail "the sign-in panel's screenshots"
fi
echo "PASS"
