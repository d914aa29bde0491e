#!/bin/bash
# The account through the real panels on a desktop (Xvfb, openbox, a tint2 tray) against a
# tolvan-cloud of the test's own: a verified account signs in through the popover, typed into its
# fields, with Return in the password field; the dashboard's settings menu opens the deletion
# sheet, which is driven through its steps to its alert; "OK" signs out and the popover shows the
# sign-in panel again; quitting from its menu ends the application. With SCREENSHOTS set, the
# signed-in popover and the sheet's alert are captured there.
# Arguments: the application, tolvan-cloud and the waitsel helper.
set -euo pipefail
app=$1 cloud_bin=$2 waitsel=$3
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d)
app_pid= cloud_pid=
cleanup() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
    [ -n "$cloud_pid" ] && kill "$cloud_pid" 2>/dev/null || true
    WAITSEL=$waitsel "$here/xstack.sh" stop "$work/x"
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; for f in "$work"/*.err; do echo "--- $f" >&2; tail -30 "$f" >&2; done; exit 1; }
# wait_line FILE TEXT [N]: until the file holds its Nth line with TEXT (the time-out only guards a hang).
wait_line() {
    local n=${3:-1} seen
    seen=$(timeout 20 grep -F -m "$n" -- "$2" < <(tail -n +1 -F "$1" 2>/dev/null) | wc -l) || true
    [ "$seen" = "$n" ] || fail "no line $2 ($n) in $1"
}

WAITSEL=$waitsel "$here/xstack.sh" start "$work/x"
export DISPLAY=$(cat "$work/x/display")

# The cloud, on a port it picks, and a verified account made through its REST calls.
"$cloud_bin" --data-dir "$work/cloud" --port 0 --serve-outbox >"$work/cloud.out" 2>"$work/cloud.err" &
cloud_pid=$!
wait_line "$work/cloud.out" "listening on"
base=$(sed -n 's/.*listening on \(https:[^ ]*\).*/\1/p' "$work/cloud.out")
email=ada@tolvan.test password=secret-pass-1
call() { curl -sS --cacert "$work/cloud/tls/ca.pem" -H 'Content-Type: application/json' \
    -H 'X-Goog-Api-Key: tolvan-local-api-key' "$@"; }
token=$(call -d "$(jq -n --arg e "$email" --arg p "$password" '{email:$e,password:$p,returnSecureToken:true}')" \
    "$base/identity/v1/accounts:signUp" | jq -r '.idToken // empty')
[ -n "$token" ] || fail "the account could not be made"
call -d "$(jq -n --arg t "$token" '{requestType:"VERIFY_EMAIL",idToken:$t}')" \
    "$base/identity/v1/accounts:sendOobCode" >/dev/null
link=$(call "$base/identity/outbox" | jq -r --arg e "$email" '[.messages[] | select(.to == $e)] | last | .link')
curl -sS --cacert "$work/cloud/tls/ca.pem" -o /dev/null "$link"

mkdir -p "$work/home/data" "$work/home/config/tolvan-remote" "$work/home/cache"
cat >"$work/home/config/tolvan-remote/settings.ini" <<SETTINGS
[identity]
accountsUrl=$base/identity/v1
accountsV2Url=$base/identity/v2
tokenUrl=$base/identity/v1/token

[cloud]
caFile=$work/cloud/tls/ca.pem
accountService=$base/tolvanRemoteAccess
documentStore=$base/firestore
realtimeDatabase=$base/realtimedb

[keychain]
file=$work/home/keychain.json
SETTINGS
env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config" \
    XDG_CACHE_HOME="$work/home/cache" XDG_RUNTIME_DIR="$work/x/run" DISPLAY="$DISPLAY" QT_QPA_PLATFORM=xcb \
    QT_QUICK_BACKEND=software "$app" >"$work/app.out" 2>"$work/app.err" &
app_pid=$!

