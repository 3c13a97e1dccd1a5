#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer and runs each for a given time.
#
#   scripts/fuzz.sh TARGET|all SECONDS [libFuzzer options...]
#
# Targets: framing settings ini header inspect (fuzz/NAME.cpp). "all" runs them one after
# another, each for SECONDS. Each run starts from the repository's seeds (fuzz/corpus/NAME)
# and from what earlier runs kept (build-fuzz/runs/NAME/corpus), with the words of
# fuzz/NAME.dict when there is one; inputs that crash are
# written to build-fuzz/runs/NAME/crashes/ and the run of that target ends there. Prints,
# per target: executions, coverage (cov: edges, ft: features), corpus size and crashes.
# Exits 1 when any target crashed.
#
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_NICE (default 19),
# FUZZ_RSS_MB (memory limit per run, default 2048).
# Keep a crash as a regression input: copy it into fuzz/corpus/NAME/ under a telling name;
# the test build runs every file there.
set -euo pipefail
cd "$(dirname "$0")/.."

targets_all=(framing settings ini header inspect)
usage() {
  echo "usage: $0 TARGET|all SECONDS [libFuzzer options...]" >&2
  echo "targets: ${targets_all[*]}" >&2
  exit 2
}
[ $# -ge 2 ] || usage
what=$1
seconds=$2
shift 2
[[ "$seconds" =~ ^[0-9]+$ ]] && [ "$seconds" -gt 0 ] || usage
if [ "$what" = all ]; then
  targets=("${targets_all[@]}")
else
  [[ " ${targets_all[*]} " == *" $what "* ]] || usage
  targets=("$what")
fi

build=${FUZZ_BUILD_DIR:-build-fuzz}
nice_level=${FUZZ_NICE:-19}
rss=${FUZZ_RSS_MB:-2048}

# clang and its libFuzzer runtime come from Debian.
cxx=$(command -v clang++ || command -v clang++-14 || true)
if [ -z "$cxx" ] || ! echo 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }' |
    "$cxx" -x c++ -fsanitize=fuzzer -o /dev/null - 2>/dev/null; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Installing clang and libFuzzer"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y clang libclang-rt-dev
  cxx=$(command -v clang++)
fi

bash scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" -DKARVENT_FUZZ=ON -DKARVENT_TESTS=OFF >/dev/null
nice -n "$nice_level" cmake --build "$build" -j2 --target "${targets[@]/#/fuzz_}"

summary=()
crashed=0
for t in "${targets[@]}"; do
  runs="$build/runs/$t"
  mkdir -p "$runs/corpus" "$runs/crashes"
  log="$runs/last.log"
  before=$(find "$runs/crashes" -type f | wc -l)
  echo "== $t: ${seconds}s (log: $log)"
  dict=()
  if [ -f "fuzz/$t.dict" ]; then dict=(-dict="fuzz/$t.dict"); fi
  start=$(date +%s)
  set +e
  nice -n "$nice_level" "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -print_final_stats=1 \
    -timeout=10 -rss_limit_mb="$rss" -artifact_prefix="$runs/crashes/" "${dict[@]}" "$@" \
    "$runs/corpus" "fuzz/corpus/$t" >"$log" 2>&1
  status=$?
  set -e
  took=$(( $(date +%s) - start ))
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  # The last status line: "#N  PULSE|NEW|REDUCE  cov: C ft: F corp: ... exec/s: E ..."
  last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\/[0-9]*[a-zA-Z]*\).*/\1/p' <<<"$last")
  found=$(( $(find "$runs/crashes" -type f | wc -l) - before ))
  line="$t: ${took}s, executions ${execs:-?}, cov ${cov:-?}, ft ${ft:-?}, corpus ${corp:-?}, crashes $found"
  if [ "$status" -ne 0 ] && [ "$found" -eq 0 ]; then line="$line (exit $status, see $log)"; fi
  if [ "$found" -gt 0 ]; then
    crashed=1
    grep -E '^(==[0-9]+==ERROR|check failed|SUMMARY)' "$log" | head -5 || true
    find "$runs/crashes" -type f -newer "$runs/corpus" -printf '  %p\n' 2>/dev/null | head -5 || true
  fi
  echo "$line"
  summary+=("$line")
done

echo
echo "== summary ($(date -u '+%Y-%m-%d %H:%M UTC'), $seconds s per target)"
printf '%s\n' "${summary[@]}"
exit "$crashed"
