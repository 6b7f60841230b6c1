#!/usr/bin/env bash
# Builds the box image fuzz target with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in build-fuzz/ and runs it from the committed
# seed corpus. A crash, a sanitizer report or a leak fails the script.
#
#   tools/fuzz-smoke.sh [SECONDS] [WORK_DIR]
#
# SECONDS defaults to 60. WORK_DIR (default: a temporary directory, removed
# afterwards) receives the growing corpus, the crash artifacts and the log.
# FUZZ_ARGS adds libFuzzer options (e.g. "-fork=2 -ignore_crashes=1" for a
# long run that goes on after a finding).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
work=${2:-}
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

cxx=$(command -v clang++-14 || command -v clang++ || true)
if [ -z "$cxx" ]; then
  echo "fuzz-smoke: clang++ not found (tools/install-deps.sh installs it)" >&2
  exit 1
fi
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
  -DMORVIKUI_FUZZ=ON -DMORVIKUI_WITH_QT=OFF >/dev/null
cmake --build build-fuzz -j"$jobs" --target box_image_fuzzer

keep=1
if [ -z "$work" ]; then
  work=$(mktemp -d /tmp/box-fuzz-XXXXXX)
  keep=0
fi
mkdir -p "$work/corpus" "$work/artifacts"
cleanup() { [ "$keep" -eq 1 ] || rm -rf "$work"; }
trap cleanup EXIT

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
# The committed seeds are read, never written: new inputs go to the work corpus.
build-fuzz/tests/fuzz/box_image_fuzzer -max_total_time="$seconds" -max_len=262144 -timeout=20 \
  -rss_limit_mb=2048 -dict=tests/fuzz/box.dict -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" ${FUZZ_ARGS:-} "$work/corpus" tests/fuzz/corpus 2>"$work/fuzz.log" || status=$?
grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)|^stat::(number_of_executed_units|peak_rss_mb)' "$work/fuzz.log" || true
if [ "$status" -ne 0 ]; then
  tail -n 60 "$work/fuzz.log"
  echo "fuzz-smoke: the fuzz target failed (status $status); artifacts in $work/artifacts" >&2
  keep=1
  exit "$status"
fi
echo "fuzz-smoke: ${seconds}s without a finding"
