#!/usr/bin/env bash
# Installs the pinned JS peer with npm ci, starts the test homeserver on a free loopback port with two users, and
# runs one peer script against it; with NATIVE_PROGRAM, runs that program (given the same URL) alongside the script
# and needs both to succeed.
#   run_peer_test.sh HOMESERVER_PROGRAM SOURCE_DIR WORK_DIR SCRIPT [NATIVE_PROGRAM]
set -euo pipefail
program=$1
source_dir=$2
work=$3
script=$4
native=${5:-}
source "$(dirname "$(readlink -f "$0")")/prepare_peer.sh"
export ALICE_PASSWORD=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
export BOB_PASSWORD=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
# Emptied here, not by the redirection below: that runs in the forked child, possibly after the loop has read the
# previous run's log (and port) left in this reused folder.
: >server.log
"$program" --port 0 --user "alice:$ALICE_PASSWORD" --user "bob:$BOB_PASSWORD" >>server.log 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
url=""
# A sanitizer build on a loaded machine can take many seconds to start; stop early if the server died.
deadline=$((SECONDS + 60))
while [ "$SECONDS" -lt "$deadline" ]; do
  url=$(sed -n 's/^zirk-test-homeserver: serving //p' server.log)
  [ -n "$url" ] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.05
done
[ -n "$url" ] || { echo "the homeserver did not start:"; cat server.log; exit 1; }
if [ -z "$native" ]; then
  timeout 180 node "$script" "$url"
  exit 0
fi
timeout 180 node "$script" "$url" &
peer=$!
native_status=0
timeout 180 "$native" "$url" || native_status=$?
[ "$native_status" -eq 0 ] || kill "$peer" 2>/dev/null || true
peer_status=0
wait "$peer" || peer_status=$?
echo "native program: exit $native_status; JS peer: exit $peer_status"
[ "$native_status" -eq 0 ] && [ "$peer_status" -eq 0 ]
