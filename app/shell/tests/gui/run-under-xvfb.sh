#!/usr/bin/env bash
# Runs a GUI test program on a private X server and D-Bus session, with
# software rendering and a HOME and XDG folders of its own.
set -euo pipefail
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_STATE_HOME="$tmp/state" \
  XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache" XDG_RUNTIME_DIR="$tmp/run" \
  TMPDIR="$tmp/tmp"
# A temporary folder of its own too: the window tests and the window timing
# may run side by side, and the in-process shell keeps its data there.
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$TMPDIR"
mkdir -m 700 "$XDG_RUNTIME_DIR"
# GTK drawing without OpenGL, as the run command sets it on Xvfb, so the
# window is tested as it runs there (pop-ups, WebGL).
export LIBGL_ALWAYS_SOFTWARE=1 GDK_GL=disable NO_AT_BRIDGE=1
# In sanitizer builds: GTK, fontconfig and WebKit keep process-lifetime
# allocations that the leak checker would report; the library tests keep it.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
unset DISPLAY WAYLAND_DISPLAY
xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" dbus-run-session -- "$@"
