#!/usr/bin/env bash
# Install of a self-extracting bundle beside the standard tools doing the same work, in one run:
#
#   ours   the extractor inside the bundle: decompress, extract, recipe, swap, state, manager
#   tools  zstd -dc | tar -x, then openssl dgst -sha256 of every file, then sync FILE... of
#          every file (the same durability: every extracted file hashed and flushed)
#
# For each size (MiB, default "256 1024"): 20,000 files in 100 folders, half random and half
# repetitive, archived by GNU tar (pax) and compressed by zstd -3. Samples alternate, three of each
# (SAMPLES to change); reported: min and median seconds, their ratio ours/tools (below 1: faster),
# and our peak RSS (must not grow with the archive).
#   bench/install/install_bench.sh BUILD_DIR [SIZES...]
set -euo pipefail
build=$(cd "${1:?usage: install_bench.sh BUILD_DIR [SIZES...]}" && pwd)
shift
sizes=("${@:-256}")
[ $# -gt 0 ] || sizes=(256 1024)
samples=${SAMPLES:-3}
extractor="$build/src/extractor/main/extractor"
base=${VELDRA_BENCH_DIR:-/tmp/veldra-install-bench}
mkdir -p "$base"

make_input() {  # size_mib -> $base/<size>/{app.tar,app.tar.zst}
  local size=$1 dir="$base/$1"
  [ -f "$dir/app.tar.zst" ] && return
  rm -rf "$dir"; mkdir -p "$dir/src"
  python3 - "$dir/src/Bench.app" "$size" <<'PY'
import os, sys
root, size = sys.argv[1], int(sys.argv[2]) * 1024 * 1024
files, folders = 20000, 100
per = size // files
os.makedirs(root + "/Contents/MacOS"); os.makedirs(root + "/Contents/Resources")
open(root + "/Contents/Resources/version.json", "w").write(
    '{"identifier":"com.example.bench","name":"Bench","channel":"stable","version":"1","hash":"bench"}')
open(root + "/Contents/Resources/uninstall", "wb").write(b"manager")
block = bytes(range(256)) * (per // 256 + 1)
for i in range(files):
    folder = f"{root}/Contents/Resources/d{i % folders:03d}"
    os.makedirs(folder, exist_ok=True)
    data = os.urandom(per) if i % 2 else block[:per]
    with open(f"{folder}/f{i:05d}.bin", "wb") as out:
        out.write(data)
PY
  tar --format=pax -C "$dir/src" -cf "$dir/app.tar" Bench.app
  zstd -q -3 --check "$dir/app.tar" -o "$dir/app.tar.zst"
  rm -rf "$dir/src"
}

# Prints "seconds peak_kib" for one run of ours.
run_ours() {
  local dir=$1 work="$1/work"
  rm -rf "$work"; mkdir -p "$work/home" "$work/Bench.app/Contents/MacOS" "$work/Bench.app/Contents/Resources"
  cp "$extractor" "$work/Bench.app/Contents/MacOS/Installer"
  ln "$dir/app.tar.zst" "$work/Bench.app/Contents/Resources/bench.tar.zst"
  printf '{"identifier":"com.example.bench","name":"Bench","channel":"stable","hash":"bench"}' \
    > "$work/Bench.app/Contents/Resources/metadata.json"
  sync
  /usr/bin/time -f "%e %M" -o "$work/time" env -u DISPLAY HOME="$work/home" PATH="$build/standin/bin:/usr/bin:/bin" \
    STANDIN_OPEN_LOG="$work/open.log" "$work/Bench.app/Contents/MacOS/Installer" 2> "$work/err" \
    || { cat "$work/err" >&2; exit 1; }
  cat "$work/time"
}

run_tools() {
  local dir=$1 work="$1/work"
  rm -rf "$work"; mkdir -p "$work"; sync
  /usr/bin/time -f "%e %M" -o "$work/time" bash -c '
    set -e; cd "$1"; zstd -dc "$2" | tar -x
    find Bench.app -type f -print0 | xargs -0 openssl dgst -sha256 > /dev/null
    find Bench.app -type f -print0 | xargs -0 sync' _ "$work" "$dir/app.tar.zst"
  cat "$work/time"
}

stats() {  # numbers on stdin -> "min median"
  sort -g | awk '{v[NR]=$1} END {m=(NR%2)?v[(NR+1)/2]:(v[NR/2]+v[NR/2+1])/2; printf "%.3f %.3f\n", v[1], m}'
}

for size in "${sizes[@]}"; do
  make_input "$size"
  dir="$base/$size"
  : > "$dir/ours"; : > "$dir/tools"
  for ((i = 0; i < samples; i++)); do
    run_ours "$dir" >> "$dir/ours"
    run_tools "$dir" >> "$dir/tools"
  done
  read -r ours_min ours_med < <(cut -d' ' -f1 "$dir/ours" | stats)
  read -r tools_min tools_med < <(cut -d' ' -f1 "$dir/tools" | stats)
  rss=$(cut -d' ' -f2 "$dir/ours" | sort -g | tail -1)
  printf '%5s MiB  ours min %s s median %s s | tools min %s s median %s s | ratio min %.2f median %.2f | our peak RSS %.1f MiB\n' \
    "$size" "$ours_min" "$ours_med" "$tools_min" "$tools_med" \
    "$(echo "$ours_min / $tools_min" | bc -l)" "$(echo "$ours_med / $tools_med" | bc -l)" "$(echo "$rss / 1024" | bc -l)"
  rm -rf "$dir/work"
done
