#!/usr/bin/env bash
# Installs what is missing, builds Quorvane and starts it. On a machine
# without a display (a server) it runs on a private Xvfb display.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DQV_BUILD_BENCH=OFF >/dev/null
ninja -C "$root/build" quorvane
program="$root/build/app/quorvane"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "no display: starting Quorvane on a private Xvfb display"
  export LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1
  exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$program"
fi
exec "$program"
