#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz with Clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each for a bounded time, starting from
# its seeds (tests/fuzz/seeds/<target>) and the corpus earlier runs kept in
# build-fuzz/corpus. Exits non-zero when a target finds a crash, a leak, a
# timeout or undefined behaviour; the input is kept in build-fuzz/artifacts.
# Without Clang and its libFuzzer it says so and skips.
#
# Every tests/fuzz/<name>_fuzz.cc is a target (fuzz_<name>). The targets run
# JOBS at a time and share one time budget, so the step takes about the same
# time however many readers get a target:
#
#   FUZZ_BUDGET   seconds for the whole run (default 180)
#   FUZZ_FLOOR    fewest seconds any target gets (default 10)
#   FUZZ_SECONDS  seconds per target, instead of sharing the budget
#   JOBS          build jobs and targets run at once (default: all cores)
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
source scripts/ccache-env.sh

JOBS="${JOBS:-$(nproc)}"
TARGETS=()
for src in tests/fuzz/*_fuzz.cc; do
  name="$(basename "$src" _fuzz.cc)"
  TARGETS+=("$name")
done
if ((${#TARGETS[@]} == 0)); then
  echo "no fuzz targets in tests/fuzz" >&2
  exit 1
fi

# Targets run `slots` at a time, so the budget covers ceil(n / slots) rounds.
slots=$((JOBS < ${#TARGETS[@]} ? JOBS : ${#TARGETS[@]}))
((slots >= 1)) || slots=1
rounds=$(((${#TARGETS[@]} + slots - 1) / slots))
if [ -n "${FUZZ_SECONDS:-}" ]; then
  per_target="$FUZZ_SECONDS"
else
  per_target=$((${FUZZ_BUDGET:-180} / rounds))
  floor="${FUZZ_FLOOR:-10}"
  ((per_target >= floor)) || per_target="$floor"
fi

echo "== fuzz targets (Clang, libFuzzer + ASan + UBSan): ${TARGETS[*]}"
# Line tables (-g1) are all a finding's stack trace needs; -O1 is the usual
# level for sanitized fuzzing and compiles much faster than -O2.
CC="$CC_FUZZ" CXX="$CXX_FUZZ" cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
  "${CCACHE_LAUNCHER[@]}" -DQV_FUZZ=ON -DQV_BUILD_SHELL=OFF -DQV_BUILD_BENCH=OFF \
  -DQV_CHECK_HEADERS=OFF >/dev/null
# Naming every target also checks that each source has its CMake target.
cmake --build build-fuzz -j "$JOBS" --target "${TARGETS[@]/#/fuzz_}"

# fuzz_one <name>: runs one target for its time, its output in a log file.
fuzz_one() {
  local t="$1"
  local corpus="build-fuzz/corpus/$t"
  local artifacts="build-fuzz/artifacts/$t"
  local seeds=()
  mkdir -p "$corpus" "$artifacts"
  if [ -d "tests/fuzz/seeds/$t" ]; then seeds=("tests/fuzz/seeds/$t"); fi
  # New inputs go to the first folder; the seeds are only read. Inputs stay
  # small (64 KiB) so that each target gets many runs in its time.
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    "build-fuzz/tests/fuzz/fuzz_$t" -max_total_time="$per_target" -timeout=20 \
    -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$corpus" "${seeds[@]}" >"build-fuzz/logs/$t.log" 2>&1
}

# report <name> <status>: a target's final figures, or on a finding the end
# of its log and where the input is.
report() {
  echo "== fuzzed $1 for ${per_target}s"
  if [ "$2" -eq 0 ]; then
    grep -E '^(Done |stat::)' "build-fuzz/logs/$1.log" || true
  else
    tail -n 60 "build-fuzz/logs/$1.log"
    echo "fuzz target $1 failed (status $2); the input is in build-fuzz/artifacts/$1," \
      "the whole output in build-fuzz/logs/$1.log" >&2
  fi
}

echo "== fuzzing ${#TARGETS[@]} targets, $slots at a time, ${per_target}s each"
rm -rf build-fuzz/logs
mkdir -p build-fuzz/logs
declare -A running=()
failed=0
# wait_one: waits for any running target and reports it.
wait_one() {
  local pid status=0 t
  wait -n -p pid "${!running[@]}" || status=$?
  t="${running[$pid]}"
  unset "running[$pid]"
  report "$t" "$status"
  if [ "$status" -ne 0 ]; then failed=1; fi
}
for t in "${TARGETS[@]}"; do
  while ((${#running[@]} >= slots)); do wait_one; done
  fuzz_one "$t" &
  running[$!]="$t"
done
while ((${#running[@]} > 0)); do wait_one; done

if ((failed)); then
  exit 1
fi
echo "== fuzzing: every target ran ${per_target}s without a finding"
