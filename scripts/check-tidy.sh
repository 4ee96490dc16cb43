#!/usr/bin/env bash
# Runs clang-tidy (checks in the root .clang-tidy) in parallel over the
# tracked C++ sources of a configured and built tree; the build supplies
# compile_commands.json and the generated forms the sources include.
# Generated files (moc, uic) are not checked. Usage: check-tidy.sh <build dir>
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(cd "${1:?usage: check-tidy.sh <build dir>}" && pwd)
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
[ -f "$build/compile_commands.json" ] || { echo "no $build/compile_commands.json"; exit 1; }

# Translation units: the tracked sources (a Python pattern on the absolute
# path). Headers: the tracked headers, however the include path spells them
# (engine/../api/x.h), and nothing generated.
alternation() { sed 's/[.+]/\\&/g' | paste -sd '|'; }
sources="^$root/($(git ls-files '*.cpp' | alternation))\$"
headers="/($(git ls-files '*.h' | alternation))\$"

out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
run-clang-tidy -p "$build" -j "$jobs" -quiet -header-filter "$headers" "$sources" >"$out" 2>&1 ||
    status=$?
# One line per finding, each once, however many units include its header.
findings=$(sed -E 's/\x1b\[[0-9;]*m//g' "$out" |
    grep -E '(warning|error): .*\[[a-z0-9.,-]+\]$' |
    sed -E "s#^$root/##; s#^[a-z]+/\.\./##; s#,-warnings-as-errors\]#]#" | sort -u || true)
if [ "$status" -ne 0 ] || [ -n "$findings" ]; then
    if [ -n "$findings" ]; then
        echo "clang-tidy: $(printf '%s\n' "$findings" | wc -l) finding(s):"
        printf '%s\n' "$findings"
    else
        cat "$out"
    fi
    exit 1
fi
echo "clang-tidy: no findings"
