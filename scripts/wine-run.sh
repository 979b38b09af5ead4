#!/usr/bin/env bash
# Runs a cross-built test program under Wine for ctest (its
# CMAKE_CROSSCOMPILING_EMULATOR; see scripts/windows.sh). Under heavy parallel
# load Wine now and then fails to start a process: it ends at once, having
# printed nothing, which no test program does. Such a start is tried again;
# a run that printed anything stands as it is.
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
for attempt in 1 2 3; do
  status=0
  wine "$@" >"$out" 2>"$err" || status=$?
  if [ "$status" -eq 0 ] || [ -s "$out" ] || [ -s "$err" ]; then
    break
  fi
  echo "wine-run: $1 ended with status $status before printing anything (start $attempt)" >>"${ZO_WINE_RUN_LOG:-/dev/null}"
done
cat "$out"
cat "$err" >&2
exit "$status"
