#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz with Clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each for a bounded time, starting from
# its seeds (tests/fuzz/seeds/<target>) and the corpus earlier runs kept in
# build-fuzz/corpus. Exits non-zero when a target finds a crash, a leak, a
# timeout or undefined behaviour; the input is kept in build-fuzz/artifacts.
# Without Clang and its libFuzzer it says so and skips.
#
#   FUZZ_SECONDS  seconds per target (default 25; 7 targets)
#   JOBS          build jobs (default: all cores)
set -euo pipefail
cd "$(dirname "$0")/.."

CXX_FUZZ="${CXX_FUZZ:-clang++}"
CC_FUZZ="${CC_FUZZ:-clang}"
if ! command -v "$CXX_FUZZ" >/dev/null 2>&1; then
  echo "== fuzzing skipped: $CXX_FUZZ is not installed (Debian package clang)"
  exit 0
fi
probe="$(mktemp -d)"
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
  >"$probe/probe.cc"
if ! "$CXX_FUZZ" -fsanitize=fuzzer,address,undefined "$probe/probe.cc" -o "$probe/probe" \
  >/dev/null 2>&1; then
  echo "== fuzzing skipped: $CXX_FUZZ cannot link libFuzzer with the sanitizers"
  exit 0
fi

SECONDS_PER_TARGET="${FUZZ_SECONDS:-25}"
JOBS="${JOBS:-$(nproc)}"
TARGETS=(template csv kml wkb config userfiles args)

echo "== fuzz targets (Clang, libFuzzer + ASan + UBSan)"
CC="$CC_FUZZ" CXX="$CXX_FUZZ" cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQV_FUZZ=ON -DQV_BUILD_SHELL=OFF -DQV_BUILD_BENCH=OFF -DQV_CHECK_HEADERS=OFF >/dev/null
cmake --build build-fuzz -j "$JOBS" --target qv_fuzzers

for t in "${TARGETS[@]}"; do
  corpus="build-fuzz/corpus/$t"
  artifacts="build-fuzz/artifacts/$t"
  mkdir -p "$corpus" "$artifacts"
  echo "== fuzzing $t for ${SECONDS_PER_TARGET}s"
  # New inputs go to the first folder; the seeds are only read. Inputs stay
  # small (64 KiB) so that each target gets many runs in its time.
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "build-fuzz/tests/fuzz/fuzz_$t" -max_total_time="$SECONDS_PER_TARGET" -timeout=20 \
    -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" "tests/fuzz/seeds/$t" 2>&1 | tail -n 25
  status="${PIPESTATUS[0]}"
  if [ "$status" -ne 0 ]; then
    echo "fuzz target $t failed; the input is in $artifacts" >&2
    exit "$status"
  fi
done
echo "== fuzzing: every target ran ${SECONDS_PER_TARGET}s without a finding"
