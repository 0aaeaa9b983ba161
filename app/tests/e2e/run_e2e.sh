#!/usr/bin/env bash
# Runs one end-to-end scenario file against the real program: a virtual X server, a D-Bus session whose Secret
# Service is a fresh gnome-keyring, and WebKitWebDriver driving the window. The scenarios start the test homeserver
# themselves on the program's built-in address.
#
#   run_e2e.sh SCENARIO.test.js      with ZIRK_BINARY, ZIRK_TEST_HOMESERVER and ZIRK_E2E_ARTIFACTS set
#
# Exits 77 (skip) when a tool it needs is missing.
set -euo pipefail
for tool in WebKitWebDriver node; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is needed for the end-to-end tests (Debian: webkit2gtk-driver, nodejs)"
    exit 77
  fi
done
root=$(cd "$(dirname "$(readlink -f "$0")")/../../.." && pwd)
# A scenario with the JS SDK as the other person (ZIRK_E2E_JS_PEER, its folder) has the pinned SDK installed here,
# while the machine's network is still at hand.
if [ -n "${ZIRK_E2E_JS_PEER:-}" ] && [ ! -d "$ZIRK_E2E_JS_PEER/node_modules/matrix-js-sdk" ]; then
  mkdir -p "$ZIRK_E2E_JS_PEER"
  cp "$root/testing/peer/package.json" "$root/testing/peer/package-lock.json" "$ZIRK_E2E_JS_PEER/"
  (cd "$ZIRK_E2E_JS_PEER" && npm ci --no-audit --no-fund --loglevel=error)
fi
# The built-in address is one fixed loopback port: another checkout's scenarios, or anything else on this machine,
# may hold it. Where a network namespace of our own can be had, the scenarios get a loopback nobody else sees.
if [ -z "${ZIRK_E2E_OWN_NETWORK:-}" ] && command -v unshare >/dev/null && command -v ip >/dev/null; then
  for isolate in "unshare --net" "unshare --map-root-user --net"; do
    if $isolate ip link set lo up 2>/dev/null; then
      exec env ZIRK_E2E_OWN_NETWORK=1 $isolate bash -c 'ip link set lo up && exec bash "$0" "$@"' "$0" "$@"
    fi
  done
fi
mkdir -p "$ZIRK_E2E_ARTIFACTS"
exec bash "$root/platform/webview/tests/run-under-xvfb.sh" \
  bash "$root/testing/keyring/run-with-keyring.sh" \
  node --test --test-concurrency=1 "$1"
