# Sourced by the package tests: fail, a temporary folder $tmp, and the console
# whose process id the test puts in $pid, stopped at exit (a child of the test
# or not), the folder removed.
fail() { echo "FAIL: $*" >&2; exit 1; }

tmp=$(mktemp -d)
pid=
cleanup() {
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill "$pid"
        wait "$pid" 2>/dev/null || true
        for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT
