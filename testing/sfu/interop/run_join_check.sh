#!/usr/bin/env bash
# Starts zirk-test-sfu on a free port, installs the pinned reference client with npm ci and runs the join check.
#   run_join_check.sh SFU_PROGRAM SOURCE_DIR WORK_DIR
set -euo pipefail
sfu=$(readlink -f "$1")
source_dir=$2
work=$3
source "$(dirname "$(readlink -f "$0")")/../../peer/prepare_peer.sh"
port=$(node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')
"$sfu" --port "$port" > sfu.log 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  grep -q serving sfu.log && break
  sleep 0.1
done
timeout 120 node join_check.mjs "ws://127.0.0.1:$port" zirk-test-key zirk-test-secret-not-for-production
