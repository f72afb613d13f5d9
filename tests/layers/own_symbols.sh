#!/usr/bin/env bash
# A kernel file built for a wider instruction set than the baseline's defines
# nothing the linker could share: an inline function it has in common with
# the baseline's files (a raster's template, a library function) could be
# the copy the linker keeps for every caller, and then run on a processor
# without the set. Of its code, only the functions that give its tables may
# be global (data, such as the exception tables' references, runs nowhere).
#   own_symbols.sh OBJECTS   (the library's object files, ;-separated)
set -euo pipefail
IFS=';' read -r -a objects <<<"$1"
checked=0
for object in "${objects[@]}"; do
  case "$object" in *_avx2.cpp.o) ;; *) continue ;; esac
  checked=$((checked + 1))
  shared=$(nm -C --defined-only "$object" | awk '$2 ~ /^[TWi]$/' | grep -v ' Deform::Avx2Kernels<' || true)
  if [ -n "$shared" ]; then
    echo "$object defines symbols it could share with other files:"
    echo "$shared"
    exit 1
  fi
done
[ "$checked" -gt 0 ] || { echo "no kernel object among: $1"; exit 1; }
echo "checked $checked kernel file(s)"
