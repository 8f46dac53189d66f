# Sourced by the shell benchmarks that time SQL forms against each other:
#
#   . "$ROOT/bench/common/rounds.sh"
#   FORMS=(floor_read form_a form_b)   # shell functions, one statement each
#   bench_rounds "$ROUNDS"             # fills best[form] (seconds)
#   ratio "${best[form_a]}" "${best[floor_read]}"
#   round_ratios form_a form_b         # form_a / form_b in each round
#
# The forms take turns in every round, and each keeps its fastest round, so
# that a round slowed down by other work on the machine does not count.
# Every round's time is kept too (took[form,round]): on a machine whose
# cores run at a speed that changes from minute to minute (a virtual
# machine whose processors share physical cores with other guests), the
# ratios of forms run one after the other in the same round show how much
# the fastest-against-fastest figure owes to the moment each was taken.
declare -A best took
BENCH_ROUNDS=0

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
    BENCH_ROUNDS="$1"
    for round in $(seq 1 "$1"); do
        for f in "${FORMS[@]}"; do
            s=$(seconds "$f")
            took[$f,$round]=$s
            best[$f]=$(echo "if ($s < ${best[$f]}) $s else ${best[$f]}" | bc -l)
            printf 'round %d %-15s %8.3f s\n' "$round" "$f" "$s"
        done
    done
}

ratio() { echo "scale=3; $1 / $2" | bc -l; }

# "a b c ... (median m)": took[$1,round] / took[$2,round] for every round.
round_ratios() {
    local round list=()
    for round in $(seq 1 "$BENCH_ROUNDS"); do
        list+=("$(printf '%.2f' "$(ratio "${took[$1,$round]}" "${took[$2,$round]}")")")
    done
    printf '%s (median %s)' "${list[*]}" "$(printf '%s\n' "${list[@]}" | sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : sprintf("%.2f", (v[NR/2]+v[NR/2+1])/2)}')"
}
