#!/usr/bin/env bash
# Builds and runs every test: the normal build with warnings as errors, the same tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, then a short run of every fuzz target.
# Exits non-zero on any failure and ends with one summary line.
set -uo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh || exit 1

jobs=$(nproc)
passed=0
failed=0
status=0

run_ctest() {
  local dir=$1 log
  log=$(mktemp)
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 600) 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n1)
  if [[ -n $line ]]; then
    local total fails
    total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
    fails=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$line")
    passed=$((passed + total - fails))
    failed=$((failed + fails))
  fi
  rm -f "$log"
  if [[ $rc -ne 0 ]]; then status=1; fi
}

echo "== build (warnings are errors)"
if scripts/build.sh test; then run_ctest build/test; else status=1; failed=$((failed + 1)); fi

echo "== build with AddressSanitizer + UndefinedBehaviorSanitizer"
if scripts/build.sh asan; then
  ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1} \
  LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan_suppressions.txt:print_suppressions=0} \
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
    run_ctest build/asan
else
  status=1; failed=$((failed + 1))
fi

echo "== fuzz targets (short runs)"
if scripts/build.sh fuzz; then
  fuzz_seconds=${FUZZ_SECONDS:-20}
  while IFS= read -r target; do
    name=$(basename "$target")
    corpus=$(mktemp -d)
    seeds="fuzz/corpus/$name"
    [[ -d $seeds ]] && cp -r "$seeds"/. "$corpus"/
    echo "-- $name (${fuzz_seconds}s)"
    if "$target" -max_total_time="$fuzz_seconds" -timeout=30 -rss_limit_mb=4096 "$corpus" >"$corpus.log" 2>&1; then
      passed=$((passed + 1))
      grep -E '^Done|#[0-9]+.*DONE' "$corpus.log" | tail -n1
    else
      failed=$((failed + 1)); status=1
      tail -n 40 "$corpus.log"
    fi
    rm -rf "$corpus" "$corpus.log"
  done < <(find build/fuzz/fuzz -type f -name '*_fuzz' -perm -u+x | sort)
else
  status=1; failed=$((failed + 1))
fi

echo "tests: $passed passed, $failed failed"
exit $status
