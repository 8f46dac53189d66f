# Sourced by the benchmarks that use scikit-learn (python3-sklearn):
#
#   . "$ROOT/bench/common/sklearn.sh"
#   PYTHON="$(sklearn_python)"
#
# Prints ZEB_BENCH_PYTHON when set, else the first of Debian's python3 and
# the python3 on the PATH that can import sklearn; nothing when none can.
sklearn_python() {
    if [ -n "${ZEB_BENCH_PYTHON:-}" ]; then
        echo "$ZEB_BENCH_PYTHON"
        return
    fi
    local p
    for p in /usr/bin/python3 python3; do
        if "$p" -c 'import sklearn' 2>/dev/null; then
            echo "$p"
            return
        fi
    done
}
