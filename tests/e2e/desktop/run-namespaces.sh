# Sourced by the scripts that start scripts/run: what a run left in its network namespaces. The
# run names each namespace beside the pid of the process that holds it (STATE/namespace-holders).
# A namespace's number ("net:[N]") names it only while something holds it: the kernel gives a
# freed number to the next new namespace, another program's, so only a namespace whose holder
# still lives is looked into.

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
