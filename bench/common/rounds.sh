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
# Figures are printed and parsed with a decimal point whatever the locale.
export LC_NUMERIC=C
declare -A best took
BENCH_ROUNDS=0

# Seconds taken by one command; fails as the command does. (It runs in a
# command substitution, where bash does not apply set -e: without the
# explicit return a failing form would be timed like any other.)
seconds() {
    local start end
    start=$(date +%s.%N)
    "$@" >/dev/null || return
    end=$(date +%s.%N)
    echo "$end - $start" | bc -l
}

bench_rounds() {
    local round f s
    if ! [[ "$1" =~ ^[1-9][0-9]*$ ]]; then
        echo "the number of rounds must be a whole number of at least 1, not '$1'" >&2
        return 1
    fi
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

# $1 / $2 to three decimals, with its leading zero (0.579, not bc's .579).
ratio() { printf '%.3f' "$(echo "scale=6; $1 / $2" | bc -l)"; }

# "a b c ... (median m)": took[$1,round] / took[$2,round] for every round,
# and their median (of an even number of rounds, the mean of the middle
# two), worked out from the ratios before they are rounded for printing.
round_ratios() {
    local round r shown=() ratios=() median
    for round in $(seq 1 "$BENCH_ROUNDS"); do
        r=$(echo "scale=6; ${took[$1,$round]} / ${took[$2,$round]}" | bc -l)
        ratios+=("$r")
        shown+=("$(printf '%.2f' "$r")")
    done
    median=$(printf '%s\n' "${ratios[@]}" | sort -g |
        awk '{v[NR] = $1} END {printf "%.2f", (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}')
    printf '%s (median %s)' "${shown[*]}" "$median"
}
