#!/usr/bin/env bash
# `lattifold farm slurm` against a real Slurm: starts a private one-node cluster
# (munged, slurmctld and slurmd on free ports, with their own folders, state and
# munge socket), renders a 24-frame sequence as a job array in chunks of 5 with
# two CPUs a task, and compares every frame byte for byte with a local animate.
# Then it cancels one task mid-run, submits the array again and checks that only
# the missing frames were rendered. The cluster's MaxArraySize is 11: a range
# of 30 one-frame tasks goes as three arrays, throttled and with scheduler
# options, and renders every frame exactly once. Last, the README's cluster
# lines run as written. Stops what it started, by process id.
source "$(dirname "$0")/lib.sh"
# slurmd 22.05 always starts its cgroup plugin, which needs the cgroup
# filesystem: a chroot or container without /sys/fs/cgroup cannot run a node.
if ! mountpoint -q /sys/fs/cgroup; then
  echo "$(basename "$0"): skipped: slurmd needs /sys/fs/cgroup, which is not mounted here"
  exit 0
fi
for program in munged mungekey slurmctld slurmd sbatch squeue scancel sinfo node; do
  command -v "$program" >/dev/null || { echo "$0: $program is missing; run scripts/setup.sh" >&2; exit 1; }
done

pids=()
# A fault that leaves nothing to check further: the daemons' logs, then out.
fatal() {
  echo "FAIL: $*" >&2
  for log in "$work"/*.log "$work"/submit/*.out; do
    [ -f "$log" ] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }
  done
  exit 1
}
stop_all() {
  # Jobs first, so that no job step outlives its slurmd; then the daemons, newest first.
  if [ "${#pids[@]}" -gt 1 ]; then
    scancel --quiet --user="$(id -un)" 2>/dev/null || true
    for _ in $(seq 1 100); do
      [ -z "$(squeue --noheader 2>/dev/null)" ] && break
      sleep 0.1
    done
  fi
  local i pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[$i]}
    kill -TERM "$pid" 2>/dev/null || continue
    for _ in $(seq 1 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap stop_all EXIT
trap 'exit 1' INT TERM

# ---- a private one-node cluster
mkdir -p "$work"/{munge,state,spool,submit,frames,local}
chmod 700 "$work/munge"
mungekey --create --keyfile="$work/munge/munge.key"
munged --foreground --force --socket="$work/munge/munge.socket" --key-file="$work/munge/munge.key" \
  --pid-file="$work/munge/munged.pid" --seed-file="$work/munge/munged.seed" --log-file="$work/munged.log" \
  >"$work/munged.console.log" 2>&1 &
pids+=($!)

read -r controller_port node_port < <(node -e '
  const net = require("net"); const a = net.createServer(), b = net.createServer();
  a.listen(0, "127.0.0.1", () => b.listen(0, "127.0.0.1", () => {
    console.log(a.address().port, b.address().port); a.close(); b.close(); }));')
host=$(uname -n)
host=${host%%.*}
# The node says it has 24 CPUs (config_overrides) whatever the machine: the
# README's line asks for 8 a task, and its 24 tasks should not queue one by one.
cpus=24
export SLURM_CONF="$work/slurm.conf"
cat > "$SLURM_CONF" <<EOF
ClusterName=lattifold-test
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$controller_port
SlurmdPort=$node_port
SlurmUser=$(id -un)
SlurmdUser=$(id -un)
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$work/munge/munge.socket
StateSaveLocation=$work/state
SlurmdSpoolDir=$work/spool
SlurmctldPidFile=$work/slurmctld.pid
SlurmdPidFile=$work/slurmd.pid
SlurmctldLogFile=$work/slurmctld.log
SlurmdLogFile=$work/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
MailProg=/bin/true
ReturnToService=2
KillWait=5
MaxArraySize=11
SlurmdParameters=config_overrides
NodeName=$host NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=farm Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
for _ in $(seq 1 100); do [ -S "$work/munge/munge.socket" ] && break; sleep 0.1; done
[ -S "$work/munge/munge.socket" ] || fatal "munged did not start"
slurmctld -D >"$work/slurmctld.console.log" 2>&1 &
pids+=($!)
slurmd -D >"$work/slurmd.console.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 300); do
  sinfo --noheader --responding --states=idle 2>/dev/null | grep -q . && break
  for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null || fatal "a daemon (pid $pid) exited while the node came up"; done
  sleep 0.1
done
sinfo --noheader --responding --states=idle 2>/dev/null | grep -q . || fatal "the node did not come up"

# ---- a shot: lib.sh's keyframed project over one larger frame
cd "$work"
make_clip "$work" 1280 720 1
make_project shot.lattifold
options=(--best --motion-blur 6)
"$bin" animate f0000.png --project shot.lattifold -o local/f.%04d.png --frames 0-23 "${options[@]}" >/dev/null

# ---- the script as printed: relative paths made absolute, and said so
"$bin" farm slurm --project shot.lattifold --frames 0-23 -o frames/f.%04d.png --chunk 5 --cpus-per-task 2 \
  "${options[@]}" > farm.sh 2> farm.err || fatal "farm slurm failed: $(cat farm.err)"
grep -q "^#SBATCH --array=0-4$" farm.sh || fatal "the script does not hold a 5-task array"
grep -q "^#SBATCH --cpus-per-task=2$" farm.sh || fatal "the script does not ask for 2 CPUs a task"
grep -q "'$work/shot.lattifold'" farm.sh && grep -q "'$work/frames/f.%04d.png'" farm.sh &&
  grep -q "'$work/f0000.png'" farm.sh || fatal "the script does not hold absolute paths: $(cat farm.sh)"
grep -q "taken as $work/shot.lattifold" farm.err || fatal "the relative project went unmentioned: $(cat farm.err)"

# submit: submits through `farm slurm --submit` from its own folder (the
# tasks' logs go there) and prints the job id.
submit() {
  (cd submit && "$bin" farm slurm --project ../shot.lattifold --frames 0-23 -o ../frames/f.%04d.png --chunk 5 \
    --cpus-per-task 2 "${options[@]}" --submit 2>/dev/null)
}
# wait_for JOB: until none of its tasks is queued or running, at most 5 minutes.
wait_for() {
  for _ in $(seq 1 3000); do
    [ -z "$(squeue --noheader --jobs="$1" 2>/dev/null)" ] && return 0
    sleep 0.1
  done
  fatal "job $1 did not finish within 5 minutes"
}
compare_all() {
  local n
  for n in $(seq -f %04g 0 23); do
    [ -f "frames/f.$n.png" ] || fatal "$1: frame $n is missing"
    cmp -s "frames/f.$n.png" "local/f.$n.png" || fatal "$1: frame $n differs from the local animate's"
  done
}

# ---- a whole run equals the local one
job=$(submit) || fatal "submitting failed"
[[ "$job" =~ ^[0-9]+$ ]] || fatal "farm slurm --submit printed '$job', not a job id"
wait_for "$job"
compare_all "the first array"

# ---- a task cancelled mid-run; the array again renders only what is missing
rm -f frames/f.* frames/.f.*
job=$(submit) || fatal "submitting failed"
# Task 2 holds frames 10-14: cancel it once its first frame is in place.
for _ in $(seq 1 3000); do [ -f frames/f.0010.png ] && break; sleep 0.02; done
[ -f frames/f.0010.png ] || fatal "task 2 wrote no frame within a minute"
scancel "${job}_2"
wait_for "$job"
missing=()
for n in 10 11 12 13 14; do [ -f "frames/f.00$n.png" ] || missing+=("$n"); done
[ "${#missing[@]}" -gt 0 ] || fatal "task 2 finished before it was cancelled; nothing to recover"
# What a cancelled task left is whole: every frame there equals the local one.
for f in frames/f.*.png; do cmp -s "$f" "local/${f#frames/}" || fatal "$f is not a complete frame"; done
stat -c '%n %i %Y' frames/f.*.png > before.txt
job=$(submit) || fatal "submitting again failed"
wait_for "$job"
compare_all "the array submitted again"
while read -r name inode _; do
  [ "$(stat -c %i "$name")" = "$inode" ] || fatal "$name was rendered again though it was complete"
done < before.txt
rendered=$(cat submit/slurm-"$job"_*.out | grep -c '^/' || true)
[ "$rendered" -eq "${#missing[@]}" ] ||
  fatal "the array again rendered $rendered frames; ${#missing[@]} were missing (${missing[*]})"
echo "24 frames through Slurm equal the local animate; a cancelled task left ${#missing[@]} missing, and only those were rendered again"

# ---- more tasks than an array may hold: three arrays, each frame once
mkdir -p small/frames
make_clip "$work/small" 64 48 1
make_project small/shot.lattifold
jobs=$(cd submit && "$bin" farm slurm --project ../small/shot.lattifold --frames 0-29 -o ../small/frames/f.%04d.png \
  --chunk 1 --max-running 4 --partition farm --time 10 --account vfx --sbatch-arg '--comment=frames #0-29' --submit \
  2>../small/submit.err) || fatal "submitting 30 tasks failed: $(cat small/submit.err)"
[ "$(echo "$jobs" | wc -l)" -eq 3 ] || fatal "30 tasks with MaxArraySize 11 gave jobs '$jobs', not three arrays"
grep -q "inside the build tree" small/submit.err || fatal "the build tree's command went unmentioned: $(cat small/submit.err)"
first=$(echo "$jobs" | head -n 1)
scontrol show job "$first" >small/job.txt 2>&1 || true
for want in "Partition=farm" "TimeLimit=00:10:00" "Account=vfx" "Comment=frames #0-29" "ArrayTaskThrottle=4"; do
  grep -q "$want" small/job.txt || fatal "the first array lacks $want: $(head -c 2000 small/job.txt)"
done
for job in $jobs; do wait_for "$job"; done
for n in $(seq -f %04g 0 29); do [ -f "small/frames/f.$n.png" ] || fatal "frame $n of 30 is missing"; done
outs=()
for job in $jobs; do outs+=(submit/slurm-"$job"_*.out); done
[ "$(cat "${outs[@]}" | grep -c '^/')" -eq 30 ] || fatal "30 tasks rendered $(cat "${outs[@]}" | grep -c '^/') frames"
[ -z "$(cat "${outs[@]}" | grep '^/' | sort | uniq -d)" ] || fatal "a frame was rendered twice"
echo "30 one-frame tasks went as three arrays under MaxArraySize 11, each frame rendered once"
# ---- a moving plate: plate frames 1001-1006 of a sequence, frames 1-6 through --plate-offset,
# three tasks of two frames, each the render of its own plate frame
mkdir -p plate plated
make_clip plate 160 96 6
for n in 0 1 2 3 4 5; do mv "plate/f000$n.png" "plate/s.$((1001 + n)).png"; done
(cd submit && "$bin" farm slurm ../plate/s.####.png --project ../shot.lattifold --frames 1-6 --plate-offset 1000 \
  -o ../plated/f.%04d.png --chunk 2 --submit 2>/dev/null) > plate.job || fatal "submitting the plate failed"
wait_for "$(cat plate.job)"
for n in 1 2 3 4 5 6; do
  "$bin" render "plate/s.$((1000 + n)).png" --project shot.lattifold --frame "$n" -o "local/p.$n.png"
  cmp -s "plated/f.000$n.png" "local/p.$n.png" || fatal "plate frame $((1000 + n)) through Slurm differs from its render"
done
cmp -s plated/f.0001.png plated/f.0002.png && fatal "frames 1 and 2 of the plate are alike"
echo "6 frames of a plate sequence through Slurm, each the render of its own plate frame"

# ---- the README's cluster lines, as written, from a folder of their own
mkdir -p readme/frames path # the farm wants its output folder there
ln -s "$bin" path/lattifold
cp f0000.png shot.lattifold readme/
readme_jobs=()
while IFS= read -r line; do
  out=$(cd readme && PATH="$work/path:$PATH" bash -c "$line" 2>../readme.err) ||
    fatal "the README line failed: $line: $(cat readme.err)"
  readme_jobs+=($out)
done < <(grep '^    lattifold farm slurm ' "$root/README.md" | sed 's/^    //')
[ "${#readme_jobs[@]}" -ge 2 ] || fatal "the README's cluster lines gave jobs '${readme_jobs[*]}'"
for job in "${readme_jobs[@]}"; do wait_for "$job"; done
for n in $(seq -f %04g 0 239); do [ -f "readme/frames/f.$n.png" ] || fatal "the README's frame $n is missing"; done
"$bin" render f0000.png --project shot.lattifold --frame 12 -o local/readme.png
cmp -s readme/frames/f.0012.png local/readme.png || fatal "the README's frame 12 differs from its render"
echo "the README's cluster lines render their 240 frames"
finish
