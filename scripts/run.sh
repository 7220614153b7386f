#!/usr/bin/env bash
# Installs what is missing, builds the application (and nothing else) and
# starts it. Without a display it runs on a virtual X server and says so.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
source scripts/ccache-env.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${CCACHE_LAUNCHER[@]}"
cmake --build build -j "${JOBS:-$(nproc)}" --target quorvane

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec build/app/quorvane
fi

# No display: pick a free X display number for Xvfb.
n=99
while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
cat <<TEXT
No display found: Quorvane runs on the virtual X display :$n (Xvfb,
1600x1000), so no window appears on this screen; X tools reach it with
DISPLAY=:$n.
Stop it with Ctrl+C.
TEXT
# Xvfb has only software OpenGL, through which GTK's own pop-ups (menus,
# tooltips, dialogs) are left undrawn and leave grey rectangles over the page
# when they close. GTK drawing without OpenGL paints them cleanly; the page's
# WebGL, drawn by WebKit's web process, is not affected.
export GDK_GL=disable
exec xvfb-run -n "$n" -s "-screen 0 1600x1000x24 -nolisten tcp" dbus-run-session -- build/app/quorvane
