#!/usr/bin/env bash
# Builds every libFuzzer target of the project (the CMake targets named fuzz_*)
# with clang, ASan and UBSan, replays the inputs that once found something
# (fuzz/regressions/), then fuzzes each target from the seed corpus, the given
# seconds shared between the targets. Prints each target's executions and
# executions per second; any finding fails the run.
#
#     bash fuzz/run.sh [seconds] [processes]     # default 120 seconds, 1 process
#
# With more than one process each target runs in libFuzzer's fork mode.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-120}
processes=${2:-1}
if ! command -v clang++ >/dev/null || ! clang++ -fsanitize=fuzzer -x c++ - -o /dev/null <<<'
  #include <cstdint>
  #include <cstddef>
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }' 2>/dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang libclang-rt-14-dev >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake -S . -B "$work/build" -G Ninja -DVESK_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$work/build" >/dev/null
python3 fuzz/make_corpus.py "$work/seeds"

targets=()
for binary in "$work"/build/fuzz_*; do
  [ -f "$binary" ] && [ -x "$binary" ] && targets+=("$binary")
done
[ "${#targets[@]}" -gt 0 ] || { echo "no fuzz_* target was built"; exit 1; }
share=$(( seconds / ${#targets[@]} ))
[ "$share" -ge 1 ] || share=1

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
options=(-rss_limit_mb=2048 -max_len=65536 -timeout=10 -print_final_stats=1)

report_failure() {  # log
  tail -n 60 "$1"
  for artifact in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
    [ -e "$artifact" ] && { echo "input: $artifact"; od -A d -t x1 "$artifact" | head -n 20; }
  done
  echo "Keep the input in fuzz/regressions/ once it is mended."
}

regressions=()
while IFS= read -r -d '' input; do regressions+=("$input"); done \
    < <(find fuzz/regressions -type f ! -name '*.md' -print0 2>/dev/null | sort -z)

status=0
for binary in "${targets[@]}"; do
  name=$(basename "$binary")
  log="$work/$name.log"
  if [ "${#regressions[@]}" -gt 0 ]; then
    if ! "$binary" "${options[@]}" "${regressions[@]}" >"$log" 2>&1; then
      echo "$name: a regression input fails again"
      report_failure "$log"
      exit 1
    fi
    echo "$name: ${#regressions[@]} regression inputs replayed"
  fi
  corpus="$work/corpus-$name"  # new inputs are written into the first folder
  mkdir -p "$corpus"
  parallel=()
  [ "$processes" -gt 1 ] && parallel=(-fork="$processes")
  "$binary" "$corpus" "$work/seeds" "${options[@]}" ${parallel[@]+"${parallel[@]}"} -max_total_time="$share" \
      -artifact_prefix="$work/" >"$log" 2>&1 || status=$?
  if [ "$processes" -gt 1 ]; then
    # Fork mode reports as it goes: "#EXECUTIONS: cov: EDGES ... exec/s RATE ...".
    last=$(grep -E '^#[0-9]+: ' "$log" | tail -n 1) || true
    executions=$(sed -nE 's/^#([0-9]+):.*/\1/p' <<<"$last")
    edges=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$last")
  else
    executions=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+)/\1/p' "$log")
    edges=$(sed -nE 's/^#[0-9]+[[:space:]]+DONE[[:space:]]+cov: ([0-9]+).*/\1/p' "$log")
  fi
  executions=${executions:-0}
  echo "$name: $executions executions in $share s, $(( executions / share )) exec/s," \
       "$(( executions / share / processes )) per process ($processes), ${edges:-?} edges," \
       "$(find "$corpus" -type f | wc -l) new corpus files"
  if [ "$status" -ne 0 ]; then
    report_failure "$log"
    exit "$status"
  fi
done
