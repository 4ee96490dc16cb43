#!/usr/bin/env bash
# Which code may include which part of the engine: each folder of engine/
# only the folders below it, the console none, and tests only the engine's
# interface and the test control header, except the engine tests and
# benchmarks that link the engine's objects (named after the source root).
# Usage: check_layers.sh <source root> [inside test or benchmark name...]
set -euo pipefail
root=${1:?usage: check_layers.sh <source root> [inside...]}
shift
inside=" $* "
cd "$root"
status=0

# The quoted includes of the files given: "file:line:path".
includes() { grep -HnoE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]+"' "$@" 2>/dev/null |
    sed -E 's/:[[:space:]]*#[[:space:]]*include[[:space:]]*"/:/; s/"$//' || true; }
# Fails for each include of the files whose path matches the pattern.
forbid() {
    local what=$1 pattern=$2
    shift 2
    local bad
    bad=$(includes "$@" | P="$pattern" awk -F: '$3 ~ ENVIRON["P"]' || true)
    if [ -n "$bad" ]; then
        echo "$what:"
        sed 's/^/  /' <<<"$bad"
        status=1
    fi
}

engine='(^|/)engine/|^(core|scenario|glib|rooms|media|net|control|shim)/'
forbid "engine code reaching out of engine/ by a relative path" '^\.\./' engine/*/*.cpp engine/*/*.h
forbid "engine code including the interface other than through core/api.h" '^lyn[a-z_]*\.h$' \
    $(ls engine/*/*.cpp engine/*/*.h | grep -v '^engine/core/api\.h$')
forbid "the core including another part" '^(scenario|glib|rooms|media|net|control)/' engine/core/*.cpp engine/core/*.h
# The scenario's plans and shared terms: the core only, read by the rooms.
forbid "the scenario including a part above it" '^(glib|rooms|media|net|control)/' \
    engine/scenario/*.cpp engine/scenario/*.h
# The test control drives the rooms from above; nothing below includes it.
forbid "rooms including the test control" '^control/' engine/rooms/*.cpp engine/rooms/*.h
# The GLib layer under media and the network part: GLib and the core only.
forbid "the GLib layer including a part above it" '^(scenario|rooms|media|net|control)/' engine/glib/*.cpp engine/glib/*.h
bad=$(grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<(gst|gio|libsoup|json-glib|nice|X11)/' \
    engine/glib/*.cpp engine/glib/*.h || true)
if [ -n "$bad" ]; then
    echo "the GLib layer including more than GLib:"
    sed 's/^/  /' <<<"$bad"
    status=1
fi
forbid "rooms or control using the GLib layer, which is media's and the network's" '^glib/' \
    engine/rooms/*.cpp engine/rooms/*.h engine/control/*.cpp engine/control/*.h
forbid "media including rooms, network or control" '^(rooms|net|control)/' engine/media/*.cpp engine/media/*.h
forbid "the network part including rooms, media or control" '^(rooms|media|control)/' engine/net/*.cpp engine/net/*.h
forbid "the interface library including more of the engine than the core" '^(scenario|glib|rooms|media|net|control)/' \
    engine/shim/*.cpp engine/shim/*.h
# It is what every program linking the engine loads at start: nothing of
# GLib, GStreamer, libsoup or libnice, not even their headers.
bad=$(grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*<(gst/|glib|gio/|libsoup/|nice/|agent\.h)' \
    engine/shim/*.cpp engine/shim/*.h || true)
if [ -n "$bad" ]; then
    echo "the interface library including GLib, GStreamer or the network stack:"
    sed 's/^/  /' <<<"$bad"
    status=1
fi
forbid "the console including the engine" "$engine" $(git ls-files '*.cpp' '*.h' | grep -vE '^(engine|tests)/')

outside=()
for f in tests/*.cpp tests/support/* tests/bench/*.cpp; do
    name=$(basename "${f%.*}")
    case "$inside" in *" $name "*) continue ;; esac
    outside+=("$f")
done
# Only the test control header; the engine's interface comes by its own names.
bad=$(includes "${outside[@]}" | awk -F: '($3 ~ /(^|\/)engine\// || $3 ~ /^(core|scenario|glib|rooms|media|net|control|shim)\//) && $3 != "control/standin_control.h"' || true)
if [ -n "$bad" ]; then
    echo "tests including the engine's insides:"
    sed 's/^/  /' <<<"$bad"
    status=1
fi
[ "$status" -eq 0 ] && echo "layers: every include within its layer"
exit "$status"
