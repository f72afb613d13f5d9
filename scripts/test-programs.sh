#!/usr/bin/env bash
# The tests that run real outside programs (ffmpeg, melt, oiiotool) against
# the release build: every tests/programs/*_test.sh, each in its own work folder.
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
for t in tests/programs/*_test.sh; do
  echo "-- $t"
  bash "$t" || status=1
done
exit $status
