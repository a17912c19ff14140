#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer harnesses with clang (build/fuzz) and runs each for a
# bounded time, starting from its seed corpus in fuzz/corpus/<harness>/.
# Fails when any harness finds something; the input that broke it is kept
# in build/fuzz/findings/<harness>/. See docs/fuzz.md.
#
# Usage: scripts/fuzz.sh [harness...]    (no argument: every harness)
#   VF_FUZZ_TIME  seconds per harness (default 60)
#   VF_JOBS       build jobs (default: all processors)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh fuzz

all=(walk plist bplist os_release version_compare)
harnesses=("$@")
[ ${#harnesses[@]} -eq 0 ] && harnesses=("${all[@]}")
for harness in "${harnesses[@]}"; do
  [ -d "fuzz/corpus/$harness" ] || { echo "fuzz.sh: no harness '$harness' (${all[*]})" >&2; exit 2; }
done
seconds=${VF_FUZZ_TIME:-60}
jobs=${VF_JOBS:-$(nproc)}

echo "== fuzz build"
cmake -S . -B build/fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVF_FUZZ=ON -DVF_WERROR=ON -DVF_BENCH=OFF >/dev/null
cmake --build build/fuzz -j "$jobs" --target "${harnesses[@]/#/fuzz_}"

# New inputs go to a scratch copy of each corpus, never into the repo; the
# harnesses lay out their scratch trees in the same place.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/vf-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

failed=()
echo "== fuzz runs, ${seconds} s each"
for harness in "${harnesses[@]}"; do
  findings=build/fuzz/findings/$harness
  rm -rf "$findings"
  mkdir -p "$findings" "$scratch/$harness"
  cp -r "fuzz/corpus/$harness" "$scratch/$harness/corpus"
  args=(-max_total_time="$seconds" -print_final_stats=1 -timeout=30 -rss_limit_mb=2048
        -artifact_prefix="$findings/")
  [ -f "fuzz/$harness.dict" ] && args+=(-dict="fuzz/$harness.dict")
  log=$scratch/$harness/log
  start=$(date +%s%N)
  status=0
  VF_FUZZ_SCRATCH=$scratch/$harness build/fuzz/fuzz/fuzz_$harness "${args[@]}" \
    "$scratch/$harness/corpus" >"$log" 2>&1 || status=$?
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  if [ -z "$runs" ]; then
    # A finding ends the run before the final statistics: take the last
    # progress line's count.
    runs=$(sed -n 's/^#\([0-9]\+\).*/\1/p' "$log" | tail -1)
  fi
  printf '%-16s %10s executions in %4d.%d s' \
    "$harness" "${runs:-0}" $((ms / 1000)) $((ms % 1000 / 100))
  if [ "$status" -eq 0 ]; then
    echo ", no finding"
  else
    echo ", FINDING (exit $status):"
    awk '/^==== property broken|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:/ {n = 10}
         n-- > 0' "$log" | head -16 | sed 's/^/    /'
    ls "$findings"/* 2>/dev/null | sed 's/^/    kept: /'
    failed+=("$harness")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz.sh: findings in: ${failed[*]}" >&2
  exit 1
fi
