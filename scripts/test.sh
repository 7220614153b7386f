#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: first the
# whole suite (unit, integration, gui, page), then the library tests again
# under AddressSanitizer + UndefinedBehaviorSanitizer. Exits non-zero on any
# failure. The application, storage and tile tests also run under
# ThreadSanitizer, and each fuzz target for a short, bounded time
# (scripts/fuzz.sh). Build folders are reused, so a second run only
# rebuilds changes, and every compile goes through ccache (when installed),
# so a rebuild from an empty build folder reuses earlier compiles.
# Each step's time is printed at the end, also after a failure.
set -euo pipefail
cd "$(dirname "$0")/.."

# step <name>: starts timing the step <name> (ending the previous one).
step_names=()
step_seconds=()
step_started=$SECONDS
step() {
  step_end
  step_names+=("$1")
  step_started=$SECONDS
  echo "== $1"
}
step_end() {
  if ((${#step_names[@]} > ${#step_seconds[@]})); then
    step_seconds+=($((SECONDS - step_started)))
  fi
}
report_times() {
  step_end
  echo "== step times (seconds)"
  local i
  for i in "${!step_seconds[@]}"; do
    printf '%6d  %s\n' "${step_seconds[$i]}" "${step_names[$i]}"
  done
  printf '%6d  total\n' "$SECONDS"
}
trap report_times EXIT

step "install what is missing"
bash scripts/install-deps.sh
source scripts/ccache-env.sh

JOBS="${JOBS:-$(nproc)}"

step "layout (clang-format)"
# Every tracked C++ file must already be in the layout .clang-format gives.
git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run --Werror

step "build"
# The test sources are the costliest to compile: optimising their large
# assertion-heavy functions and their full debug information buy nothing
# for a run, so they are built at -O1 with line tables (the libraries, the
# application and the benchmarks keep the build type's -O2 -g).
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_BENCH=ON "${CCACHE_LAUNCHER[@]}" \
  -DQV_TEST_FLAGS="-O1 -g1"
cmake --build build -j "$JOBS"

step "tests"
ctest --test-dir build -j "$JOBS" --output-on-failure --timeout 600

# The sanitizer builds exist only to run tests: line tables (-g1) are enough
# for their reports, and -O1, the level the sanitizers' own guides suggest,
# compiles the instrumented code in about half the time of -O2.
LINES_ONLY=(-DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG"
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DQV_TEST_FLAGS="")

step "library tests under ASan + UBSan"
# The test sources themselves unoptimised: instrumenting their large
# functions at -O1 costs more compile time than their slower run gives back.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${CCACHE_LAUNCHER[@]}" "${LINES_ONLY[@]}" \
  -DQV_TEST_FLAGS="-O0" -DQV_SANITIZE=ON -DQV_BUILD_SHELL=OFF -DQV_BUILD_BENCH=OFF -DQV_CHECK_HEADERS=OFF
cmake --build build-asan -j "$JOBS"
ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1" \
  ctest --test-dir build-asan -j "$JOBS" -L 'unit|integration' --output-on-failure --timeout 900

step "application, storage and tile tests under ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${CCACHE_LAUNCHER[@]}" "${LINES_ONLY[@]}" \
  -DQV_TSAN=ON -DQV_BUILD_SHELL=OFF -DQV_BUILD_BENCH=OFF -DQV_CHECK_HEADERS=OFF
cmake --build build-tsan -j "$JOBS" --target qv_app_tests qv_storage_tests qv_tiles_tests
# Only these tests are built here, so run the binaries directly (ctest
# would count the unbuilt test binaries as failures). Every thread a test
# starts ends before the test does, so the whole binaries run, each split
# into JOBS shards that run side by side (GoogleTest's own sharding).
run_sharded() {
  local binary="$1" i failed=0
  local -a pids=()
  for ((i = 0; i < JOBS; i++)); do
    GTEST_TOTAL_SHARDS="$JOBS" GTEST_SHARD_INDEX="$i" \
      TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
      "$binary" >"$binary.shard$i.log" 2>&1 &
    pids+=($!)
  done
  for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
      cat "$binary.shard$i.log"
      failed=1
    fi
  done
  echo "$binary: $(cat "$binary".shard*.log | grep -c '^\[       OK \]') tests passed in $JOBS shards"
  return "$failed"
}
for tests in tiles/qv_tiles_tests storage/qv_storage_tests app/qv_app_tests; do
  run_sharded "build-tsan/$tests"
done

step "fuzzing the readers of outside input"
JOBS="$JOBS" bash scripts/fuzz.sh
