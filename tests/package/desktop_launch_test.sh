#!/usr/bin/env bash
# The installed desktop entry starts the console through a launcher (gio
# launch), which gives it no folder of its own and finds nothing on the PATH:
# installed under a prefix with a space, quotes, a dollar and a backtick, the
# entry names the installed console by its absolute path, in its folder, with
# the icon installed beside it; launched from elsewhere, the console starts
# there and writes its logs beside itself.
# Usage: desktop_launch_test.sh <build dir>
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)

# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"

prefix="$tmp/in stall/lyn \"con\$ole\`s"
cmake --install "$build" --prefix "$prefix" >/dev/null
entry="$prefix/lyn_howtodo.desktop"
[ -f "$entry" ] || fail "no desktop entry installed"

value() { sed -n "s/^$1=//p" "$entry" | sed 's/\\\\/\\/g'; }
mapfile -t exec_args < <(python3 "$here/desktop_exec.py" "$entry") || fail "bad Exec: $(grep ^Exec= "$entry")"
[ "${#exec_args[@]}" -eq 1 ] && [ "${exec_args[0]}" = "$prefix/lyn_howtodo" ] ||
    fail "Exec names '${exec_args[*]}', not the installed console: $(grep ^Exec= "$entry")"
[ "$(value Path)" = "$prefix" ] || fail "Path is '$(value Path)'"
icon=$(value Icon)
[ "$icon" = "$prefix/lyn_howtodo.svg" ] || fail "Icon is '$icon'"
python3 -c 'import sys, xml.etree.ElementTree as t
r = t.parse(sys.argv[1]).getroot()
sys.exit(0 if r.tag == "{http://www.w3.org/2000/svg}svg" else "not an SVG image")' "$icon" ||
    fail "icon is no SVG image"

if [ -z "${DISPLAY:-}" ] || ! command -v gio >/dev/null; then
    echo "no X display or no gio: launch not checked"
    exit 77
fi

# From another working directory, with only the system's programs on the PATH.
mkdir "$tmp/cwd"
(cd "$tmp/cwd" && PATH=/usr/bin:/bin gio launch "$entry") >"$tmp/gio.out" 2>&1 ||
    fail "gio launch failed: $(cat "$tmp/gio.out")"
log=
for _ in $(seq 300); do
    log=$(ls "$prefix/logs" 2>/dev/null | grep -m1 '^lyn_howtodo_[0-9]*$' || true)
    [ -n "$log" ] && break
    sleep 0.1
done
[ -n "$log" ] || fail "no logs/lyn_howtodo_<pid> beside the console: $(cat "$tmp/gio.out")"
pid=${log#lyn_howtodo_}
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null && break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null || fail "console $pid is not running: $(cat "$tmp/gio.out")"
[ "$(readlink "/proc/$pid/exe")" = "$prefix/lyn_howtodo" ] ||
    fail "process $pid runs $(readlink "/proc/$pid/exe")"
[ "$(readlink "/proc/$pid/cwd")" = "$prefix" ] || fail "console runs in $(readlink "/proc/$pid/cwd")"
echo "gio launched the console from $prefix"
