#!/usr/bin/env bash
# What each engine library exports: the interface library the console links
# its interface (orvo::lyn) and nothing else, the engine library it loads the
# test control (standin::control, and its plain C entries lyn_standin_*, the
# interface library's entry among them), nothing else. Usage: check_exports.sh <interface library> <engine library>
set -euo pipefail
front=${1:?usage: check_exports.sh <interface library> <engine library>}
engine=${2:?usage: check_exports.sh <interface library> <engine library>}
status=0

# check <library> <what> <allowed pattern> <needed symbol...>
check() {
    local lib=$1 what=$2 allowed=$3
    shift 3
    local symbols others
    symbols=$(nm -D --defined-only -C "$lib" | cut -d' ' -f3-)
    # Without these the library is not what it should be, and the check
    # below would pass on anything.
    for needed in "$@"; do
        if ! grep -qF -- "$needed" <<<"$symbols"; then
            echo "$(basename "$lib"): not exported: $needed"
            status=1
        fi
    done
    others=$(grep -vE "$allowed" <<<"$symbols" || true)
    if [ -n "$others" ]; then
        echo "$(basename "$lib") exports beyond $what ($(wc -l <<<"$others")):"
        head -n 40 <<<"$others"
        status=1
    fi
    echo "$(basename "$lib"): $(wc -l <<<"$symbols") symbols exported"
}

check "$front" "the interface" '^orvo::lyn::' \
    'orvo::lyn::ILYNEngine::Instance()' 'orvo::lyn::IRoom::obtain(' \
    'orvo::lyn::IVideoRenderView::CreateVideoRenderView(' 'orvo::lyn::IMVideo::getVideo('
check "$engine" "the test control" '^(standin::control::|lyn_standin_)' \
    'standin::control::reset()' 'lyn_standin_set_network_condition' 'lyn_standin_entry'
# The interface library is loaded by every program that links the engine:
# it needs nothing beyond the C and C++ runtime.
heavy=$(readelf -d "$front" | grep -E 'NEEDED' | grep -vE '\[(libstdc\+\+|libm|libgcc_s|libc|libasan|libubsan|libtsan|ld-linux[^]]*)\.so[^]]*\]' || true)
if [ -n "$heavy" ]; then
    echo "$(basename "$front") needs more than the C and C++ runtime:"
    echo "$heavy"
    status=1
fi
# Nor does it run anything of its own when it is loaded.
initialisers=$(nm -C "$front" | grep -F '_GLOBAL__sub_I_' || true)
if [ -n "$initialisers" ]; then
    echo "$(basename "$front") runs static initialisers when it is loaded:"
    echo "$initialisers"
    status=1
fi
[ "$status" -eq 0 ] && echo "exports: each library exports what it is for"
exit "$status"
