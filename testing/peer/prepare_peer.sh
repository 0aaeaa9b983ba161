# Sourced by the peer test runners: checks for Node.js and npm, then installs the pinned JS peer into $work with
# npm ci and enters that folder. Needs $source_dir and $work.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "SKIPPED: node and npm are needed for the JS peer (apt-get install nodejs npm)"
  exit 77
fi
# The pinned matrix-js-sdk needs Node.js 20 or newer; Debian 12's own package is 18.
if [ "$(node -p 'process.versions.node.split(".")[0]')" -lt 20 ]; then
  echo "SKIPPED: the JS peer needs Node.js 20 or newer, found $(node --version)"
  exit 77
fi
mkdir -p "$work"
cp "$source_dir/package.json" "$source_dir/package-lock.json" "$source_dir"/*.mjs "$work/"
cd "$work"
npm ci --no-audit --no-fund --loglevel=error
