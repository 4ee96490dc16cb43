#!/usr/bin/env bash
# The engine library's dynamic symbols are its interface (orvo::lyn) and the
# test control (standin::control, and its plain C entries lyn_standin_*),
# nothing else. Usage: check_exports.sh <library>
set -euo pipefail
lib=${1:?usage: check_exports.sh <library>}
symbols=$(nm -D --defined-only -C "$lib" | cut -d' ' -f3-)
status=0
# Without these the library is not the engine at all, and the check below
# would pass on anything.
for needed in 'orvo::lyn::ILYNEngine::Instance()' 'orvo::lyn::IRoom::obtain(' \
    'orvo::lyn::IVideoRenderView::CreateVideoRenderView(' 'standin::control::reset()' \
    'lyn_standin_set_network_condition'; do
    if ! grep -qF -- "$needed" <<<"$symbols"; then
        echo "not exported: $needed"
        status=1
    fi
done
others=$(grep -vE '^(orvo::lyn::|standin::control::|lyn_standin_)' <<<"$symbols" || true)
if [ -n "$others" ]; then
    echo "exported beyond the interface and the test control ($(wc -l <<<"$others")):"
    head -n 40 <<<"$others"
    status=1
fi
[ "$status" -eq 0 ] && echo "exports: $(wc -l <<<"$symbols") symbols, all of the interface or the test control"
exit "$status"
