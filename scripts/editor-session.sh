# Sourced by the editor's test and benchmark scripts. Gives them a work folder,
# a test layer and a running `lattifold edit`, stopped again when the script
# exits. Needs $bin (the command) set before start_editor.
work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ] && kill -0 "$server_pid" 2>/dev/null; then
    kill -TERM "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# make_layer WxH FILE: a checkerboard with a colour ramp, so any warp shows.
make_layer() {
  oiiotool --pattern checker:width=40:height=40:color1=0.1,0.1,0.1:color2=0.9,0.9,0.9 "$1" 3 \
    --pattern fill:topleft=1,0,0:topright=0,1,0:bottomleft=0,0,1:bottomright=1,1,0 "$1" 3 \
    --mul -d uint8 -o "$2"
}

# start_editor ARGS...: runs `$bin edit ARGS --port P` on a free port and sets
# $url (the server's root) and $token (the run's secret, which every API
# request carries: `curl "${url}api/state?token=$token"`) once the server has
# printed its address.
start_editor() {
  local port
  port=$(node -e "const s=require('net').createServer();s.listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")
  "$bin" edit "$@" --port "$port" >"$work/server.log" 2>&1 &
  server_pid=$!
  url="http://127.0.0.1:$port/"
  for _ in $(seq 1 100); do
    token=$(sed -n "s|^Lattifold editor: ${url}?token=\([0-9a-f]*\)\$|\1|p" "$work/server.log" 2>/dev/null)
    [ -n "$token" ] && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/server.log" >&2
  echo "the editor did not start" >&2
  exit 1
}
