#!/usr/bin/env bash
# Installs the pinned npm packages into the build tree and runs the page runtime's tests in jsdom.
# Usage: run-jsdom-tests.sh <page source folder> <work folder in the build tree>
set -euo pipefail
src="$1"
work="$2"
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "SKIP: node and npm are needed for the page runtime tests"
  exit 77
fi
mkdir -p "$work"
cp "$src/package.json" "$src/package-lock.json" "$work/"
(cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
NODE_PATH="$work/node_modules" node --test "$src/tests/"
