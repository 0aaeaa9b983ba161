#!/usr/bin/env bash
# Runs the real program: without any data folder it refuses to start; with a profile directory that does not exist
# yet it logs its start and its interface language, opens its window at its size with its minimum size, and still
# creates no folder.
set -euo pipefail
zirk=$1
work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in "$work"/*.log; do echo "--- $f"; cat "$f"; done
  exit 1
}

status=0
env -u ZIRK_PROFILE_DIR -u XDG_DATA_HOME HOME= "$zirk" >"$work/none.out.log" 2>"$work/none.err.log" || status=$?
[ "$status" -eq 1 ] || fail "exit status $status without a data folder"
[ "$(cat "$work/none.err.log")" = "Error: cannot determine a data directory for this platform" ] ||
  fail "error line without a data folder"
[ ! -s "$work/none.out.log" ] || fail "logged a start without a data folder"

profile="$work/not yet/profile"
ZIRK_PROFILE_DIR="$profile" ZIRK_LANG=" IT" LANG=en_US.UTF-8 NO_COLOR=1 "$zirk" >"$work/run.out.log" 2>"$work/run.err.log" &
pid=$!

for _ in $(seq 600); do
  grep -q "UI language" "$work/run.out.log" && break
  kill -0 "$pid" 2>/dev/null || fail "the program ended before logging its start"
  sleep 0.1
done
line=$(grep "starting Zirk" "$work/run.out.log") || fail "no start-up line"
case "$line" in
  *" INFO "*"zirk"*"starting Zirk"*"profile=\"$profile\""*) ;;
  *) fail "start-up line: $line" ;;
esac
# The language is chosen at start-up, right after the start is logged, not when a text is first translated.
language=$(grep -A1 "starting Zirk" "$work/run.out.log" | tail -n1)
case "$language" in
  *" INFO "*"zirk::i18n"*"UI language"*'system=" IT"'*"lang=It"*) ;;
  *) fail "language line after the start-up line: $language" ;;
esac

geometry=
for _ in $(seq 600); do
  geometry=$(xwininfo -name Zirk 2>/dev/null | grep -E "^  (Width|Height|Map State):" || true)
  case "$geometry" in *IsViewable*) break ;; esac
  kill -0 "$pid" 2>/dev/null || fail "the program ended before its window opened"
  sleep 0.1
done
grep -q "Width: 960" <<<"$geometry" || fail "window geometry: $geometry"
grep -q "Height: 640" <<<"$geometry" || fail "window geometry: $geometry"
grep -q "IsViewable" <<<"$geometry" || fail "window not shown: $geometry"
hints=$(xprop -name Zirk WM_NORMAL_HINTS 2>/dev/null || true)
grep -q "minimum size: 640 by 420" <<<"$hints" || fail "size hints: $hints"
[ ! -e "$work/not yet" ] || fail "the profile directory was created at start-up"
kill -0 "$pid" 2>/dev/null || fail "the program ended on its own"
echo "PASS"
