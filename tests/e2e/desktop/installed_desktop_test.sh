#!/bin/bash
# The Debian package as a person installs and removes it, in a throwaway root: a private mount
# namespace over an overlay of /, whose changes go to a folder of this test's and go with it, so
# the machine's own packages are never touched. apt installs the package there and its desktop
# entry becomes the handler of the sign-in's URL scheme; the run (scripts/run --installed)
# starts the installed application against the local stand-ins on this test's desktop; it
# reaches Ready and registers its login watchdog's autostart entry with the package's build;
# with the entry removed the dashboard offers Start at login, whose row registers it again and
# clears; quitting from the settings menu removes it; apt purges the package and nothing of it
# is left in the system's folders that was not there before the install (a package this machine
# has installed is purged in the throwaway root first). Screenshots of the steps go to the
# artifact folder.
# Needs root (CI runs as root).
#
# Arguments: the package, the run script, the build tree, the waitsel helper, the artifact folder.
set -euo pipefail
deb=$1 run_script=$2 build=$3 waitsel=$4 artifacts=$5
# Root of the machine, not of a user namespace (where netns-run maps another user to root).
[ "$(id -u)" = 0 ] && [ "$(awk '{print $1, $2}' /proc/self/uid_map)" = "0 0" ] ||
    { echo "SKIP: installing into an overlay of / needs root"; exit 77; }
# Everything below runs in a mount namespace of its own: its mounts go with its last process.
if [ -z "${TOLVAN_INSTALL_NAMESPACE:-}" ]; then
    TOLVAN_INSTALL_NAMESPACE=1 exec unshare --mount --propagation private -- "$0" "$@"