icon=$(timeout 15 xdotool search --sync --onlyvisible --classname '^tolvan-remote$' | head -1) || fail "no tray icon"
eval "$(xdotool getwindowgeometry --shell "$icon")"
X0=$X Y0=$Y W0=$WIDTH H0=$HEIGHT
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
wait_line "$work/app.err" "The panel is shown"
popover=$(xdotool search --onlyvisible --name '^Tolvan Remote Panel$' | head -1) || fail "no popover window"
# Points within the 342-wide panel (its layout is fixed): each click in the window's own frame.
click() { xdotool mousemove --window "$1" "$2" "$3" click 1; }
# Opens a settings menu by its gear at X Y of the popover and waits until it shows: a visible window
# of the application besides the icon and the popover (keys pressed before it takes the keyboard
# would be lost). The host here retries its start every few seconds, and the problem banner comes
# and goes with each attempt: the popover, held above its icon, moves by the banner's height, and a
# click that the move overtakes between pointing and pressing lands beside the gear. The gear is
# then clicked again until the menu shows.
open_menu() {
    local until=$((SECONDS + 60))  # the bound only guards a hang
    while [ $SECONDS -lt $until ]; do
        click "$popover" "$1" "$2"
        local again=$((SECONDS + 3))
        while [ $SECONDS -lt $again ]; do
            xdotool search --onlyvisible --classname '^tolvan-remote$' | grep -q -v -x -e "$icon" -e "$popover" && return 0
        done
    done
    fail "no settings menu ($3)"
}

# Welcome → Sign in; the address and the password typed into the real fields; Return in the
# password field signs in, as the button does.
click "$popover" 171 311
click "$popover" 150 182
xdotool type --delay 15 "$email"
click "$popover" 150 232
xdotool type --delay 15 "$password"
xdotool key Return
wait_line "$work/app.err" "The Host service is ready"
grep -qF -- "$password" "$work/app.err" "$work/app.out" && fail "the password is in the log"
if [ -n "${SCREENSHOTS:-}" ]; then import -window "$popover" "$SCREENSHOTS/signed-in-desktop.png"; fi

# The settings menu's "Delete Account": the eighth item the keyboard reaches.
open_menu 315 31 dashboard
xdotool key Down Down Down Down Down Down Down Down Return
sheet=$(timeout 15 xdotool search --sync --onlyvisible --name '^Delete Account$' | head -1) || fail "no deletion sheet"
click "$sheet" 124 188                            # Continue to Delete Account
click "$sheet" 170 193                            # the password field
xdotool type --delay 15 "$password"
click "$sheet" 128 240                            # Permanently Delete Account
wait_line "$work/app.err" "The account deletion was accepted"
eval "$(xdotool getwindowgeometry --shell "$sheet")"
if [ -n "${SCREENSHOTS:-}" ]; then import -window "$sheet" "$SCREENSHOTS/delete-account-desktop.png"; fi

# The alert's OK (centred, 33 px below the middle) signs out: the sheet goes, the panel asks to sign in.
click "$sheet" 171 $((HEIGHT / 2 + 33))
wait_line "$work/app.err" "Sign in to make this Mac available." 2
! xdotool search --onlyvisible --name '^Delete Account$' >/dev/null || fail "the sheet is still shown"

# Quit from the sign-in panel's settings menu (the popover shown again if the sheet hid it).
if ! xdotool search --onlyvisible --name '^Tolvan Remote Panel$' >/dev/null; then
    shown=$(grep -cF "The panel is shown" "$work/app.err")
    xdotool mousemove $((X0 + W0 / 2)) $((Y0 + H0 / 2)) click 1
    wait_line "$work/app.err" "The panel is shown" $((shown + 1))
fi
open_menu 306 28 sign-in
xdotool key Down Down Down Down Return
timeout 20 tail --pid="$app_pid" -f /dev/null || fail "the application did not end after its quit"
status=0
wait "$app_pid" || status=$?
app_pid=
[ "$status" = 0 ] || fail "the application ended with $status"
echo "PASS"
