#!/usr/bin/env bash
# The command lines of the README's Usage section and of docs/formats.md, run
# as written in one folder holding the files they name. The cluster lines need
# a Slurm cluster: slurm_farm_test.sh runs those. The editor's line is started,
# asked for its state with the token it prints, and stopped by process id.
source "$(dirname "$0")/lib.sh"

# indented_blocks FILE FIRST LAST: the indented lines from the heading FIRST to
# LAST, a blank line between blocks.
indented_blocks() {
  awk -v first="$2" -v last="$3" '
    $0 == first { on = 1; next }
    $0 == last { on = 0 }
    !on { next }
    /^    / { print substr($0, 5); inside = 1; next }
    inside && /^$/ { print ""; inside = 0 }' "$1"
}

mkdir -p "$work/run" "$work/path"
cd "$work/run"
ln -s "$bin" "$work/path/lattifold"
export PATH="$work/path:$PATH"
smooth_picture shot.png 320 200
oiiotool shot.png -o photo.jpg
cp shot.png photo.png
for n in 1001 1002 1003; do cp shot.png "plate.$n.png"; done
make_project shot.lattifold
mesh_json 0.1 >warp.json

# run_line LINE: runs it, and fails with its output when it fails.
run_line() {
  bash -c "$1" >"$work/line.log" 2>&1 || { cat "$work/line.log" >&2; fail "the line failed: $1"; }
}

# The editor runs until stopped: it must print its address and answer on it.
run_editor() {
  local line=$1 port
  port=$(sed -n 's/.*--port \([0-9]*\).*/\1/p' <<<"$line")
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "port $port is taken here: the editor's line runs on a free port instead"
    port=$(node -e 'const s = require("net").createServer(); s.listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); })')
    line=$(sed "s/--port [0-9]*/--port $port/" <<<"$line")
  fi
  bash -c "exec $line" >"$work/editor.log" 2>&1 &
  local pid=$! url=""
  for _ in $(seq 1 100); do
    url=$(grep -o 'http://[^ ]*token=[0-9a-f]*' "$work/editor.log" || true)
    [ -n "$url" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$url" ]; then
    fail "the editor printed no address: $(cat "$work/editor.log")"
  else
    local token=${url##*token=}
    curl -fsS "http://127.0.0.1:$port/api/state?token=$token" | grep -q '"layer"' ||
      fail "the editor's address did not answer with its state"
  fi
  kill -INT "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

mapfile -t usage < <(indented_blocks "$root/README.md" "## Usage" "## Moving plates" | grep -v '^$')
[ "${#usage[@]}" -ge 10 ] || fail "the Usage section holds ${#usage[@]} lines"
for line in "${usage[@]}"; do
  case $line in
  "lattifold farm slurm "*) ;; # slurm_farm_test.sh
  "lattifold edit "*) run_editor "$line" ;;
  *) run_line "$line" ;;
  esac
done
[ -s demo.png ] && [ -s out.exr ] && [ -s r.json ] && [ -s frames/f.0047.png ] && [ -s frames/f.0003.exr ] &&
  [ -s warp.lmesh ] && [ -s fine.json ] || fail "a Usage line did not write what it names"

# docs/formats.md: each example file is the block just before the line that
# names it; then the line.
mapfile -t blocks < <(indented_blocks "$root/docs/formats.md" "$(head -n 1 "$root/docs/formats.md")" "(none)" |
  awk 'BEGIN { RS = "" } { gsub(/\n/, "\x1f"); print }')
commands=0
for ((i = 0; i < ${#blocks[@]}; i++)); do
  block=${blocks[$i]//$'\x1f'/$'\n'}
  [[ $block == lattifold\ * ]] || continue
  for file in corner.json shot.lattifold; do
    [[ $block == *" $file"* ]] && printf '%s\n' "${blocks[$((i - 1))]//$'\x1f'/$'\n'}" >"$file"
  done
  run_line "$block"
  commands=$((commands + 1))
done
[ "$commands" -eq 2 ] || fail "docs/formats.md holds $commands command lines; this test knows 2"
[ -s out.png ] && [ -s frames/f.0024.png ] || fail "a docs/formats.md line did not write what it names"
finish
