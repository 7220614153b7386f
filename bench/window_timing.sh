#!/usr/bin/env bash
# The map at a million points in the real window (WebKitGTK on Xvfb,
# software drawing): times from the ingest's end and from a project's open
# until the points are drawn, the settling of a three-notch zoom and of a
# 200-pixel pan, and the resident memory of the page and of the backend
# before the open, after the gestures and after Close Project (with the
# page's anonymous part, apart from mapped libraries). Run by hand
# after a build; prints one block of figures with the machine's load.
#   bash bench/window_timing.sh [BUILD_DIR]     (QV_TIMING_ROWS=1000000)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
cmake --build "$build" --target qv_shell_gui_tests >/dev/null
bash app/shell/tests/gui/run-under-xvfb.sh "$build/app/shell/qv_shell_gui_tests" \
  --gtest_also_run_disabled_tests --gtest_filter='*WindowTimingAtAMillionPoints' 2>&1 |
  grep -E -A5 '^window timing|Failure|FAILED' || true
