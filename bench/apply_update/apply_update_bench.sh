#!/usr/bin/env bash
# Update application against the standard tools doing the same work, in one run.
#   bench/apply_update/apply_update_bench.sh BUILD_DIR [SIZE_MB] [FILES] [SAMPLES]
# Defaults: 1024 MiB in 20000 files, 3 samples. Each sample is timed alternately:
#   schema 2: applying a prepared stage (verify against the recipe, swap, integration)
#             versus `tar -c STAGE | openssl dgst -sha256` of the same tree;
#   schema 1: applying a retained tar (extract, swap, integration)
#             versus `tar -x` of the same tar followed by `sync` of the extracted files.
# Setting up each sample (fresh installation, stage) is not timed. Prints min and median seconds
# and the ratios (ours / standard tool).
set -euo pipefail
build=$(cd "${1:?usage: $0 BUILD_DIR [SIZE_MB] [FILES] [SAMPLES]}" && pwd)
size_mb=${2:-1024}
files=${3:-20000}
samples=${4:-3}
extractor="$build/src/extractor/main/extractor"
roundtrip="$build/src/tools/archive-roundtrip"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

home="$work/home"
root="$home/Library/Application Support/com.example.app/stable"
selfx="$root/self-extraction"
apps="$work/Applications"
mkdir -p "$selfx" "$apps" "$work/system/usr/bin" "$work/build" "$work/old"
ln -s "$build/standin/bin/open" "$work/system/usr/bin/open"
txid=0123456789abcdef0123456789abcdef
plan="$root/.ferrowick-update-$txid.json"

