#!/bin/bash
# SPDX-License-Identifier: MIT
# The direct shape's log lines and the byte count on few processors: runs
# the walk (bench_walk walk ... --syslog-sink: a receiver draining /dev/log)
# on a fresh direct shape, and the pool alone (bench_walk remove) on a fresh
# tree shape with and without the space count, for this build and a base
# build's libraries, interleaved, on pinned cores. Prints per tool the
# median wall time, processor time and context switches of the whole
# process (perf stat), and the medians of the per-run ratios to the base.
#
#   bench/log_wakeups.sh BUILD BASE_LIBS SCRATCH [RUNS] [CORES]
#       BUILD: this build's folder (build/release); BASE_LIBS: a folder
#       holding the base build's shared libraries (its lib/ambrel/*.so*),
#       of a commit whose library interface BUILD's driver still uses;
#       SCRATCH: a folder on the file system to measure (tmpfs); RUNS
#       default 7; CORES the taskset list, default 10,11. Needs root (the
#       receiver's private /dev/log) and perf.
set -euo pipefail
build=$1 base=$2 scratch=$3 runs=${4:-7} cores=${5:-10,11}
driver=$build/bench/bench_walk
mkdir -p "$scratch/home"
echo '~/d/*' >"$scratch/list.txt"
out=$(mktemp)
trap 'rm -f "$out"' EXIT

# tool: walk|walk-base|pool|pool-base|pool-nobytes
one() {
  local tool=$1 env=() cmd
  case $tool in *-base) env=(LD_LIBRARY_PATH="$base") ;; esac
  case $tool in
    walk*)
      rm -rf "$scratch/home/d" && "$driver" shape direct "$scratch/home/d" >/dev/null
      cmd=("$driver" walk "$scratch/home" "$scratch/list.txt" --syslog-sink) ;;
    pool-nobytes)
      rm -rf "$scratch/p" && "$driver" shape tree "$scratch/p" >/dev/null
      cmd=("$driver" remove "$scratch/p" 2 --no-growth --no-bytes) ;;
    pool*)
      rm -rf "$scratch/p" && "$driver" shape tree "$scratch/p" >/dev/null
      cmd=("$driver" remove "$scratch/p" 2 --no-growth) ;;
  esac
  local s e stat
  s=$(date +%s.%N)
  if ! stat=$(env "${env[@]}" perf stat -x, -e context-switches,task-clock taskset -c "$cores" "${cmd[@]}" \
    2>&1 >/dev/null) || ! grep -q 'received 200000 lines\|^[0-9.]*,msec,task-clock' <<<"$stat"; then
    echo "log_wakeups.sh: $tool failed: $stat" >&2
    exit 1
  fi
  e=$(date +%s.%N)
  echo "$tool $(echo "$e - $s" | bc) $(echo "$stat" | awk -F, '/task-clock/{print $1/1000}') \
$(echo "$stat" | awk -F, '/context-switches/{print $1}')"
}

tools=(walk walk-base pool pool-base pool-nobytes)
for ((r = 0; r < runs; r++)); do
  for ((k = 0; k < ${#tools[@]}; k++)); do
    row=$(one "${tools[(k + r) % ${#tools[@]}]}") || exit 1
    echo "$r $row" >>"$out"
  done
done
uptime
python3 - "$out" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
by = {}
for r, tool, wall, cpu, sw in rows:
    by.setdefault(tool, {})[int(r)] = (float(wall), float(cpu), int(sw))
med = statistics.median
for tool, runs in by.items():
    w, c, s = zip(*runs.values())
    line = f"{tool:13} wall {med(w):.3f} s  cpu {med(c):.3f} s  switches {med(s):.0f}"
    base = {"walk": "walk-base", "pool": "pool-base", "pool-nobytes": "pool"}.get(tool)
    if base in by:
        ratio = lambda i: med(runs[r][i] / by[base][r][i] for r in runs)
        line += f"  / {base}: wall {ratio(0):.3f} cpu {ratio(1):.3f} switches {ratio(2):.3f}"
    print(line)
PY
