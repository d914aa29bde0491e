#!/bin/bash
# `make run --no-sign-in` after a run that signed its account in: the application starts signed
# out, although the earlier run's user is remembered in the run's keychain, and its host's other
# items stay there. Both runs are local only, on a virtual display of their own.
#
# Arguments: the run script, the build tree.
set -euo pipefail
run_script=$1 build=$2
here=$(dirname "$(realpath "$0")")
. "$here/run-namespaces.sh"
work=$(mktemp -d)
run_pid=
cleanup() {
    end_run "$run_pid" "$work/run"
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; tail -n 30 "$work"/run-*.out >&2 || true; exit 1; }
# run N OPTIONS...: starts the run (in a session of its own, as from a terminal).
run() {
    local n=$1
    shift
    env -u DISPLAY setsid "$run_script" "$build" --local-only --state "$work/run" "$@" >"$work/run-$n.out" 2>&1 </dev/null &
    run_pid=$!
}
# stop: Ctrl-C, as a terminal sends it to the run's process group.
stop() {
    kill -INT -- "-$run_pid"
    timeout 90 tail --pid="$run_pid" -f /dev/null || fail "the run did not end"
    wait "$run_pid" || true
    run_pid=
}
items() { jq -r '.items[] | .service + " " + .account' "$work/run/home/keychain.json" | sort; }
ready="status: Ready. Open Tolvan Remote on a signed-in device."
signed_out="status: Sign in to make this Mac available."

run 1
wait_line "$work/run-1.out" "$ready" 180
stop
items | grep -qx "com.dovrel.tolvanremote.identity current-user" || fail "the first run kept no signed-in user"
before=$(items)

run 2 --no-sign-in
# Whichever comes first: a restored user would be Ready without a sign-in.
first=$(timeout 120 grep -F -m 1 -e "$ready" -e "$signed_out" < <(tail -n +1 -F "$work/run-2.out" 2>/dev/null)) || true
[ "$first" = "tolvan-remote: $signed_out" ] || fail "the run with --no-sign-in started with \"$first\""
stop
[ "$(items)" = "$(grep -vx "com.dovrel.tolvanremote.identity current-user" <<<"$before")" ] ||
    fail "the keychain lost more than the signed-in user: $(items)"
echo "PASS"