make_bundle() {  # path version hash with_payload
  mkdir -p "$1/Contents/MacOS" "$1/Contents/Resources"
  printf '#!/bin/sh\n' > "$1/Contents/MacOS/launcher"; chmod 755 "$1/Contents/MacOS/launcher"
  cp "$extractor" "$1/Contents/Resources/uninstall"
  printf '{"identifier":"com.example.app","name":"Example","displayName":"Example App","channel":"stable","version":"%s","hash":"%s"}' \
    "$2" "$3" > "$1/Contents/Resources/version.json"
  if [ "$4" = yes ]; then
    python3 - "$1/Contents/Resources/data" "$size_mb" "$files" <<'PY'
import os, sys
folder, size_mb, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
each = size_mb * 1024 * 1024 // files
block = os.urandom(1 << 20)
for i in range(files):
    sub = os.path.join(folder, "%03d" % (i % 200))
    os.makedirs(sub, exist_ok=True)
    start = (i * 7919) % ((1 << 20) - each) if each < (1 << 20) else 0
    data = (block * (each // len(block) + 1))[:each] if each >= len(block) else block[start:start + each]
    with open(os.path.join(sub, "f%05d.bin" % i), "wb") as f:
        f.write(data)
PY
  fi
}
make_bundle "$work/old/Example.app" 1.0.0 b1 no
make_bundle "$work/build/Example.app" 2.0.0 b2 yes
tar --format=ustar -C "$work/build" -cf "$work/b2.tar" Example.app
zstd -q -1 "$work/b2.tar" -o "$work/b2.tar.zst"
mkdir "$work/prepared"
"$roundtrip" "$work/b2.tar.zst" "$work/prepared" > /dev/null
rm "$work/prepared/Example.app.rebuilt.tar"
recipe="$work/prepared/Example.app.recipe.json"
digest=$(sha256sum "$recipe" | cut -d' ' -f1)

gone_pid() { true & local p=$!; wait "$p"; echo "$p"; }

install_old() {
  rm -rf "$apps"/* "$selfx"/* "$root"/.ferrowick-* "$root/uninstall" "$work/x"
  cp -a "$work/old/Example.app" "$apps/Example.app"
  cp "$extractor" "$root/ferrowick-update-$txid"
}

write_plan() {  # schema
  local extra
  if [ "$1" = 2 ]; then
    extra="\"staging_path\": \"$apps/Example.app.prepared-b2\", \"recipe_path\": \"$selfx/b2.recipe.json\", \"recipe_sha256\": \"$digest\""
  else
    extra="\"retained_tar_path\": \"$selfx/b2.tar\""
  fi
  cat > "$plan" <<JSON
{"schema_version": $1, "transaction_id": "$txid", "identifier": "com.example.app", "channel": "stable",
 "platform": "macos", "arch": "arm64", "version": "2.0.0", "hash": "b2", "channel_root": "$root",
 "app_bundle_path": "$apps/Example.app", "result_path": "$root/.ferrowick-update-$txid.result.json",
 "parent_pid": $(gone_pid), $extra}
JSON
}

setup_schema2() {
  install_old
  mkdir "$apps/Example.app.prepared-b2"
  cp -a "$work/prepared/Example.app" "$apps/Example.app.prepared-b2/"
  cp "$recipe" "$selfx/b2.recipe.json"
  printf '{"schema_version":2,"identifier":"com.example.app","channel":"stable","platform":"macos","arch":"arm64","version":"2.0.0","hash":"b2","staging_path":"%s","recipe_path":"%s","recipe_sha256":"%s","artifact_file":"b2.tar.zst"}' \
    "$apps/Example.app.prepared-b2" "$selfx/b2.recipe.json" "$digest" > "$selfx/.ferrowick-prepared-update.json"
  write_plan 2
  sync
}

setup_schema1() {
  install_old
  cp "$work/b2.tar" "$selfx/b2.tar"
  write_plan 1
  sync
}

apply() {
  HOME="$home" MACOS_SYSTEM_ROOT="$work/system" PATH="$build/standin/bin:$PATH" STANDIN_OPEN_LOG=/dev/null \
    STANDIN_XATTR_LOG=/dev/null "$root/ferrowick-update-$txid" --apply-update "$plan" --quiet 2> /dev/null
}

seconds() { local s e; s=$(date +%s.%N); "$@"; e=$(date +%s.%N); awk -v a="$s" -v b="$e" 'BEGIN { printf "%.3f\n", b - a }'; }

stats() { sort -n | awk '{ v[NR] = $1 } END { printf "%.3f %.3f\n", v[1], v[int((NR + 1) / 2)] }'; }

hash_stage() { tar -C "$apps/Example.app.prepared-b2" -c Example.app | openssl dgst -sha256 > /dev/null; }
untar_sync() {
  mkdir "$work/x"
  tar -C "$work/x" -xf "$selfx/b2.tar"
  find "$work/x" -type f -print0 | xargs -0 sync
}

: > "$work/ours2"; : > "$work/std2"; : > "$work/ours1"; : > "$work/std1"
for _ in $(seq "$samples"); do
  setup_schema2; seconds hash_stage >> "$work/std2"
  setup_schema2; seconds apply >> "$work/ours2"
  grep -q '"version":"2.0.0"' "$apps/Example.app/Contents/Resources/version.json"
  setup_schema1; seconds untar_sync >> "$work/std1"
  setup_schema1; seconds apply >> "$work/ours1"
  grep -q '"version":"2.0.0"' "$apps/Example.app/Contents/Resources/version.json"
done

report() {  # label ours standard tool-label
  read -r omin omed < <(stats < "$2")
  read -r smin smed < <(stats < "$3")
  awk -v l="$1" -v t="$4" -v a="$omin" -v b="$omed" -v c="$smin" -v d="$smed" 'BEGIN {
    printf "%-34s min %7.3f s  median %7.3f s\n", l, a, b
    printf "%-34s min %7.3f s  median %7.3f s\n", t, c, d
    printf "%-34s min %7.2f    median %7.2f\n", "ratio (ours / standard)", a / c, b / d }'
}
echo "apply update: $size_mb MiB in $files files, $samples samples each, alternated"
report "schema 2 apply (verify+swap+integ.)" "$work/ours2" "$work/std2" "tar -c STAGE | openssl dgst -sha256"
report "schema 1 apply (extract+swap+integ.)" "$work/ours1" "$work/std1" "tar -x + sync FILE..."
