#!/usr/bin/env bash
# The long mesh soak, outside the test run's time budget: builds a Release
# tree and runs the seeded soak of the reliability tests on 10,000 random
# meshes, then prints its figures (meshes, renders, refusals, elapsed).
#   scripts/soak.sh [DIR] [MESHES] [SEED]     defaults: build-soak 10000 20261222
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build-soak}"
meshes="${2:-10000}"
seed="${3:-20261222}"
if ! bash scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=Release > "$dir.soak-build.log" 2>&1; then
  tail -n 40 "$dir.soak-build.log"
  exit 1
fi
log="$dir/soak.log"
status=0
LATTIFOLD_SOAK_MESHES="$meshes" LATTIFOLD_SOAK_SEED="$seed" \
  "$dir/bin/reliability_tests" --gtest_filter='Soak.*' --gtest_color=no > "$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
  # The failures, each with the mesh, its seed and the render it was in.
  grep -v '^Google Test trace:' "$log" | head -n 80
  echo "soak FAILED (status $status); the whole log is $log" >&2
  exit "$status"
fi
grep '^soak:' "$log"
