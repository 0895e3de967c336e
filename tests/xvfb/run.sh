#!/usr/bin/env bash
# Runs a program (with its arguments) in a real window: starts Xvfb on a
# display number it picks itself and gives the program that display.
#   run.sh PROGRAM [ARGS...]
# The program gets XVFB_TIMEOUT seconds (default 40). With XVFB_FBDIR set, the
# screen is also kept as an XWD file (Xvfb_screen0) in that folder, so a test
# can read what is on it.
set -euo pipefail
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "SKIP: Xvfb is not installed"
  exit 77
fi
dir=$(mktemp -d)
xvfb=""
cleanup() {
  if [[ -n $xvfb ]]; then kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
mkfifo "$dir/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp ${XVFB_FBDIR:+-fbdir "$XVFB_FBDIR"} \
  3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
xvfb=$!
display=""
if ! read -r -t 20 display <"$dir/display" || [[ -z $display ]]; then
  echo "Xvfb did not start:"; cat "$dir/xvfb.log"; exit 1
fi
echo "Xvfb on :$display"
DISPLAY=":$display" SDL_VIDEODRIVER=x11 SDL_AUDIODRIVER=dummy \
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
  timeout "${XVFB_TIMEOUT:-40}" "$@"
