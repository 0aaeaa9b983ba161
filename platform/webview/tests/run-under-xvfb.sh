#!/usr/bin/env bash
# Runs a desktop test program on a virtual X server inside its own D-Bus session.
set -euo pipefail
if ! command -v xvfb-run >/dev/null || ! command -v dbus-run-session >/dev/null; then
  echo "SKIP: xvfb-run and dbus-run-session are needed for the desktop tests"
  exit 77
fi
export NO_AT_BRIDGE=1 WEBKIT_DISABLE_DMABUF_RENDERER=1
export LSAN_OPTIONS="suppressions=$(dirname "$(readlink -f "$0")")/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
exec xvfb-run -a -s '-screen 0 1280x800x24' dbus-run-session -- "$@"
