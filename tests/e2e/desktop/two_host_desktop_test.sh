#!/bin/bash
# The person's path through the views with two hosts of one account, as `make run` sets them up:
# the local application on this test's desktop (Xvfb, openbox, a tint2 tray) and the second
# host on a display of its own in its own network namespace. The tray item appears, its click
# opens the popover, the account is signed in by typing into the sign-in panel, both hosts reach
# their ready state and are listed in the account's directory, the dashboard lists the second
# host without a click (over the public route one held back until this host is ready, so that it
# publishes itself after this host listed the account's Macs), the session steps follow as far
# as the views go (the remote screen typed into at first sight, a click, copy and paste with a
# command running in the second host's terminal, the display switch to its second monitor and
# back, that monitor removed while shown, the window's close ending the session, the second
# host's Stop Session), the account signs out and the run stops with nothing of it left running
# and none of its namespaces left. Every step's screenshot is kept in the artifact folder.
#
# Arguments: MODE (public: the second host published through its fake router; direct: behind a
# router without port mapping), the run script, the build tree, the probe-window helper, the
# artifact folder.
set -euo pipefail
mode=$1 run_script=$2 build=$3 probe=$4 artifacts=$5
# The session steps need views the application does not have yet; each runs once its view is
# there and these name where the view puts its controls (points in the window named).
macs_section=yes       # the dashboard's Macs section: the second host's row (popover point)
remote_screen=yes      # the controller window showing the remote screen and taking input
# "Stop Session" in the second host's dashboard window (under no banner: a build outside the
# installed application asks for no permission): its centre, and a point of its red
# ground left of the text.
remote_stop_x=283 remote_stop_y=80 remote_stop_ground_x=244
direct_session=yes     # the session steps over the direct route (its screen in the viewer)
focus_at_first_sight=yes  # the remote screen has the keyboard as soon as it shows
close_ends_session=yes    # closing the controller window ends the session, as Disconnect does
# The controller window's Display button (a point of the window).
display_button_x=80 display_button_y=24
# A host that signed out and quits leaves its router mappings today (a fault, not a view).
signed_out_host_releases=yes
here=$(dirname "$(realpath "$0")")
. "$here/run-namespaces.sh"
. "$here/dashboard.sh"
. "$here/window-place.sh"
waitsel="$build/tests/e2e/desktop/waitsel"
work=$(mktemp -d)
POPOVER_PNG=$work/popover.png
rm -rf "$artifacts" && mkdir -p "$artifacts"
run_pid= held_host=
cleanup() {
    if [ -n "$held_host" ]; then kill -CONT "$held_host" 2>/dev/null || true; fi
    # A run that failed or was killed may leave processes in its namespaces: they are its own.
    end_run "$run_pid" "$work/run"
    cp "$work"/run/logs/*.log "$work"/run/logs/*.jsonl "$work/run.out" "$artifacts/" 2>/dev/null || true
    WAITSEL=$waitsel "$here/xstack.sh" stop "$work/x"
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    cp "$work/popover.png" "$artifacts/last-popover.png" 2>/dev/null || true
    cp "$work/window.png" "$artifacts/last-window.png" 2>/dev/null || true
    tail -n 40 "$work/run.out" >&2 || true
    exit 1
}
# A step whose view is not built yet: said, not run.
skip() { echo "SKIP: $1 (needs $2)"; }
step=0
# shot NAME [WINDOW]: the local screen (or one window of it) as the next step's screenshot.
shot() {
    step=$((step + 1))
    import -window "${2:-root}" "$artifacts/$(printf %02d "$step")-$1.png" || fail "no screenshot of $1"
}
# probe_shown PNG: the probe window's quarters are in the picture, at any scale: the red one's
# box (the largest red patch: other red things, such as a Disconnect or Stop Session button,
# are smaller), green right of it, yellow under it, blue diagonal. Sets probe_x, probe_y (the
# red quarter's centre in the picture).
probe_shown() {
    local x y w h
    read -r w h x y < <(convert "$1" -fuzz 20% -fill black +opaque "#ff0000" -fill white -opaque "#ff0000" \
        -define connected-components:verbose=true -connected-components 4 null: 2>/dev/null |
        awk '/srgb\(255,255,255\)/ { split($2, box, /[x+]/); print box[1], box[2], box[3], box[4]; exit }') || return 1
    [ "${w:-0}" -ge 40 ] && [ "${h:-0}" -ge 25 ] || return 1
    near "$1" $((x + w * 3 / 2)) $((y + h / 2)) "0 1 0" && near "$1" $((x + w / 2)) $((y + h * 3 / 2)) "1 1 0" &&
        near "$1" $((x + w * 3 / 2)) $((y + h * 3 / 2)) "0 0 1" || return 1
    probe_x=$((x + w / 2)) probe_y=$((y + h / 2))
}
# probe_settled PNG: the probe is shown where the previous picture showed it: a picture of the
# remote screen drawn while its place in the window still changed (the bars coming in) has its
# points not where a click lands.
settled_at=
probe_settled() {
    probe_shown "$1" || { settled_at=; return 1; }
    [ "$probe_x $probe_y" = "$settled_at" ] && return 0
    settled_at="$probe_x $probe_y"
    return 1
}
# until_window WINDOW TEST: reads the local window until TEST holds for its picture.
until_window() {
    for _ in $(seq 1 300); do
        import -window "$1" "$work/window.png" 2>/dev/null && "$2" "$work/window.png" && return 0
    done
    return 1
}
# seconds_until WINDOW TEST SINCE: the seconds from SINCE (date +%s.%N) to the first picture of
# WINDOW for which TEST holds, or fails. The window is read in a loop of its own, each picture
# stamped as soon as it is read, and TEST looks at them in order: the figure is when the window
# showed it, not when TEST, slow on a loaded machine, got round to it.
seconds_until() {
    local frames=$work/frames n=0 capturer at
    rm -rf "$frames" && mkdir -p "$frames"
    (
        i=0
        for _ in $(seq 1 300); do
            import -window "$1" "$frames/capture.miff" 2>/dev/null || continue
            i=$((i + 1))
            date +%s.%N >"$frames/at"
            mv "$frames/capture.miff" "$frames/$i.miff" && mv "$frames/at" "$frames/$i.at"
        done
    ) >/dev/null &
    capturer=$!
    while :; do
        n=$((n + 1))
        until [ -e "$frames/$n.at" ]; do
            kill -0 "$capturer" 2>/dev/null || [ -e "$frames/$n.at" ] || return 1
            sleep 0.02
        done
        if "$2" "$frames/$n.miff"; then
            at=$(cat "$frames/$n.at")
            kill "$capturer" 2>/dev/null || true
            wait "$capturer" 2>/dev/null || true
            awk -v a="$3" -v b="$at" 'BEGIN { printf "%.2f", b - a }'
            return 0
        fi
        rm -f "$frames/$n.miff"
    done
}
# until_equal TEXT COMMAND...: runs COMMAND until it prints TEXT (a clipboard, which tells no
# change, is read again every 50 ms; the bound only guards a hang).
until_equal() {
    local text=$1
    shift
    for _ in $(seq 1 600); do
        [ "$("$@" 2>/dev/null)" = "$text" ] && return 0
        sleep 0.05
    done
    return 1
}

# Waits until the settings menu shows: a visible window of the application besides the icon and
# the popover.
wait_menu() {
    for _ in $(seq 1 1000); do
        xdotool search --onlyvisible --classname '^tolvan-remote$' | grep -q -v -x -e "$icon" -e "$popover" && return 0
    done
    fail "no settings menu"
}
# The welcome screen is the one with a black button ("Continue with Apple") low in the panel,
# wherever the panel's height puts it: a dark pixel in the column x = 40 below y = 240.
welcome() { awk -v m="$(convert "$1" -crop 1x200+40+240 -colorspace Gray -format "%[fx:minima]" info:)" 'BEGIN { exit !(m < 0.2) }'; }
form() { ! welcome "$1"; }

WAITSEL=$waitsel "$here/xstack.sh" start "$work/x"
export DISPLAY=$(cat "$work/x/display")
options=(--state "$work/run" --no-sign-in)
[ "$mode" = direct ] && options+=(--direct)
# The run in a session of its own, as from a terminal: its Ctrl-C is a SIGINT to that group.
setsid "$run_script" "$build" "${options[@]}" >"$work/run.out" 2>&1 </dev/null &
run_pid=$!
in_run() { nsenter --net="/proc/$run_pid/ns/net" -- "$@"; }
# remote_app_pid: the pid of the run's tolvan-remote in the second host's namespace; fails while
# there is none.
remote_app_pid() {
    local ns pid
    ns=$(cat "$work/run/remote/namespace-pid" 2>/dev/null) && [ -n "$ns" ] || return 1
    for pid in $(pgrep -x tolvan-remote); do
        [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" = "$(readlink "/proc/$ns/ns/net")" ] && echo "$pid" && return 0
    done
    return 1
}
# Over the public route the second host is held (stopped) as soon as its application runs, until
# this host is ready, so that it publishes itself after this host listed the account's Macs: the
# dashboard must list it without a click all the same.
if [ "$mode" = public ]; then
    for _ in $(seq 1 2400); do
        held_host=$(remote_app_pid) && break
        kill -0 "$run_pid" 2>/dev/null || break
        sleep 0.05
    done
    [ -n "$held_host" ] || fail "no application of the second host"
    kill -STOP "$held_host"
    ! grep -q -F "published endpoint: https://198.51.100.2:" "$work/run/logs/remote-app.log" ||
        fail "the second host published itself before the test could hold it"
fi

# Start → the tray item.
icon=$(timeout 120 xdotool search --sync --onlyvisible --classname '^tolvan-remote$' | head -1) || fail "no tray icon"
eval "$(xdotool getwindowgeometry --shell "$icon")"
icon_x=$((X + WIDTH / 2)) icon_y=$((Y + HEIGHT / 2))
shot tray
remote_ns=$(cat "$work/run/remote/namespace-pid")
in_remote() { nsenter --net="/proc/$remote_ns/ns/net" --uts="/proc/$remote_ns/ns/uts" -- "$@"; }
remote_display=$(cat "$work/run/remote/desktop/display")

# open_popover N: clicks the tray icon until the panel is shown for the Nth time. A click while
# the tray still places the icon goes elsewhere: clicked again while no popover shows (seconds
# apart, never a double click).
open_popover() {
    local attempt geometry
    for attempt in 1 2 3 4; do
        xdotool mousemove "$icon_x" "$icon_y" click 1
        saw_line "$work/run.out" "The panel is shown" 10 "$1" && break
        [ "$attempt" -lt 4 ] && ! xdotool search --onlyvisible --name '^Tolvan Remote Panel$' >/dev/null ||
            fail "the popover did not open"
        geometry=$(xdotool getwindowgeometry --shell "$icon") || fail "the tray icon went away"
        eval "$geometry"
        icon_x=$((X + WIDTH / 2)) icon_y=$((Y + HEIGHT / 2))
    done
}

# open_from_dashboard N: the popover opened for the Nth time, its row of the second host clicked;
# the controller window in `viewer`.
open_from_dashboard() {
    open_popover "$1"
    find_popover || fail "no popover window"
    until_popover macs_listed || fail "the dashboard does not list the second host"
    xdotool mousemove $((px + macs_row_x)) $((py + popover_height - macs_row_from_bottom)) click 1
    viewer=$(timeout 60 xdotool search --sync --onlyvisible --name '^Tolvan Remote$' | head -1) ||
        fail "no controller window"
}

# → the popover, on the welcome screen.
open_popover 1
find_popover || fail "no popover window"
until_popover welcome || fail "the welcome screen is not shown"
shot popover-welcome "$popover"

# → sign in by typing: "Sign in", the address, the password, "Sign in".
email=$(sed -n 1p "$work/run/account")
password=$(sed -n 2p "$work/run/account")
xdotool mousemove $((px + 170)) $((py + 311)) click 1
until_popover form || fail "the sign-in form is not shown"
xdotool mousemove $((px + 170)) $((py + 182)) click 1
xdotool type --delay 15 "$email"
xdotool mousemove $((px + 150)) $((py + 231)) click 1
xdotool type --delay 15 "$password"
shot sign-in-typed "$popover"
xdotool mousemove $((px + 170)) $((py + 315)) click 1

# → both hosts ready (the second one on its route), each listed in the account's directory.
ready="status: Ready. Open Tolvan Remote on a signed-in device."
wait_line "$work/run.out" "$ready" 120
if [ "$mode" = public ]; then
    kill -CONT "$held_host"
    held_host=
    wait_line "$work/run/logs/remote-app.log" "$ready" 120
    wait_line "$work/run/logs/remote-app.log" "published endpoint: https://198.51.100.2:" 5
    published_at=$(date +%s.%N)
else
    wait_line "$work/run/logs/remote-app.log" "Ready for a direct peer connection." 120
    wait_line "$work/run/logs/remote-app.log" "published endpoint: https://198.51.100.2:" 10
fi
cloud_port=$(sed -n 's/^TOLVAN_CLOUD_PORT:[A-Z]*=//p' "$build/CMakeCache.txt")
call() { in_run curl -sS --cacert "$work/run/cloud/tls/ca.pem" -H 'Content-Type: application/json' "$@"; }
token=$(call -H "X-Goog-Api-Key: $(sed -n 's/^TOLVAN_IDENTITY_API_KEY:[A-Z]*=//p' "$build/CMakeCache.txt")" \
    -d "$(jq -n --arg e "$email" --arg p "$password" '{email:$e,password:$p,returnSecureToken:true}')" \
    "https://127.0.0.1:$cloud_port/identity/v1/accounts:signInWithPassword" | jq -r .idToken)
hosts=$(call -H "Authorization: Bearer $token" "https://127.0.0.1:$cloud_port/tolvanRemoteAccess/v1/me/hosts")
names=$(jq -r '[.documents[].fields.displayName.stringValue] | sort | join(",")' <<<"$hosts")
[ "$names" = "$(printf '%s\n' "$(hostname)" second-host | sort | paste -sd,)" ] || fail "the directory lists $names"
# Behind the router without port mapping, the second host's own record names the address its
# public route would have: that router's.
endpoint=$(jq -r '.documents[].fields | select(.displayName.stringValue == "second-host") | .endpoint.stringValue' \
    <<<"$hosts")
[[ "$endpoint" == https://198.51.100.2:* ]] || fail "the second host is listed at $endpoint"
find_popover || fail "no popover window"
shot dashboard "$popover"

# The second host's desktop, then the probe window on it, which the viewer must show.
remote_x() { in_remote env DISPLAY="$remote_display" "$@"; }
remote_x import -window root "$artifacts/remote-desktop.png"
remote_x "$probe" >"$work/probe.out" 2>&1 &
probe_pid=$!
helpers=("$probe_pid")
wait_line "$work/probe.out" "mapped" 10
remote_x import -window root "$work/remote-probe.png"
probe_shown "$work/remote-probe.png" || fail "the probe window is not on the second host's screen"
cp "$work/remote-probe.png" "$artifacts/remote-probe.png"

# The session steps, as far as the views go.
if [ "$mode" = direct ] && [ "$direct_session" != yes ]; then
    skip "a session over the direct route" "the direct peer tunnel in the application"
elif [ "$macs_section" != yes ]; then
    skip "the dashboard lists the other host and opens it" "the dashboard's Macs section"
else
    # → the dashboard lists the other host without a click, although it published itself after
    # this host listed the account's Macs (the next pass of this host's pipeline lists them
    # again); its online list opens by itself and the panel grows to hold it. Open it from its row.
    until_popover macs_listed || fail "the dashboard does not list the second host"
    [ "$mode" = public ] && echo "the dashboard listed the second host" \
        "$(awk -v a="$published_at" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s after it published itself"
    find_popover || fail "no popover window"
    shot dashboard-lists-second-host "$popover"
    # → its status dot says, on hover, what the host picker says of it.
    # The tip shows above the row (the popover lies at the screen's bottom): that band changes.
    tip_band=$(identify -format %w "$POPOVER_PNG")x45+0+$((popover_height - macs_row_from_bottom - 60))
    convert "$POPOVER_PNG" -crop "$tip_band" +repage "$work/listed-band.png"
    xdotool mousemove $((px + macs_dot_x)) $((py + popover_height - macs_row_from_bottom))
    tip_shown() {
        local differing
        convert "$1" -crop "$tip_band" +repage "$work/band.png" || return 1
        differing=$(compare -metric AE "$work/band.png" "$work/listed-band.png" null: 2>&1) || true
        [ "$differing" -gt 0 ] 2>/dev/null
    }
    until_popover tip_shown || fail "the second host's dot shows no tool tip"
    shot dashboard-dot-tool-tip "$popover"
    xdotool mousemove $((px + macs_row_x)) $((py + popover_height - macs_row_from_bottom)) click 1
    viewer=$(timeout 60 xdotool search --sync --onlyvisible --name '^Tolvan Remote$' | head -1) ||
        fail "no controller window"
    # Its first picture once it has painted (a window just mapped is one colour).
    painted() { [ "$(identify -format %k "$1")" -gt 2 ]; }
    until_window "$viewer" painted || fail "the controller window does not paint"
    # It opens at its size at once (the remote picture changes it no more), in the work area.
    opened_at=$(frame_of "$viewer")
    in_work_area "$viewer" || fail "the controller window opened past the work area"
    shot controller-window "$viewer"
    shot screen-controller-window
fi
if { [ "$mode" = public ] || [ "$direct_session" = yes ]; } && [ "$macs_section" = yes ] && [ "$remote_screen" = yes ]; then
    # → the controller window shows the second host's screen: the probe's quarters, in two
    # pictures at the same place, where the click below aims.
    until_window "$viewer" probe_settled || fail "the viewer does not show the probe window"
    [ "$(frame_of "$viewer")" = "$opened_at" ] ||
        fail "the controller window went from $opened_at to $(frame_of "$viewer") with its picture"
    shot viewer-probe "$viewer"
    # Over the direct route that screen came through the tunnel: the record's address maps nothing.
    [ "$mode" = public ] || wait_line "$work/run/logs/remote-app.log" "Direct tunnel host TCP stream" 20
    # → typed at once, with no click, the keys reach the probe window: the remote screen has the
    # keyboard from the start.
    if [ "$focus_at_first_sight" = yes ]; then
        xdotool type --delay 30 "tolvan"
        for key in t o l v a n; do wait_line "$work/probe.out" "key $key" 20; done
    else
        skip "typing into the remote screen as soon as it shows" "the remote screen's focus at first sight"
    fi
    # → a click and typed text reach the probe window.
    xdotool mousemove --window "$viewer" "$probe_x" "$probe_y" click 1
    wait_line "$work/probe.out" "click 1 " 20
    xdotool type --delay 30 "bdfh"
    for key in b d f h; do wait_line "$work/probe.out" "key $key" 20; done

    # → copy and paste both ways with the viewer's shortcuts (Super as Command), with a command
    # running in the second host's terminal that writes down every line it reads and an
    # interrupt: the line it printed, selected there, lands on this host's clipboard, and this
    # host's text is pasted into it, while the command goes on.
    terminal=$(remote_x xdotool search --name "^Terminal on the second host\$" 2>/dev/null | head -1) || true
    if [ -z "$terminal" ]; then
        skip "copy and paste with the second host's terminal" "a terminal on the second host (the run as root)"
    else
        marks=$work/terminal-marks
        remote_x xdotool windowactivate --sync "$terminal"
        remote_x xdotool type --delay 5 "clear; trap 'echo interrupted >>$marks' INT; echo from the second host; echo running >>$marks; while read -r line; do echo \"read: \$line\" >>$marks; done"
        remote_x xdotool key Return
        wait_line "$marks" "running" 20
        # The person selects the printed line, the terminal's first (a triple click there).
        remote_x xdotool mousemove --window "$terminal" 40 8 click --repeat 3 --delay 80 1
        until_equal "from the second host" remote_x xclip -o -selection primary ||
            fail "the line was not selected in the second host's terminal"
        xdotool key super+c
        until_equal "from the second host" xclip -o -selection clipboard ||
            fail "the second host's selection did not arrive here"
        # It is this host's primary selection too: a middle click or Shift+Insert pastes it.
        until_equal "from the second host" xclip -o -selection primary ||
            fail "the copy did not set this host's primary selection"
        printf 'from the local host\n' | xclip -quiet -selection clipboard >/dev/null 2>&1 &
        helpers+=($!)
        until_equal "from the local host" xclip -o -selection clipboard || fail "xclip did not take this host's clipboard"
        xdotool key super+v
        wait_line "$marks" "read: from the local host" 20
        ! grep -q interrupted "$marks" || fail "the copy or the paste interrupted the terminal's command"
        shot viewer-terminal-pasted "$viewer"
        remote_x xdotool windowactivate --sync "$(remote_x xdotool search --name '^Tolvan Probe$' | head -1)"
    fi

    # → the Display menu lists the second host's two monitors; DP-2 is shown, then DP-1 again.
    # open_display_menu: the menu is a popup window of the application's own: the visible one of
    # its class that was not there before the click. Its place in menu_x, menu_y, menu_height.
    viewer_class=$(xprop -id "$viewer" WM_CLASS | sed -n 's/^WM_CLASS[^=]*= "\([^"]*\)".*/\1/p')
    [ -n "$viewer_class" ] || fail "the controller window names no class"
    open_display_menu() {
        local before menu="" X Y WIDTH HEIGHT SCREEN WINDOW
        before=$(xdotool search --onlyvisible --classname "^$viewer_class\$" 2>/dev/null | sort)
        xdotool mousemove --window "$viewer" "$display_button_x" "$display_button_y" click 1
        for _ in $(seq 1 2000); do
            menu=$(comm -13 <(echo "$before") <(xdotool search --onlyvisible --classname "^$viewer_class\$" 2>/dev/null |
                sort) | head -1)
            [ -n "$menu" ] && break
        done
        [ -n "$menu" ] || fail "the Display menu did not open"
        eval "$(xdotool getwindowgeometry --shell "$menu")"
        menu_x=$X menu_y=$Y menu_height=$HEIGHT
    }
    # choose_display N NAME COUNT: the Nth of the menu's two items, which the host shares for the
    # COUNTth time.
    choose_display() {
        xdotool mousemove $((menu_x + 30)) $((menu_y + menu_height * (2 * $1 - 1) / 4)) click 1
        wait_line "$work/run/logs/remote-app.log" "status: Sharing $2 with Tolvan Remote." 20 "$3"
    }
    not_probe() { ! probe_shown "$1"; }
    open_display_menu
    shot display-menu-two-monitors
    choose_display 2 DP-2 1
    until_window "$viewer" not_probe || fail "the viewer still shows DP-1 after DP-2 was chosen"
    shot viewer-dp-2 "$viewer"
    open_display_menu
    choose_display 1 DP-1 1
    until_window "$viewer" probe_shown || fail "the viewer does not show DP-1 again"
    # → DP-2 chosen once more, the second host's DP-2 goes (xrandr there): the viewer shows DP-1
    # again by itself, and the menu lists DP-1 alone until DP-2 comes back.
    open_display_menu
    choose_display 2 DP-2 2
    until_window "$viewer" not_probe || fail "the viewer still shows DP-1 after DP-2 was chosen again"
    removed=$(date +%s.%N)
    remote_x xrandr --delmonitor DP-2
    until_window "$viewer" probe_shown || fail "the viewer does not show DP-1 after DP-2 went"
    echo "the viewer showed DP-1 $(awk -v a="$removed" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }') s after DP-2 went"
    shot viewer-after-monitor-removed "$viewer"
    remote_x xrandr --setmonitor DP-2 960/254x1080/286+960+0 none

    if [ "$close_ends_session" = yes ]; then
        # → closing the controller window (its window manager's close) ends the session: the
        # second host says so in its log and its dashboard offers no Stop Session; reopened from
        # the dashboard's row, the window starts afresh with the picker and a new session.
        ended=$(grep -c -F "status: Waiting for a signed-in device." "$work/run/logs/remote-app.log" || true)
        xdotool windowactivate --sync "$viewer" key alt+F4
        wait_line "$work/run/logs/remote-app.log" "status: Waiting for a signed-in device." 20 $((ended + 1))
        panel=$(remote_x xdotool search --onlyvisible --name '^Tolvan Remote Panel$' | head -1) ||
            fail "no dashboard window on the second host"
        stop_gone() { ! near "$1" "$remote_stop_ground_x" "$remote_stop_y" "0.91 0.31 0.32"; }
        for _ in $(seq 1 200); do
            remote_x import -window "$panel" "$work/remote-dashboard.png" && stop_gone "$work/remote-dashboard.png" && break
        done
        stop_gone "$work/remote-dashboard.png" || fail "the second host's dashboard still shows Stop Session"
        cp "$work/remote-dashboard.png" "$artifacts/remote-dashboard-after-close.png"
        open_from_dashboard 2
        until_window "$viewer" painted || fail "the reopened controller window does not paint"
        in_work_area "$viewer" || fail "the reopened controller window reaches past the work area"
        ! probe_shown "$work/window.png" || fail "the reopened window shows the closed session's screen"
        shot reopened-window "$viewer"
        wait_line "$work/run/logs/remote-app.log" "Claimed remote session" 60 2
        until_window "$viewer" probe_shown || fail "the reopened window's session does not show the probe"
    else
        skip "closing the controller window ends the session" "the window's close to disconnect"
    fi

    # → stop the session from the second host's dashboard (a window there: no tray).
    panel=$(remote_x xdotool search --onlyvisible --name '^Tolvan Remote Panel$' | head -1) ||
        fail "no dashboard window on the second host"
    stop_shown() { near "$1" "$remote_stop_ground_x" "$remote_stop_y" "0.91 0.31 0.32"; }
    for _ in $(seq 1 200); do
        remote_x import -window "$panel" "$work/remote-dashboard.png" && stop_shown "$work/remote-dashboard.png" && break
    done
    stop_shown "$work/remote-dashboard.png" || fail "the second host's dashboard shows no Stop Session"
    cp "$work/remote-dashboard.png" "$artifacts/remote-dashboard-connected.png"
    # Relative to the window itself: the geometry openbox reports for a framed window is offset.
    remote_x xdotool mousemove --window "$panel" "$remote_stop_x" "$remote_stop_y" click 1
    stopped() { ! probe_shown "$1"; }
    until_window "$viewer" stopped || fail "the viewer still shows the second host after its stop"
    shot session-stopped "$viewer"
    # No key that could interrupt a program reached the second host.
    ! grep -q '^control ' "$work/probe.out" || fail "the probe window got $(grep '^control ' "$work/probe.out" | head -1)"

    if [ "$mode" = direct ]; then
        # → a new session, then the second host's application is killed: within 3 s the controller
        # window lays its recovery overlay over the picture (the probe's red quarter washed out, the
        # red Cancel connection button below it), though the tunnel itself notices nothing yet.
        open_from_dashboard 3
        until_window "$viewer" probe_settled || fail "the new session does not show the probe"
        remote_app=$(remote_app_pid) || fail "the second host's application is not running"
        recovering() {
            local w h red="0.91 0.31 0.32"
            read -r w h < <(identify -format "%w %h\n" "$1") || return 1
            near "$1" $((w / 2 - 100)) $((h - 50)) "$red" && near "$1" $((w / 2 + 100)) $((h - 50)) "$red" &&
                ! near "$1" "$probe_x" "$probe_y" "1 0 0"
        }
        killed=$(date +%s.%N)
        kill -KILL "$remote_app"
        after=$(seconds_until "$viewer" recovering "$killed") || fail "the controller window does not show the lost host"
        echo "the controller window showed the session reconnecting $after s after the second host was killed"
        awk -v t="$after" 'BEGIN { exit !(t <= 3) }' || fail "the lost host showed only after $after s"
        shot viewer-host-killed "$viewer"
    fi
else
    skip "the controller window shows the probe's quarters" "the controller window's remote screen"
    skip "typed text and a click reach the probe window" "the controller window's remote screen"
    skip "copy and paste both ways" "the controller window's remote screen"
    skip "the display switch there and back" "the controller window's remote screen"
    skip "stop the session from the second host's dashboard" "the controller window's remote screen"
fi
for pid in "${helpers[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done

if [ "$mode" = public ]; then
    # → sign out through the dashboard's settings menu (its first entry), then quit through the
    # welcome screen's (its fourth): the run ends with the application.
    xdotool mousemove $((px + 315)) $((py + 30)) click 1
    wait_menu
    shot settings-menu
    xdotool key Down Return
    wait_line "$work/run.out" "status: Sign in to make this Mac available." 60 2
    until_popover welcome || fail "the welcome screen is not back"
    find_popover || fail "no popover window"
    shot signed-out "$popover"
    xdotool mousemove $((px + 306)) $((py + 28)) click 1
    wait_menu
    xdotool key Down Down Down Down Return
else
    # → Ctrl-C, as a terminal sends it to the run's process group.
    kill -INT -- "-$run_pid"
fi
timeout 90 tail --pid="$run_pid" -f /dev/null || fail "the run did not end"
status=0
wait "$run_pid" || status=$?
run_pid=
[ "$mode" = direct ] || [ "$status" = 0 ] || fail "the run ended with $status"

# Nothing of the run is left: none of its namespaces is still held, and no process that the run
# had to end itself.
! grep -F "was left; it is ended" "$work/run.out" || fail "the run left processes behind"
held=$(run_namespaces_held "$work/run")
[ -z "$held" ] || fail "the run's namespaces outlived it (holder, namespace): $held"
# And no router mapping: every port a host mapped on its router (UPnP) it deleted again as it
# ended; a real router keeps what a host leaves.
unreleased() {
    python3 - "$1" <<'EOF'
import base64, json, re, sys
mapped, deleted = set(), set()
for line in open(sys.argv[1]):
    body = base64.b64decode(json.loads(line).get("base64", "")).decode("utf-8", "replace")
    action = re.search(r"<u:(\w+)", body)
    port = re.search(r"<NewExternalPort>(\d+)</NewExternalPort>", body)
    protocol = re.search(r"<NewProtocol>(\w+)</NewProtocol>", body)
    if not action or not port:
        continue
    key = port.group(1) + "/" + (protocol.group(1) if protocol else "?")
    if action.group(1) in ("AddPortMapping", "AddAnyPortMapping"):
        mapped.add(key)
    elif action.group(1) == "DeletePortMapping":
        deleted.add(key)
print("nothing was mapped" if not mapped else " ".join(sorted(mapped - deleted)))
EOF
}
# The local host of the public route signed out before it quit: a signed-out host forgets its
# device id and releases nothing, at its sign-out or its quit.
records=()
if [ "$mode" = direct ] || [ "$signed_out_host_releases" = yes ]; then
    records+=("$work/run/logs/router-requests.jsonl")
else
    skip "the local host's router mappings released after its sign-out" "the host's sign-out to release them"
fi
[ "$mode" = public ] && records+=("$work/run/logs/remote-router-requests.jsonl")
for record in "${records[@]}"; do
    left=$(unreleased "$record") || fail "$record cannot be read"
    [ -z "$left" ] || fail "the router of $record keeps mappings: $left"
done
echo "PASS"
