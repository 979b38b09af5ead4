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

# zo_debian_source <source package> <installed binary package> <folder>
# [what was built from it...]: prints the path of Debian's source tree of that package, unpacked in
# <folder>/src, at the version of the binary package installed here (the
# newest in the archive when that one is gone, with a warning). Fetched once,
# with a private deb-src list for this system's suite, its updates and its
# security updates, so that the machine's apt set-up stays as it is. A mirror
# may carry a suite's indices but not its sources, so the fallback tries
# suite by suite, the release's own last. A fresh fetch removes what was
# built from the tree before.
zo_debian_source() {
  local package=$1 binary=$2 deps=$3
  shift 3
  local apt=$deps/apt suite version list fetched=no
  version=$(dpkg-query -W -f='${source:Version}' "$binary" 2>/dev/null || true)
  local found=("$deps"/src/"$package"-*/)
  if [ -d "${found[0]}" ] && [ "$(cat "$deps/src/version" 2>/dev/null)" = "$version" ]; then
    echo "${found[0]%/}"
    return 0
  fi
  rm -rf "$deps/src" "$@"
  suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
  mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$deps/src"
  {
    echo "deb-src http://deb.debian.org/debian $suite main"
    echo "deb-src http://deb.debian.org/debian $suite-updates main"
    echo "deb-src http://deb.debian.org/debian-security $suite-security main"
  } >"$apt/sources.list"
  local opts=(-o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts=/nonexistent
    -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -qq)
  apt-get "${opts[@]}" update >&2
  if ! (cd "$deps/src" && apt-get "${opts[@]}" source "$package${version:+=$version}" \
    >/dev/null 2>&1); then
    echo "$package $version (the installed $binary) is not in the archive:" \
      "using the newest there is; upgrade $binary to build against the same one" >&2
    for list in "debian-security $suite-security" "debian $suite-updates" "debian $suite"; do
      echo "deb-src http://deb.debian.org/${list% *} ${list#* } main" >"$apt/sources.list"
      rm -rf "$apt/lists" && mkdir -p "$apt/lists/partial"
      apt-get "${opts[@]}" update >&2
      rm -rf "$deps/src"/"$package"*
      if (cd "$deps/src" && apt-get "${opts[@]}" source "$package" >/dev/null 2>&1); then
        fetched=yes
        break
      fi
    done
    [ "$fetched" = yes ] || { echo "$package's source could not be fetched" >&2; exit 1; }
  fi
  echo "$version" >"$deps/src/version"
  found=("$deps"/src/"$package"-*/)
  echo "${found[0]%/}"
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
