#!/usr/bin/env bash
# Installs every Debian package the console, its stand-in engine and its tests need.
set -euo pipefail
pkgs=(
  build-essential cmake ninja-build pkg-config
  qtbase5-dev qtbase5-dev-tools libqt5opengl5-dev qt5-qmake
  libqcustomplot-dev
  libx11-dev libxext-dev x11-utils x11-apps xauth
  # Console tests that press the buttons of the console run as a child
  # (XTest), the fake room server's certificate (openssl), and the headless
  # member keeps OpenSSL's cleanup out of its exit (libssl-dev).
  libxtst-dev openssl libssl-dev
  xvfb imagemagick
  at-spi2-core python3-pyatspi python3-gi gir1.2-atspi-2.0 dbus dbus-x11
  libqt5test5
  # Rooms on a Janus server: the signalling (WebSocket, JSON, GLib) and the
  # server the tests start.
  libglib2.0-dev libsoup-3.0-dev libjson-glib-dev janus
  # Scenario files.
  nlohmann-json3-dev
  fonts-wqy-microhei
  clang-format clang-tidy clang-tools
  libglib2.0-bin
  # The stand-in's media: codecs (VP8/VP9 good, H.264 ugly and libav,
  # H.265 and the audio processing bad), Pango text overlay (x), gst-launch
  # for the benchmarks' anchor.
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-x gstreamer1.0-alsa
  gstreamer1.0-tools
  # The media test asks Pango (through Cairo) about the caption's glyphs.
  libpango1.0-dev
  # Media through the room server: webrtcbin (bad) and its ICE agent, and
  # the ip tool the media tests make their own network with.
  libgstreamer-plugins-bad1.0-dev gstreamer1.0-nice libnice-dev iproute2
  # Profiling the media benchmarks (perf record on bench_render).
  linux-perf
  # The machine's microphones and speakers: GStreamer's plug-in for the
  # sound server (its device provider lists the server's sources and sinks,
  # its elements open them by name). A PipeWire desktop answers it through
  # its PulseAudio service; PipeWire's own GStreamer plug-in is left out, as
  # where its server runs it hides this provider and the cameras' and opens
  # a device by a property the engine does not set (the default would play).
  # The sound server and its tools: the sound tests start one of their own.
  gstreamer1.0-pulseaudio pulseaudio pulseaudio-utils
  # The members' Job manifest is checked as YAML (deploy/).
  python3-yaml yamllint
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
