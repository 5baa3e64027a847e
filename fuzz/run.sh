#!/usr/bin/env bash
# Fuzzes the parsers and the HTTP engine with libFuzzer, AddressSanitizer and UBSan.
#
#   fuzz/run.sh [SECONDS] [TARGET...]   builds with clang in build/fuzz, then runs each target
#                                       (all by default) for SECONDS (60), two at a time, over a
#                                       working copy of fuzz/corpus/<target>
#   fuzz/run.sh merge [TARGET...]       adds to fuzz/corpus/<target> the inputs of the working
#                                       copy that reach edges the committed corpus does not
#
# Findings (crash-*, leak-*, timeout-*, oom-*) are kept in build/fuzz/findings/<target>/, the
# output of each run in build/fuzz/logs/<target>.log. Installs clang and libclang-rt-14-dev.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/fuzz
work=$build/work
findings=$build/findings
logs=$build/logs
parallel=2

mode=run
seconds=60
if [[ "${1:-}" == "merge" ]]; then
  mode=merge
  shift
elif [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for src in fuzz/*_fuzz.cpp; do
    name=${src#fuzz/}
    targets+=("${name%_fuzz.cpp}")
  done
fi

bash scripts/install-deps.sh --fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVYN_FUZZ=ON -DVYN_TESTS=OFF >/dev/null
cmake --build "$build" -j"$parallel" --target "${targets[@]/%/_fuzz}"

# Leaks count as findings; a UBSan report stops the run like a crash does.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

mkdir -p "$logs"
if [[ $mode == merge ]]; then
  for name in "${targets[@]}"; do
    [[ -d $work/corpus/$name ]] || continue
    mkdir -p "fuzz/corpus/$name"
    # Edges only, not how often each is hit: the committed corpus grows with new code reached.
    "$build/fuzz/${name}_fuzz" -merge=1 -use_counters=0 "fuzz/corpus/$name" "$work/corpus/$name" \
      >"$logs/$name.merge.log" 2>&1
    printf '%-12s %5d files %8d bytes\n' "$name" "$(find "fuzz/corpus/$name" -type f | wc -l)" \
      "$(du -sb "fuzz/corpus/$name" | cut -f1)"
  done
  exit 0
fi

run_one() {
  local name=$1
  local args=(-max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048
              -artifact_prefix="$findings/$name/")
  [[ -f fuzz/$name.dict ]] && args+=(-dict="fuzz/$name.dict")
  mkdir -p "$work/corpus/$name" "$findings/$name"
  if [[ -d fuzz/corpus/$name ]]; then
    cp -n fuzz/corpus/"$name"/* "$work/corpus/$name/" 2>/dev/null || true
  fi
  # A finding ends the run with a non-zero status; it is reported below, not here.
  "$build/fuzz/${name}_fuzz" "${args[@]}" "$work/corpus/$name" >"$logs/$name.log" 2>&1 || true
}

for name in "${targets[@]}"; do
  while [[ $(jobs -rp | wc -l) -ge $parallel ]]; do
    wait -n || true
  done
  echo "fuzz: $name for ${seconds}s"
  run_one "$name" &
done
wait

printf '\n%-12s %14s %10s %9s\n' target executions corpus findings
status=0
for name in "${targets[@]}"; do
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$logs/$name.log" | tail -1 |
         awk '{print $2}')
  found=$(find "$findings/$name" -type f \( -name 'crash-*' -o -name 'leak-*' \
          -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  corpus=$(find "$work/corpus/$name" -type f | wc -l)
  printf '%-12s %14s %10s %9s\n' "$name" "${runs:-?}" "$corpus" "$found"
  [[ $found -eq 0 && -n $runs ]] || status=1
done
exit $status
