#!/usr/bin/env bash
# Installs what the build needs (Debian packages) and configures and builds
# the project. Sourced by the other scripts; ROOT and BUILD are set here.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${ZO_BUILD_DIR:-$ROOT/build}

zo_install() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "Missing packages. Install them with:"
    echo "  sudo apt-get install ${missing[*]}"
    exit 1
  fi
}

# zo_build <with-tests: ON|OFF> [extra cmake arguments...]
zo_build() {
  local tests=$1
  shift
  local pkgs=(cmake make g++ zlib1g-dev)
  # The re-encoding tests run optipng, ImageMagick and Pillow.
  [ "$tests" = ON ] && pkgs+=(libgtest-dev libpng-dev pkg-config optipng imagemagick python3-pil)
  zo_install "${pkgs[@]}"
  echo "Building in $BUILD (tests $tests${*:+, $*})"
  zo_quiet cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DZO_BUILD_TESTS="$tests" \
    -DZO_WERROR="${ZO_WERROR:-OFF}" "$@"
  zo_quiet cmake --build "$BUILD" -j"$(nproc)"
}

# zo_quiet <command...>: runs the command with its output kept in
# $BUILD/last-step.log; when it fails, shows that output without make's
# progress lines.
zo_quiet() {
  mkdir -p "$BUILD"
  local log=$BUILD/last-step.log
  if ! "$@" >"$log" 2>&1; then
    grep -v '^\[ *[0-9]*%\] ' "$log" || true
    echo "failed: $* (the whole output: $log)"
    return 1
  fi
}
