#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Vardel and lumagen need.
# Idempotent and non-interactive; quick when everything is already present. Works as root or through sudo.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git clang lld libclang-rt-14-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev locales
  # the peers and profilers beside the benchmarks: vipsthumbnail, perf, callgrind
  libvips-tools linux-perf valgrind
  # common libraries
  nlohmann-json3-dev libfmt-dev libspdlog-dev libsystemd-dev zlib1g-dev libssl-dev libicu-dev
  libsqlite3-dev sqlite3
  # images, video, audio
  libvips-dev libheif-dev libdeflate-dev libexiv2-dev libpng-dev libjpeg62-turbo-dev libturbojpeg0-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev ffmpeg
  # network
  libcurl4-openssl-dev libboost-dev libboost-system-dev python3 python3-aiohttp openssl
  # the trust store that HTTPS connections check servers against (a minimal system has none)
  ca-certificates
  # application
  qt6-base-dev qt6-base-dev-tools qt6-multimedia-dev libqt6opengl6-dev libgl-dev
  fonts-dejavu-core xvfb xauth dbus-x11 dbus-daemon
  # shared components: SVG icons (the Adwaita theme as fallback), the desktop-entry database (GIO)
  libqt6svg6 adwaita-icon-theme libglib2.0-dev shared-mime-info
  # running the application under Xvfb in tests: acting on its windows and taking screenshots
  xdotool imagemagick x11-utils
  # worker tensor maths
  libtorch-dev libopenblas-dev
  # the upscaler tests' bicubic oracle
  python3-pil
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
