#!/usr/bin/env bash
# Runs the page's test in Debian's chromium, headless, driven by the pinned
# puppeteer-core (installed here from its lock file with npm ci).
#   web/test/run.sh PAGE.html LINUX_BUILD
# The Linux build's programs are built first when they are missing. The test's
# files and screenshots go to PAGE's folder, in page-test/.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
page=$(realpath "$1")
linux=$(realpath -m "$2")
source "$ROOT/scripts/setup.sh"
zo_install chromium webp imagemagick util-linux
# node and npm from Debian where they are not on the machine already (a
# nodejs package of another origin may carry npm inside it).
command -v node >/dev/null || zo_install nodejs
command -v npm >/dev/null || zo_install npm
if [ ! -x "$linux/tools/file2png" ] || [ ! -x "$linux/tools/grey2file" ]; then
  ZO_BUILD_DIR=$linux zo_build OFF
fi
(cd "$HERE" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --silent)
work=$(dirname "$page")/page-test
rm -rf "$work"
node "$HERE/page_test.mjs" "$page" "$linux" "$work"
