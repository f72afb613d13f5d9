#!/usr/bin/env bash
# The README's bench/file_speed.sh line, run as written on a small plate with
# one round: it renders and times every format against oiiotool and reports
# each render's memory. Its figures are the benchmark's business, not the
# test's: a missed target (exit 1) passes here when the script says which.
source "$(dirname "$0")/lib.sh"
grep -qF '`bench/file_speed.sh [BUILD_DIR] [ROUNDS] [WxH]`' "$root/README.md" ||
  fail "the README no longer lists bench/file_speed.sh [BUILD_DIR] [ROUNDS] [WxH]"
status=0
"$root/bench/file_speed.sh" "$(dirname "$bin")/.." 1 320x180 >"$work/out.txt" 2>&1 || status=$?
[ "$status" -eq 0 ] || { [ "$status" -eq 1 ] && grep -q MISSED "$work/out.txt"; } ||
  { cat "$work/out.txt" >&2; fail "bench/file_speed.sh failed (status $status)"; }
for format in TIFF OpenEXR PNG; do
  grep -Eq "^  $format +[0-9.]+ s / +[0-9.]+ s = +[0-9.]+ +\(limit 1.00\) (met|MISSED)$" "$work/out.txt" ||
    fail "no time ratio for $format"
  grep -Eq "^  $format +[0-9.]+ +\(" "$work/out.txt" || fail "no peak memory for $format"
done
[ "$failures" -eq 0 ] || cat "$work/out.txt" >&2
finish
