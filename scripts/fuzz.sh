#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each over its corpus for a bounded time.
#   scripts/fuzz.sh [SECONDS per target, default 60] [target...]
# New inputs go to a scratch folder, not the repository. A finding fails the
# run and is printed; keep it as tests/fuzz/corpus/<target>/regression-<name>
# once it is fixed, so that every later run replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"; shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(stored_mesh project mesh_json events)

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLATTIFOLD_FUZZ=ON -DLATTIFOLD_SANITIZE=address,undefined -DLATTIFOLD_TESTS=OFF > build-fuzz.configure.log 2>&1 \
  || { cat build-fuzz.configure.log; exit 1; }
cmake --build build-fuzz --parallel --target "${targets[@]/#/fuzz_}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for t in "${targets[@]}"; do
  mkdir -p "$work/$t"
  log="$work/$t.log"
  if build-fuzz/bin/fuzz_"$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 -print_final_stats=1 \
       -artifact_prefix="$work/$t-" "$work/$t" "tests/fuzz/corpus/$t" >"$log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    echo "fuzz $t: $runs executions in ${seconds}s, nothing found"
  else
    status=1
    echo "fuzz $t: FAILED" >&2
    grep -E 'ERROR|SUMMARY|runtime error|#[0-9]+ 0x' "$log" | head -40 >&2
    for a in "$work/$t"-*; do [ -e "$a" ] && { echo "input $a:" >&2; xxd "$a" | head -20 >&2; }; done
  fi
done
exit $status
