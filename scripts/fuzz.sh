#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and
# UndefinedBehaviorSanitizer and runs each over its corpus for a bounded time,
# several at once (LATTIFOLD_FUZZ_JOBS, default half the processors, at most 8).
#   scripts/fuzz.sh [SECONDS per target, default 60] [target...]
# New inputs go to a scratch folder, not the repository. A finding fails the
# run and is printed; keep it as tests/fuzz/corpus/<target>/regression-<name>
# once it is fixed, so that every later run (and ctest, in every build)
# replays it.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"; shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(stored_mesh project mesh_json events picture editor options frei0r)
jobs="${LATTIFOLD_FUZZ_JOBS:-$(( $(nproc) / 2 ))}"
[ "$jobs" -ge 1 ] || jobs=1
[ "$jobs" -le 8 ] || jobs=8

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DLATTIFOLD_FUZZ=ON -DLATTIFOLD_SANITIZE=address,undefined -DLATTIFOLD_TESTS=OFF \
  -DLATTIFOLD_WERROR="${LATTIFOLD_WERROR:-OFF}" > build-fuzz.configure.log 2>&1 \
  || { cat build-fuzz.configure.log; exit 1; }
cmake --build build-fuzz --parallel --target "${targets[@]/#/fuzz_}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$PWD/tests/fuzz/lsan.supp

# What a target needs beyond the common options.
options_of() {
  case "$1" in
    # The image library keeps memory from one file to the next (error texts,
    # caches), so each input would look like a leak and cost a full leak check.
    picture) echo "-detect_leaks=0" ;;
  esac
}

run() {
  local t=$1 asan=$ASAN_OPTIONS
  # The image target's leak check at exit too: the library's own leaks are
  # suppressed by function name, which needs a symbolizer a fresh machine lacks.
  if [ "$t" = picture ]; then asan=detect_leaks=0:abort_on_error=1; fi
  mkdir -p "$work/$t"
  # shellcheck disable=SC2046
  if ASAN_OPTIONS=$asan build-fuzz/bin/fuzz_"$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 -print_final_stats=1 \
       -artifact_prefix="$work/$t-" $(options_of "$t") "$work/$t" "tests/fuzz/corpus/$t" >"$work/$t.log" 2>&1; then
    echo ok >"$work/$t.status"
  else
    echo failed >"$work/$t.status"
  fi
}

for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run "$t" &
done
wait

status=0
for t in "${targets[@]}"; do
  log="$work/$t.log"
  if [ "$(cat "$work/$t.status" 2>/dev/null)" = ok ]; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo "?")
    echo "fuzz $t: $runs executions in ${seconds}s, nothing found"
  else
    status=1
    echo "fuzz $t: FAILED" >&2
    grep -aE 'ERROR|SUMMARY|runtime error|#[0-9]+ 0x' "$log" | head -40 >&2
    for a in "$work/$t"-*; do [ -e "$a" ] && { echo "input $a:" >&2; xxd "$a" | head -20 >&2; }; done
  fi
done
exit $status
