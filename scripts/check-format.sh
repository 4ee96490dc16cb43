#!/usr/bin/env bash
# Fails, naming each file, when a tracked C++ file differs from what
# clang-format makes of it with the root .clang-format. Fix with:
#   git ls-files '*.cpp' '*.h' | xargs clang-format -i
set -euo pipefail
cd "$(dirname "$0")/.."
differ=()
while IFS= read -r -d '' f; do
    clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || differ+=("$f")
done < <(git ls-files -z '*.cpp' '*.h')
if [ ${#differ[@]} -gt 0 ]; then
    echo "clang-format: ${#differ[@]} file(s) differ:"
    printf '  %s\n' "${differ[@]}"
    exit 1
fi
echo "clang-format: all files formatted"
