#!/usr/bin/env bash
# Runs a test program in a D-Bus session of its own whose Secret Service is gnome-keyring, with a fresh login keyring
# unlocked by a test password, in a home folder of its own, so that nothing reaches the user's real keyrings.
#
#   run-with-keyring.sh PROGRAM ARGS...               the keyring unlocked
#   run-with-keyring.sh --no-secret-service PROGRAM   a session bus on which nothing provides the Secret Service
#
# Every process the session started is ended with it. Exits 77 (skip) when a tool it needs is missing.
set -euo pipefail

mode=unlocked
if [ "${1:-}" = "--no-secret-service" ]; then
  mode=none
  shift
fi
if [ "${1:-}" = "--inside-session" ]; then
  shift
  if [ "$ZIRK_KEYRING_MODE" = unlocked ]; then
    # The login keyring is created with this password on first unlock; it guards nothing but this test's session.
    printf '%s' "zirk-test-keyring" |
      gnome-keyring-daemon --foreground --unlock --components=secrets >"$ZIRK_KEYRING_WORK/daemon.log" 2>&1 &
    # Asking the bus about the name never starts a service, so no second, locked daemon can be activated meanwhile.
    for _ in $(seq 300); do
      owned=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null || true)
      [[ "$owned" == *true* ]] && break
      sleep 0.1
    done
    if [[ "$owned" != *true* ]]; then
      echo "FAIL: gnome-keyring did not own org.freedesktop.secrets within 30 s:"
      cat "$ZIRK_KEYRING_WORK/daemon.log"
      exit 1
    fi
  fi
  exec "$@"
fi

for tool in dbus-run-session dbus-send gnome-keyring-daemon timeout; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is needed for the credential store tests"
    exit 77
  fi
done
# Below every keyring test's CTest timeout, so a stuck test ends here with its own message; a longer test raises
# both through ZIRK_DESKTOP_TEST_LIMIT.
limit=${ZIRK_DESKTOP_TEST_LIMIT:-100}

work=$(mktemp -d)
group=
cleanup() {
  if [ -n "$group" ]; then kill -KILL -- "-$group" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

mkdir -m 0700 "$work/home" "$work/runtime"
# No <servicedir>: a service that is not running is never started, so a test sees exactly what this script started.
cat >"$work/bus.conf" <<CONF
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

status=0
# timeout leads its own process group, and the bus, the keyring daemon and all the program starts stay in it.
HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config" \
  XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/runtime" ZIRK_KEYRING_WORK="$work" \
  ZIRK_KEYRING_MODE="$mode" \
  timeout -k 5 "$limit" dbus-run-session --config-file="$work/bus.conf" -- \
  bash "$(readlink -f "$0")" --inside-session "$@" &
group=$!
wait "$group" || status=$?
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  echo "FAIL: the test did not finish within $limit s"
fi
exit "$status"
