#!/bin/bash
# The controller window on a desktop (Xvfb and openbox), over a session the viewer-desktop helper
# steers: the host picker's rows, connect and check again answer clicks, and keys (from the first
# sight of the remote screen on, without a click), clicks, double clicks, drags and the wheel typed
# with xdotool into the remote screen reach the session as the expected events, a toolbar button
# pressed once leaves the keys there (Space after it goes to the host), Caps Lock seeded
# from the keyboard at focus-in; the Display menu chooses a display and gives the keys back. With
# SCREENSHOTS set, each state of the window is captured there.
# Arguments: the waitsel helper and the viewer-desktop helper.
set -euo pipefail
waitsel=$1 viewer=$2
here=$(dirname "$(realpath "$0")")
. "$here/window-place.sh"
work=$(mktemp -d)
viewer_pid=
cleanup() {
    [ -n "$viewer_pid" ] && kill "$viewer_pid" 2>/dev/null || true
    WAITSEL=$waitsel "$here/xstack.sh" stop "$work/x"
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; echo "--- viewer.out" >&2; cat "$work/viewer.out" >&2; cat "$work/viewer.err" >&2; exit 1; }
# Positions to two decimals: the window's centre is a whole pixel, the picture's may not be.
rounded() { perl -pe 'BEGIN { $| = 1 } s/(\d+\.\d+)/sprintf("%.2f", $1)/ge'; }
# Waits for a line in the helper's growing output: an event, not a time (the time-out only
# guards a hang). wait_line TEXT [N]: until the output holds its Nth line TEXT (rounded).
wait_line() {
    local n=${2:-1} seen text; text=$(rounded <<<"$1")
    seen=$(timeout 15 grep -F -x -m "$n" -- "$text" < <(follow | rounded) | wc -l) || true
    [ "$seen" = "$n" ] || fail "no line $1 ($n)"
}
count() { rounded <"$work/viewer.out" | grep -c -F -x -- "$(rounded <<<"$1")" || true; }
# The helper's output as it grows, until the helper ends.
follow() { tail --pid="$viewer_pid" -n +1 -f "$work/viewer.out"; }
# state NAME [SHOT]: the helper's state NAME once drawn, its picture kept as SHOT (NAME; "-": none).
state() {
    local n=$(($(count "ready $1") + 1))
    echo "state $1" >&4
    wait_line "ready $1" "$n"
    if [ -n "${SCREENSHOTS:-}" ] && [ "${2:-}" != - ]; then
        echo "shot $SCREENSHOTS/${2:-$1}.png" >&4
        wait_line "saved $SCREENSHOTS/${2:-$1}.png"
    fi
}
# The screen point at the centre of a named item.
where() {
    local n=$(($(grep -c -e "^at $1 " -e "^nowhere $1\$" "$work/viewer.out" || true) + 1)) line
    echo "where $1" >&4
    line=$(timeout 15 grep -m "$n" -e "^at $1 " -e "^nowhere $1\$" < <(follow) | tail -1)
    [[ $line == at* ]] || fail "$1 is not shown"
    echo "${line#at "$1" }"
}
# The events sent since the mark, each after "sent ".
mark() { marked=$(wc -l <"$work/viewer.out"); }
# Auto-repeat may repeat a held key any number of times: a run of equal events counts as one.
sent_since_mark() { tail -n +$((marked + 1)) "$work/viewer.out" | sed -n 's/^sent //p' | rounded | uniq; }
# expect_sent LAST EXPECTED...: waits for LAST, then compares the events since the mark up to
# LAST's last place in EXPECTED; what the window sends after it (a hover the next frame repeats
# under load) belongs to no step.
expect_sent() {
    local last=$1; shift
    wait_line "sent $last" "$(($(count "sent $last") > 0 ? $(count "sent $last") : 1))"
    local want; want=$(printf '%s\n' "$@" | rounded)
    local times; times=$(grep -c -F -x -- "$(rounded <<<"$last")" <<<"$want" || true)
    local got; got=$(sent_since_mark | awk -v last="$(rounded <<<"$last")" -v times="$times" \
        '!done { print } $0 == last && ++seen == times { done = 1 }')
    [ "$got" = "$want" ] || fail "events: expected
$want
got
$got"
}

