#!/usr/bin/env bash
# Installs the pinned livekit-client with npm ci and runs the interop script against our peer program.
#   run_interop.sh PEER_PROGRAM SOURCE_DIR WORK_DIR
set -euo pipefail
peer=$(readlink -f "$1")
source_dir=$2
work=$3
script=interop.mjs
source "$(dirname "$(readlink -f "$0")")/../../../../testing/peer/prepare_peer.sh"
timeout 600 node "$script" "$peer"
