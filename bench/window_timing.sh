#!/usr/bin/env bash
# The map in the real window (WebKitGTK on Xvfb, software drawing), two
# cases, each printed as one block of figures with the machine's load:
# - a million points spread over 2.2 km x 1.5 km: times from the ingest's
#   end and from a project's open until the points are drawn, the settling
#   of a three-notch zoom and of a 200-pixel pan, and the resident memory
#   of the page and of the backend before the open, after the gestures and
#   after Close Project (with the page's anonymous part, apart from mapped
#   libraries); driven through commands, with page reloads;
# - a dense survey day of one site (1,035,387 readings over 140 m x 130 m)
#   beside a 12,609-reading survey of the same site as the floor of the
#   same run, read from the screen (successive pictures), with real input
#   (XTest) and no page reload: ingest end and open until the survey is on
#   screen, a three-notch wheel zoom (first change, settled), a 200-pixel
#   drag (first movement, settled), and the page's memory after each Close
#   Project (QV_TIMING_CYCLES open/close cycles of the dense project, 3);
# - long jobs on a million points: a pan of the map and a press of the
#   layers panel's reload, answered on the idle project (the floor of the
#   same run) and the longest while a second file of a million readings is
#   ingested and while a track segmentation runs, and how soon a click on
#   the progress dialog's Cancel ends another track segmentation; pictures
#   at 1280 x 800 and 960 x 600 during each job.
# The cases are the program qv_window_timing (bench/window_timing/, built
# with the benchmarks, QV_BUILD_BENCH=ON); its pictures go to
# BUILD_DIR/gui-artefacts. Run by hand:
#   bash bench/window_timing.sh [BUILD_DIR] [spread|dense|map|jobs]   (all
#   by default, map: spread and dense; QV_TIMING_ROWS=1000000 for the
#   spread and jobs cases)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
case "${2:-both}" in
  spread) filter='WindowTiming.AtAMillionPoints' ;;
  dense) filter='WindowTiming.OfADenseSurvey' ;;
  map) filter='WindowTiming.AtAMillionPoints:WindowTiming.OfADenseSurvey' ;;
  jobs) filter='WindowTiming.DuringLongJobs' ;;
  *) filter='WindowTiming.*' ;;
esac
if ! out=$(cmake --build "$build" --target qv_window_timing 2>&1); then
  echo "$out" | tail -40 >&2
  echo "window_timing.sh: cannot build qv_window_timing in $build (configured with -DQV_BUILD_BENCH=ON?)" >&2
  exit 1
fi
bash app/shell/tests/gui/run-under-xvfb.sh "$build/bench/qv_window_timing" \
  --gtest_filter="$filter" 2>&1 |
  grep -E -A12 '^window timing|Failure|FAILED' || true