WAITSEL=$waitsel "$here/xstack.sh" start "$work/x"
export DISPLAY=$(cat "$work/x/display")
mkfifo "$work/commands"
# start_viewer [SIZE]: the helper with a window whose size is remembered as SIZE ("1000x760"),
# its window in `window`.
start_viewer() {
    env -i PATH=/usr/bin:/bin HOME="$work" XDG_RUNTIME_DIR="$work/x/run" DISPLAY="$DISPLAY" QT_QPA_PLATFORM=xcb \
        QT_QUICK_BACKEND=software "$viewer" "$@" <"$work/commands" >"$work/viewer.out" 2>"$work/viewer.err" &
    viewer_pid=$!
    exec 4>"$work/commands"
    window=$(timeout 15 xdotool search --sync --onlyvisible --name '^Tolvan Remote$' | head -1) || fail "no window"
}
size_of() { xwininfo -id "$1" | awk '/Width:/ {w = $NF} /Height:/ {h = $NF} END {print w "x" h}'; }
# screen_shot NAME: with SCREENSHOTS set, the screen under the controller window's place (a menu
# is a window of its own, which the window's own picture leaves out).
screen_shot() {
    [ -n "${SCREENSHOTS:-}" ] || return 0
    local controller X Y WIDTH HEIGHT
    controller=$(xdotool search --onlyvisible --name '^Tolvan Remote$' | head -1)
    read -r X Y WIDTH HEIGHT < <(xwininfo -id "$controller" |
        awk '/Absolute upper-left X/ {x = $NF} /Absolute upper-left Y/ {y = $NF} /Width:/ {w = $NF}
             /Height:/ {h = $NF} END {print x, y, w, h}')
    import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$SCREENSHOTS/$1.png"
}
start_viewer

state loading
# It opens at its remembered size, centred in the work area (not in the screen's corner).
in_work_area "$window" || fail "the window opened past the work area"
read -r fx fy fw fh < <(frame_of "$window")
read -r ax ay aw ah < <(xprop -root _NET_WORKAREA | sed -n 's/.*= //p' | tr -d , | awk '{print $1, $2, $3, $4}')
off_centre() { local d=$(($1 - $2)); [ "${d#-}" -gt 1 ]; }
! off_centre $((fx - ax)) $((ax + aw - fx - fw)) && ! off_centre $((fy - ay)) $((ay + ah - fy - fh)) ||
    fail "the window opened at ${fw}x${fh}+${fx}+${fy}, not centred in ${aw}x${ah}+${ax}+${ay}"
[ "$(size_of "$window")" = 1000x760 ] || fail "the window did not open at its remembered size"
state scanning picker-scanning
state empty picker-empty
state hosts picker-hosts
# A tap on an offline row selects nothing; on an online row it selects that Mac.
read -r x y < <(where "hostRow:Office iMac")
xdotool mousemove "$x" "$y" click 1
read -r x y < <(where "hostRow:Studio")
xdotool mousemove "$x" "$y" click 1
wait_line "call select 00000000-0000-0000-0000-000000000001"
[ "$(grep -c '^call select' "$work/viewer.out")" = 1 ] || fail "an offline row was selected"
state selected picker-selected
read -r x y < <(where connectButton)
xdotool mousemove "$x" "$y" click 1
wait_line "call connect"
state error picker-error
state busy picker-busy
read -r x y < <(where recheckBusyMac)
xdotool mousemove "$x" "$y" click 1
wait_line "call recheck"
# Connecting from the picker at the window's first size: the overlay's status and Cancel lie on
# their own band, over neither the error line nor the Connect capsule.
state connecting picker-connecting

# Caps Lock turned on while the picker has the keys: the remote screen reads it when it takes
# the focus.
xdotool key Caps_Lock
state session session-bars-shown
# The remote screen has the keyboard as soon as it shows: a key typed before any click reaches it.
mark
xdotool key z
expect_sent "key 29 up [16]" "key 29 down [16]" "key 29 up [16]"
read -r cx cy < <(where videoSurface)
mark
xdotool mousemove "$cx" "$cy" click 1
expect_sent "left up x1 0.5 0.5 @7" "move 0.5 0.5 @7" "left down x1 0.5 0.5 @7" "left up x1 0.5 0.5 @7"
# Caps Lock on from the seed, then off by a press here; xdotool's shift+a lets Shift go before
# the a, and its Shift_R comes with a Shift_L around it (as X delivers them): the left / right rule
# keeps Shift on until both are up.
mark
xdotool key a Caps_Lock a shift+a
xdotool keydown Shift_R key a keyup Shift_R
expect_sent "key 229 up [0]" \
    "key 4 down [16]" "key 4 up [16]" "key 57 up [0]" "key 4 down [0]" "key 4 up [0]" \
    "key 225 down [8]" "key 4 down [8]" "key 225 up [0]" "key 4 up [0]" \
    "key 225 down [8]" "key 229 down [8]" "key 4 down [8]" "key 4 up [8]" "key 225 up [8]" "key 229 up [0]"
# A held key repeats without key-ups (X's auto-repeat release and press pairs).
mark
xdotool keydown b
wait_line "sent key 5 down [0] repeat"
xdotool keyup b
expect_sent "key 5 up [0]" "key 5 down [0]" "key 5 down [0] repeat" "key 5 up [0]"
mark
xdotool click --repeat 2 --delay 80 1
expect_sent "left up x2 0.5 0.5 @7" "left down x1 0.5 0.5 @7" "left up x1 0.5 0.5 @7" \
    "left down x2 0.5 0.5 @7" "left up x2 0.5 0.5 @7"
mark
# A drag from elsewhere: a new first click, the motion with the button held, the release.
xdotool mousemove "$((cx - 100))" "$cy" mousedown 1 mousemove "$cx" "$cy" mouseup 1
expect_sent "left up x1 0.5 0.5 @7" "move 0.4 0.5 @7" "left down x1 0.4 0.5 @7" "move 0.5 0.5 @7" "left up x1 0.5 0.5 @7"
mark
# A notch down, a notch up, each from the pointer's place.
xdotool click 5 click 4
expect_sent "scroll 0 10" "move 0.5 0.5 @7" "scroll 0 -10" "move 0.5 0.5 @7" "scroll 0 10"
# A click on a toolbar button does its action once and leaves the keys with the remote screen:
# Space after it is a key for the host, not a second press of the button.
for button in "missionControl:call system action" "refresh:call refresh video"; do
    read -r bx by < <(where "${button%%:*}")
    xdotool mousemove "$bx" "$by" click 1
    wait_line "${button#*:}"
    mark
    xdotool key space
    expect_sent "key 44 up [0]" "key 44 down [0]" "key 44 up [0]"
    [ "$(count "${button#*:}")" = 1 ] || fail "Space pressed ${button%%:*} again"
done
# The Display menu lists every display with the current one checked; the keyboard chooses the
# other, and the keys go to the remote screen again once it has closed.
read -r dx dy < <(where displayMenu)
xdotool mousemove "$dx" "$dy" click 1
wait_line "menu shown"
screen_shot session-display-menu
xdotool key Down Down Return
wait_line "call display 8"
mark
xdotool key z
expect_sent "key 29 up [0]" "key 29 down [0]" "key 29 up [0]"
# The Display menu closes as a menu does, also when the host's displays changed while it was open
# (its items follow them): Escape closes it and goes nowhere else, a click outside it (the status
# bar) closes it, and closing the window closes it, which then reopens without it.
open_display_menu() {
    local shown=$(($(count "menu shown") + 1)) added
    read -r dx dy < <(where displayMenu)
    xdotool mousemove "$dx" "$dy" click 1
    wait_line "menu shown" "$shown"
    added=$(($(count "menu item added") + 1))
    echo display >&4
    wait_line "menu item added" "$added"
}
hidden=$(count "menu hidden")
open_display_menu
mark
xdotool key Escape
wait_line "menu hidden" $((hidden + 1))
state session -
screen_shot session-display-menu-closed-by-escape
xdotool key z
expect_sent "key 29 up [0]" "key 29 down [0]" "key 29 up [0]"
open_display_menu
read -r sx sy < <(where shortcutHint)
xdotool mousemove "$sx" "$sy" click 1
wait_line "menu hidden" $((hidden + 2))
open_display_menu
echo close >&4
wait_line "window hidden"
wait_line "menu hidden" $((hidden + 3))
echo open >&4
wait_line "window shown" 2
state session -
screen_shot session-reopened-without-menu
[ "$(xdotool search --onlyvisible --classname '^viewer-desktop$' | wc -l)" = 1 ] ||
    fail "a window besides the controller window shows after it reopened"
state hidden session-bars-hidden
state reconnecting reconnect-overlay
# Reconnecting once the remote screen has gone: the overlay hides the picker beneath it.
state lost reconnect-over-picker
state letterbox letterboxed-800x600

# The window lies in the work area at every opening: remembered at a size the work area cannot
# hold with the window's frame (from a larger screen), it opens shrunk to it; moved by the person
# to reach under the panel at the bottom, closed and opened again, it lies in the work area,
# moved up no further than it must.
kill "$viewer_pid"
wait "$viewer_pid" || true
exec 4>&-
start_viewer 1200x1070
state loading -
in_work_area "$window" || fail "the window opened past the work area"
first_size=$(size_of "$window")
xdotool windowmove --sync "$window" 300 200
! in_work_area "$window" 2>/dev/null || fail "the window was not moved past the work area"
read -r moved_x _ < <(frame_of "$window")
echo close >&4
wait_line "window hidden"
echo open >&4
wait_line "window shown" 2
state loading -
# A closed window is made anew when it opens again.
window=$(xdotool search --onlyvisible --name '^Tolvan Remote$' | head -1)
in_work_area "$window" || fail "the reopened window reaches past the work area"
read -r fx fy fw fh < <(frame_of "$window")
[ "$fx" = "$moved_x" ] && [ $((fy + fh)) = $((ay + ah)) ] || fail "the reopened window lies at ${fw}x${fh}+${fx}+${fy}"
[ "$(size_of "$window")" = "$first_size" ] || fail "the reopened window is $(size_of "$window"), not $first_size"
if [ -n "${SCREENSHOTS:-}" ]; then import -window root "$SCREENSHOTS/controller-window-in-work-area.png"; fi
echo "PASS"
