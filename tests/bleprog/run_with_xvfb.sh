#!/usr/bin/env bash
# Runs a command on a virtual X display of its own. The server picks a free display number
# itself (-displayfd), so tests running side by side never share or race for one.
set -uo pipefail

tmp=$(mktemp -d)
mkfifo "$tmp/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$tmp"' EXIT

if ! read -r -t 30 display <"$tmp/display"; then
  echo "Xvfb did not start:" >&2
  cat "$tmp/xvfb.log" >&2
  exit 1
fi

DISPLAY=":$display" QT_QPA_PLATFORM=xcb "$@"
