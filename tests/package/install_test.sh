#!/usr/bin/env bash
# The installed folder carries the console and its engine library:
# installed, copied elsewhere (a path with a space), the original removed, the
# copy still finds its engine library, starts under the X display, and writes
# its logs beside itself, whatever the working directory. A reinstall keeps
# the user's setting.ini. (The desktop entry names the installed path;
# desktop_launch_test.sh tests it.)
# Usage: install_test.sh <build dir> <source dir>
set -euo pipefail
build=$1
source=$2

# shellcheck source=common.sh
. "$(dirname "$0")/common.sh"

cmake --install "$build" --prefix "$tmp/staged" >/dev/null
for f in lyn_howtodo libcn_orvo_lyn_so.so libcn_orvo_lyn_standin.so setting.ini lyn_howtodo.desktop lyn_howtodo.svg; do
    [ -e "$tmp/staged/$f" ] || fail "$f not installed"
done
[ -x "$tmp/staged/lyn_howtodo" ] || fail "lyn_howtodo not executable"
cmp -s "$tmp/staged/setting.ini" "$source/setting.ini.example" ||
    fail "setting.ini is not the example"
readelf -d "$tmp/staged/lyn_howtodo" | grep -q 'R.*PATH.*\[\$ORIGIN\]' ||
    fail "lyn_howtodo has no \$ORIGIN run path"

echo "roomid=mine" >>"$tmp/staged/setting.ini"
cmake --install "$build" --prefix "$tmp/staged" >/dev/null
grep -q '^roomid=mine$' "$tmp/staged/setting.ini" || fail "reinstall replaced setting.ini"

moved="$tmp/else where/lyn console"
mkdir -p "$(dirname "$moved")"
cp -a "$tmp/staged" "$moved"
rm -rf "$tmp/staged"

engine=$(ldd "$moved/lyn_howtodo" | awk '$1 == "libcn_orvo_lyn_so.so" { $1 = ""; $2 = ""; print }' |
    sed 's/^ *//; s/ (0x[0-9a-f]*)$//')
[ "$engine" = "$moved/libcn_orvo_lyn_so.so" ] || fail "engine library resolved to '$engine'"
if ldd "$moved/lyn_howtodo" | grep -q 'not found'; then
    fail "unresolved libraries: $(ldd "$moved/lyn_howtodo" | grep 'not found')"
fi

if [ -z "${DISPLAY:-}" ]; then
    echo "no X display: start-up not checked"
    exit 77
fi

# Started by its path from a working directory elsewhere.
mkdir "$tmp/cwd"
(cd "$tmp/cwd" && exec "$moved/lyn_howtodo") >"$tmp/console.out" 2>&1 &
pid=$!
for _ in $(seq 300); do
    [ -e "$moved/logs/lyn_howtodo_$pid" ] && break
    kill -0 "$pid" 2>/dev/null || fail "console exited: $(cat "$tmp/console.out")"
    sleep 0.1
done
[ -e "$moved/logs/lyn_howtodo_$pid" ] ||
    fail "no logs/lyn_howtodo_$pid beside the executable: $(ls -R "$moved")"
kill -0 "$pid" 2>/dev/null || fail "console exited: $(cat "$tmp/console.out")"
# The engine's log is opened once its implementation is loaded, from beside
# the interface library.
grep -qF "$moved/libcn_orvo_lyn_standin.so" "/proc/$pid/maps" ||
    fail "engine implementation not loaded from $moved: $(grep -F standin "/proc/$pid/maps" | head -n 1)"
[ -z "$(ls -A "$tmp/cwd")" ] || fail "console wrote into its working directory: $(ls -A "$tmp/cwd")"
echo "installed console ran from $moved"
