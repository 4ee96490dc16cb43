#!/usr/bin/env bash
# Starts the console on its own virtual display with an accessibility bus and
# drives it from outside, as a person with a screen reader would.
# usage: run_atspi_smoke.sh <console-binary>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

inner() {
    export XDG_RUNTIME_DIR="$work/run"; mkdir -m 700 -p "$XDG_RUNTIME_DIR"
    export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1
    /usr/libexec/at-spi-bus-launcher --launch-immediately &
    launcher=$!
    for _ in $(seq 100); do
        xprop -root AT_SPI_BUS 2>/dev/null | grep -q unix: && break
        sleep 0.1
    done
    /usr/bin/python3 "$here/atspi_smoke.py" "$work/$(basename "$console")"
    rc=$?
    kill $launcher 2>/dev/null || true
    return $rc
}
if [ "${1:-}" = --inner ]; then
    work=$2 console=$3
    inner
    exit
fi

console=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The console keeps setting.ini and logs/ beside itself: run a private copy.
cp "$console" "$work/"
cp "$(dirname "$console")"/libcn_orvo_lyn_so.so* "$(dirname "$console")"/libcn_orvo_lyn_standin.so* "$work/" 2>/dev/null || true
# -noreset: Xvfb would otherwise drop the bus address property between clients.
xvfb-run -a -s "-screen 0 1280x1024x24 -noreset -nolisten tcp" \
    dbus-run-session -- bash "$0" --inner "$work" "$console"
