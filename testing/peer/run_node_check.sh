#!/usr/bin/env bash
# Installs the pinned JS peer with npm ci and pipes what a program prints into one peer script; no homeserver.
#   run_node_check.sh PROGRAM SOURCE_DIR WORK_DIR SCRIPT
set -euo pipefail
program=$1
source_dir=$2
work=$3
script=$4
source "$(dirname "$(readlink -f "$0")")/prepare_peer.sh"
"$program" | timeout 120 node "$script"
