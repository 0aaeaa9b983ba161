#!/usr/bin/env bash
# Installs the pinned JS peer with npm ci and pipes what a program prints into one peer script; no homeserver.
#   run_node_check.sh PROGRAM SOURCE_DIR WORK_DIR SCRIPT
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
"$program" | timeout 120 node "$script"
