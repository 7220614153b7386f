#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: first the
# whole suite (unit, integration, gui, page), then the library tests again
# under AddressSanitizer + UndefinedBehaviorSanitizer. Exits non-zero on any
# failure. The application, storage and tile tests also run under
# ThreadSanitizer, and each fuzz target for a short, bounded time
# (scripts/fuzz.sh). Build folders are reused, so a second run only
# rebuilds changes.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

JOBS="${JOBS:-$(nproc)}"

echo "== layout (clang-format)"
# Every tracked C++ file must already be in the layout .clang-format gives.
git ls-files -z '*.cc' '*.h' | xargs -0 clang-format --dry-run --Werror

echo "== build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_BENCH=ON
cmake --build build -j "$JOBS"

echo "== tests"
ctest --test-dir build -j "$JOBS" --output-on-failure --timeout 600

echo "== library tests under ASan + UBSan"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQV_SANITIZE=ON -DQV_BUILD_SHELL=OFF -DQV_BUILD_BENCH=OFF -DQV_CHECK_HEADERS=OFF
cmake --build build-asan -j "$JOBS"
ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1" \
  ctest --test-dir build-asan -j "$JOBS" -L 'unit|integration' --output-on-failure --timeout 900

echo "== application, storage and tile tests under ThreadSanitizer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQV_TSAN=ON -DQV_BUILD_SHELL=OFF -DQV_BUILD_BENCH=OFF -DQV_CHECK_HEADERS=OFF
cmake --build build-tsan -j "$JOBS" --target qv_app_tests qv_storage_tests qv_tiles_tests
# Only these tests are built here, so run the binaries directly (ctest
# would count the unbuilt test binaries as failures). Every thread a test
# starts ends before the test does, so the whole binaries run.
for tests in tiles/qv_tiles_tests storage/qv_storage_tests app/qv_app_tests; do
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "build-tsan/$tests"
done

echo "== fuzzing the readers of outside input"
bash scripts/fuzz.sh
