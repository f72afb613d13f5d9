#!/usr/bin/env bash
# Checks that our C and C++ sources follow .clang-format: lists every file
# clang-format would change and exits 1 when there is one. With --fix, formats
# them in place instead. Only files git tracks are read; code kept as it came
# from elsewhere (the patterns in `foreign` below) is left alone.
set -euo pipefail
cd "$(dirname "$0")/.."
fix=0
if [ "${1:-}" = "--fix" ]; then fix=1; fi
# clang-format of Debian 12 (scripts/setup.sh installs it): other versions
# break some lines differently.
format="${CLANG_FORMAT:-clang-format}"
command -v "$format" >/dev/null 2>&1 || { echo "check-format: $format not found (scripts/setup.sh installs it)" >&2; exit 2; }
foreign='^(third_party|vendor|external)/'
differ=()
while IFS= read -r -d '' file; do
  if [[ "$file" =~ $foreign ]]; then continue; fi
  if [ "$fix" -eq 1 ]; then
    "$format" -i --style=file "$file"
  elif ! "$format" --style=file "$file" | cmp -s - "$file"; then
    differ+=("$file")
  fi
done < <(git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
if [ "${#differ[@]}" -gt 0 ]; then
  echo "check-format: not formatted as .clang-format says (scripts/check-format.sh --fix formats them):"
  printf '  %s\n' "${differ[@]}"
  exit 1
fi
