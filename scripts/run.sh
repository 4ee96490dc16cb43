#!/usr/bin/env bash
# Installs everything, builds, and starts the console. Without an X display
# it starts the console on a virtual one and writes a screenshot every few
# seconds to ./console.png.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" --target lyn_howtodo
cmake --install build --prefix "$PWD/dist" >/dev/null
app="$PWD/dist/lyn_howtodo"

if [ -n "${DISPLAY:-}" ]; then
    exec "$app"
fi

shot="$PWD/console.png"
echo "No X display: starting the console on a virtual display."
echo "A screenshot is written to $shot every 5 seconds; stop with Ctrl+C."
exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" bash -c '
    "$1" & pid=$!
    trap "kill $pid 2>/dev/null" INT TERM EXIT
    while kill -0 $pid 2>/dev/null; do
        sleep 5
        import -window root "$2.tmp.png" 2>/dev/null && mv "$2.tmp.png" "$2"
    done
    wait $pid' _ "$app" "$shot"