fi
here=$(dirname "$(realpath "$0")")
source_tree=$(realpath "$(dirname "$run_script")/..")
. "$here/run-namespaces.sh"
. "$here/dashboard.sh"
app_id=com.dovrel.tolvanremote
work=$(mktemp -d)
root=$work/root
POPOVER_PNG=$work/popover.png
rm -rf "$artifacts" && mkdir -p "$artifacts"
run_pid=
cleanup() {
    end_run "$run_pid" "$work/run"
    cp "$work"/run.out "$work"/*.log "$artifacts/" 2>/dev/null || true
    WAITSEL=$waitsel "$here/xstack.sh" stop "$work/x"
    # The root's mounts go before anything is removed: nothing is ever deleted through them.
    umount --recursive --lazy "$root" 2>/dev/null || true
    umount --lazy "$work/layer" 2>/dev/null || true
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; tail -n 40 "$work/run.out" >&2 2>/dev/null || true; exit 1; }
step=0
shot() {
    step=$((step + 1))
    import -window "${2:-root}" "$artifacts/$(printf %02d "$step")-$1.png" || fail "no screenshot of $1"
}

# The throwaway root: / below a layer in memory that takes every change. The kernel's file
# systems, the test's temporary folder (the desktop's sockets, the run's state) and the source
# tree (the stand-ins of the build) are the machine's own, bound in.
mkdir -p "$work/layer" "$root"
mount -t tmpfs tmpfs "$work/layer"
mkdir -p "$work/layer/upper" "$work/layer/work"
mount -t overlay overlay -o "lowerdir=/,upperdir=$work/layer/upper,workdir=$work/layer/work" "$root"
for dir in /proc /sys /dev /dev/pts /dev/shm /tmp "$source_tree"; do mount --bind "$dir" "$root$dir"; done
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive "$@"; }

# What of the product the root holds: paths named after it in the system's folders, files of the
# desktop's caches that name it, and the layer's entries below /opt and /usr with their type (a
# file of the machine's that was deleted is a whiteout there, a character device), beside the
# caches that any package's install rewrites. The purge must leave no more than the install found.
holdings() {
    {
        find "$root/opt" "$root/usr" "$root/etc" "$root/var" -xdev \( -iname '*tolvan*' -o -iname "*$app_id*" \) \
            -printf 'named %p\n' 2>/dev/null || true
        grep -rlF "$app_id" "$root/usr/share/applications" "$root/usr/share/icons/hicolor" 2>/dev/null |
            sed 's/^/cached /' || true
        (cd "$work/layer/upper" && find opt usr -not -type d -printf 'layer %y %p\n' 2>/dev/null) |
            grep -v -x -e 'layer f usr/share/applications/mimeinfo.cache' \
                -e 'layer f usr/share/icons/hicolor/icon-theme.cache' || true
    } | sed "s|$root/|/|" | sort
}

# → a root without the package: one this machine has installed (or whose configuration it kept)
# is purged there first, so that apt installs this build's package and not keeps the machine's.
status=$(in_root dpkg-query -W -f '${db:Status-Status}' tolvan-remote 2>/dev/null || true)
if [ -n "$status" ] && [ "$status" != not-installed ]; then
    in_root apt-get purge -y -q tolvan-remote >"$work/apt-purge-before.log" 2>&1 ||
        fail "apt did not purge the machine's package: $(tail -n 20 "$work/apt-purge-before.log")"
fi
holdings >"$work/before.txt"

# → installed with apt, from the file alone: every dependency is on this machine (what it only
# recommends may not be, and no package is fetched).
cp "$deb" "$work/"
in_root apt-get install -y -q --no-install-recommends "$work/$(basename "$deb")" >"$work/apt-install.log" 2>&1 ||
    fail "apt did not install the package: $(tail -n 20 "$work/apt-install.log")"
version=$(in_root dpkg-query -W -f '${Version}' tolvan-remote)
bundle=$(sed -n 's/^TOLVAN_INSTALLED_BUNDLE:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -x "$root$bundle/Contents/MacOS/tolvan-remote" ] || fail "no application at $bundle"
grep -q "^x-scheme-handler/$app_id.auth=.*$app_id.desktop" "$root/usr/share/applications/mimeinfo.cache" ||
    fail "the desktop entry does not handle the URL scheme $app_id.auth"

# → the installed application on this test's desktop, signed in by the run, until Ready.
WAITSEL=$waitsel "$here/xstack.sh" start "$work/x"
export DISPLAY=$(cat "$work/x/display")
setsid chroot "$root" "$run_script" "$build" --installed --local-only --state "$work/run" >"$work/run.out" 2>&1 </dev/null &
run_pid=$!
wait_line "$work/run.out" "status: Ready. Open Tolvan Remote on a signed-in device." 180
home=$work/run/home
entry=$home/config/autostart/$app_id.watchdog.desktop
[ -f "$entry" ] || fail "the installed application registered no login watchdog"
grep -qxF "Exec=\"$bundle/Contents/MacOS/Sentrel\" \"--watchdog\"" "$entry" ||
    fail "the autostart entry does not start the bundle's watchdog: $(grep Exec "$entry")"
# The build the registration recorded is the package's revision: the version shown in the
# settings menu (its screenshot below) is the package's.
grep -qxF "tolvanRemoteRecoveryRegisteredBuild=s:${version##*-}" "$home/config/tolvan-remote/defaults.ini" ||
    fail "the registration did not record the package's build ${version##*-}"

# → the entry removed, as a person turns start at login off by hand: the dashboard's permission
# row offers it again, its Enable registers the entry anew and the row goes.
rm "$entry"
icon=$(timeout 30 xdotool search --sync --onlyvisible --classname '^tolvan-remote$' | head -1) || fail "no tray icon"
for attempt in 1 2 3 4; do
    eval "$(xdotool getwindowgeometry --shell "$icon")"
    xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
    saw_line "$work/run.out" "The panel is shown" 10 && break
    [ "$attempt" -lt 4 ] || fail "the popover did not open"
done
find_popover || fail "no popover window"
# The red mark of the permission banner's one row, and the row's Enable (points in the popover).
start_row() { near "$1" 17 106 "0.91 0.31 0.31"; }
no_start_row() { ! start_row "$1"; }
until_popover start_row || fail "the dashboard offers no Start at Login"
shot start-at-login-offered "$popover"
xdotool mousemove --window "$popover" 298 106 click 1
wait_line "$work/run.out" "status: Tolvan Remote will start automatically after login." 30
[ -f "$entry" ] && grep -qxF "Exec=\"$bundle/Contents/MacOS/Sentrel\" \"--watchdog\"" "$entry" ||
    fail "Start at Login registered no watchdog entry"
until_popover no_start_row || fail "the Start at Login row stays"
shot start-at-login-enabled "$popover"

# → the settings menu (its last line is the version) quits without recovery: the entry goes
# and the run ends with the application.
find_popover || fail "no popover window"
xdotool mousemove --window "$popover" 315 30 click 1
menu=
for _ in $(seq 1 1000); do
    menu=$(xdotool search --onlyvisible --classname '^tolvan-remote$' | grep -v -x -e "$icon" -e "$popover" | head -1) || true
    [ -n "$menu" ] && break
done
[ -n "$menu" ] || fail "no settings menu"
eval "$(xdotool getwindowgeometry --shell "$menu")"
import -window root -crop "${WIDTH}x$HEIGHT+$X+$Y" "$artifacts/$(printf %02d $((++step)))-settings-menu.png"
xdotool key Up Return
timeout 90 tail --pid="$run_pid" -f /dev/null || fail "the run did not end after the quit"
wait "$run_pid" || fail "the run ended with $?"
run_pid=
[ ! -e "$entry" ] || fail "the quit left the watchdog entry"

# → purged: nothing of the package is left in the system's folders. The root's changes are in
# its layer: beside the package database and the desktop's caches, no file may stay below /opt
# or /usr, nothing there or in /etc and /var is named after the product, and no cache names it,
# unless it was so before the install.
in_root apt-get purge -y -q tolvan-remote >"$work/apt-purge.log" 2>&1 ||
    fail "apt did not purge the package: $(tail -n 20 "$work/apt-purge.log")"
holdings >"$work/after.txt"
left=$(comm -13 "$work/before.txt" "$work/after.txt")
[ -z "$left" ] || fail "left after the purge, beside what was there before the install: $left"
echo "PASS"
