# Sourced by the shell benchmarks that time SQL forms against each other:
#
#   . "$ROOT/bench/common/rounds.sh"
#   FORMS=(floor_read form_a form_b)   # shell functions, one statement each
#   bench_rounds "$ROUNDS"             # fills best[form] (seconds)
#   ratio "${best[form_a]}" "${best[floor_read]}"
#
# The forms take turns in every round, and each keeps its fastest round, so
# that a round slowed down by other work on the machine does not count.
declare -A best

# Seconds taken by one command.
seconds() {
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    echo "$end - $start" | bc -l
}

bench_rounds() {
    local round f s
    for f in "${FORMS[@]}"; do best[$f]=999999; done
    for round in $(seq 1 "$1"); do
        for f in "${FORMS[@]}"; do
            s=$(seconds "$f")
            best[$f]=$(echo "if ($s < ${best[$f]}) $s else ${best[$f]}" | bc -l)
            printf 'round %d %-15s %8.3f s\n' "$round" "$f" "$s"
        done
    done
}

ratio() { echo "scale=3; $1 / $2" | bc -l; }
