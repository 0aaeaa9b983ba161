#!/usr/bin/env bash
# Installs the pinned JS peer with npm ci, starts the test homeserver on a free loopback port with two users, and
# runs one peer script against it.
#   run_peer_test.sh HOMESERVER_PROGRAM SOURCE_DIR WORK_DIR SCRIPT
set -euo pipefail
program=$1
source_dir=$2
work=$3
script=$4
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "SKIPPED: node and npm are needed for the JS peer (apt-get install nodejs npm)"
  exit 77
fi
mkdir -p "$work"
cp "$source_dir/package.json" "$source_dir/package-lock.json" "$source_dir"/*.mjs "$work/"
cd "$work"
npm ci --no-audit --no-fund --loglevel=error
export ALICE_PASSWORD=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
export BOB_PASSWORD=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
"$program" --port 0 --user "alice:$ALICE_PASSWORD" --user "bob:$BOB_PASSWORD" >server.log 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true' EXIT
url=""
for _ in $(seq 100); do
  url=$(sed -n 's/^zirk-test-homeserver: serving //p' server.log)
  [ -n "$url" ] && break
  sleep 0.05
done
[ -n "$url" ] || { echo "the homeserver did not start:"; cat server.log; exit 1; }
timeout 180 node "$script" "$url"
