# Sourced by the scripts that start scripts/run: how a test waits for a line of the run's logs, how
# it ends its run, and what a run left in its network namespaces. The run names each namespace beside the pid of the process that holds it
# (STATE/namespace-holders). A namespace's number ("net:[N]") names it only while something holds
# it: the kernel gives a freed number to the next new namespace, another program's, so only a
# namespace whose holder still lives is looked into.

# run_namespaces_held STATE: the "pid link" lines of the run's namespaces whose holders live.
run_namespaces_held() {
    local pid link
    [ -f "$1/namespace-holders" ] || return 0
    while read -r pid link; do
        [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" = "$link" ] && echo "$pid $link"
    done <"$1/namespace-holders"
    return 0
}
# end_run_leftovers STATE: ends every process in a namespace of the run that is still held, and
# then its holder (a run that was killed stops none of them).
end_run_leftovers() {
    local pid link proc
    run_namespaces_held "$1" | while read -r pid link; do
        for proc in /proc/[0-9]*; do
            [ "${proc#/proc/}" != "$pid" ] && [ "$(readlink "$proc/ns/net" 2>/dev/null)" = "$link" ] &&
                kill -KILL "${proc#/proc/}" 2>/dev/null
        done
        kill -KILL "$pid" 2>/dev/null
    done
    return 0
}
# end_run PID STATE: a test's clean-up of the run it started as PID (empty: none): the run is
# asked to stop and given the applications' bound for it, then killed, and its leftovers ended.
end_run() {
    if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then
        kill -TERM "$1" 2>/dev/null || true
        timeout 60 tail --pid="$1" -f /dev/null || kill -KILL "$1" 2>/dev/null || true
    fi
    end_run_leftovers "$2"
}

# saw_line / wait_line FILE TEXT [SECONDS] [N]: until the file holds its Nth line with TEXT (an
# event, not a time: the time-out only guards a hang; wait_line fails the test, through its
# fail function, when it does not).
saw_line() {
    local n=${4:-1} seen
    seen=$(timeout "${3:-30}" grep -F -m "$n" -- "$2" < <(tail -n +1 -F "$1" 2>/dev/null) | wc -l) || true
    [ "$seen" = "$n" ]
}
wait_line() { saw_line "$@" || fail "no line \"$2\" (${4:-1}) in $1"; }
