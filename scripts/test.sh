#!/usr/bin/env bash
# Checks the formatting, then builds and runs every test: the release tree, then
# the AddressSanitizer and UndefinedBehaviorSanitizer tree, then the
# ThreadSanitizer tree for the tests that run worker threads.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# Every tree is built with warnings as errors, the fuzz tree included.
export LATTIFOLD_WERROR=ON

echo "== formatting"
bash scripts/check-format.sh

echo "== release build and tests"
bash scripts/build.sh build -DLATTIFOLD_WERROR=ON
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLATTIFOLD_SANITIZE=address,undefined -DLATTIFOLD_WERROR=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== ThreadSanitizer"
bash scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLATTIFOLD_SANITIZE=thread -DLATTIFOLD_WERROR=ON
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L threads

echo "== fuzzing, bounded"
bash scripts/fuzz.sh "${LATTIFOLD_FUZZ_SECONDS:-60}"

echo "== real programs: ffmpeg, melt, oiiotool"
bash scripts/test-programs.sh

echo "== editor end-to-end"
bash scripts/test-web.sh
