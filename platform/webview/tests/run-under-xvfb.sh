#!/usr/bin/env bash
# Runs a desktop test program on its own virtual X server inside its own D-Bus session, with its own data and cache
# folders, and ends every process the program left behind. A leftover (the app a WebDriver session started, a WebKit
# helper, the AT-SPI bus) keeps the test's output open, and CTest waits for that output to close, not only for the
# program to exit.
set -euo pipefail
for tool in Xvfb dbus-run-session timeout; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: Xvfb, dbus-run-session and timeout are needed for the desktop tests"
    exit 77
  fi
done
# Below every desktop test's CTest timeout, so a stuck test ends here with its own message and its logs; a longer
# test raises both through ZIRK_DESKTOP_TEST_LIMIT.
limit=${ZIRK_DESKTOP_TEST_LIMIT:-100}

work=$(mktemp -d)
xvfb=
group=
cleanup() {
  if [ -n "$group" ]; then kill -KILL -- "-$group" 2>/dev/null || true; fi
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# Xvfb picks a free display itself and reports it once it accepts clients (-displayfd): two servers started at once
# on this machine cannot take the same display, as they can with "xvfb-run -a".
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
for _ in $(seq 300); do
  [ -s "$work/display" ] && break
  if ! kill -0 "$xvfb" 2>/dev/null; then
    echo "FAIL: Xvfb ended before it was ready:"
    cat "$work/xvfb.log"
    exit 1
  fi
  sleep 0.1
done
if [ ! -s "$work/display" ]; then
  echo "FAIL: Xvfb not ready within 30 s:"
  cat "$work/xvfb.log"
  exit 1
fi
export DISPLAY=":$(head -n1 "$work/display")"
export NO_AT_BRIDGE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1
# WebKit keeps its website data and caches in the user's data and cache folders, under the program's name; a test's
# go into its own folders here, removed with the rest, never into the real home folder.
export XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache"
mkdir -p "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
export LSAN_OPTIONS="suppressions=$(dirname "$(readlink -f "$0")")/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

# timeout leads its own process group, and the session bus, the program and all they start stay in it.
status=0
timeout -k 5 "$limit" dbus-run-session -- "$@" &
group=$!
wait "$group" || status=$?
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  echo "FAIL: the test did not finish within $limit s"
fi
exit "$status"
