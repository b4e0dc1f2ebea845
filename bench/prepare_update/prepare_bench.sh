#!/usr/bin/env bash
# Update preparation against the standard tools, from the local HTTPS update server.
#
#   bench/prepare_update/prepare_bench.sh BUILD_DIR [MIB] [SAMPLES]
#
# (a) the full download of a build of MIB MiB (random files of 4 MiB), decompressed and extracted
#     while it arrives by `extractor --prepare-update`, against
#     `curl -s URL | zstd -dc | tar -x` + `openssl dgst -sha256` of every file + `sync FILE...`;
# (b) a one-patch delta between two such builds that differ in every 20th file (5%), against the
#     full download of the same build.
# Samples alternate; each line gives min and median wall time and the peak RSS (GNU time).
set -euo pipefail
build=$(cd "$1" && pwd)
mib=${2:-256}
samples=${3:-3}
extractor="$build/src/extractor/main/extractor"
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

coproc SERVER { exec python3 "$here/tests/support/update_server.py" --dir "$work/server" --watch-stdin; }
while read -r name host port <&"${SERVER[0]}"; do
  [ "$name" = ready ] && break
  [ "$name $host" = "https 127.0.0.1" ] && https_port=$port
done
www="$work/www"; mkdir -p "$www"
printf '{"/app/": {"folder": "%s"}}' "$www" > "$work/server/routes.json"
base_url="https://127.0.0.1:$https_port/app"
files=$((mib / 4))

make_build() {  # n: build n; files differing from build 1: the 1st, 21st, 41st... for n > 1
  local n=$1 tree="$work/src/b$1/App.app"
  mkdir -p "$tree/Contents/MacOS" "$tree/Contents/Resources/data"
  printf '#!/bin/sh\n' > "$tree/Contents/MacOS/launcher"; chmod 755 "$tree/Contents/MacOS/launcher"
  printf '{"identifier":"com.example.bench","name":"App","channel":"stable","version":"%s.0","hash":"b%s","baseUrl":"%s"}' \
    "$n" "$n" "$base_url" > "$tree/Contents/Resources/version.json"
  cp "$extractor" "$tree/Contents/Resources/uninstall"
  for i in $(seq 1 "$files"); do
    if [ "$n" -eq 1 ] || [ $((i % 20)) -ne 1 ]; then
      cp "$work/pool/$i" "$tree/Contents/Resources/data/$i"
    else
      head -c 4194304 /dev/urandom > "$tree/Contents/Resources/data/$i"
    fi
  done
  tar --format=pax -C "$work/src/b$n" -cf "$work/b$n.tar" App.app
}
mkdir -p "$work/pool"
for i in $(seq 1 "$files"); do head -c 4194304 /dev/urandom > "$work/pool/$i"; done
make_build 1; make_build 2
zstd -q -T0 --check "$work/b1.tar" -o "$work/b1.tar.zst"
zstd -q -T0 --check "$work/b2.tar" -o "$www/stable-macos-arm64-b2.tar.zst"
python3 "$here/tests/support/zqpatch.py" make "$work/b1.tar" "$work/b2.tar" "$work/b1.patch" > /dev/null
echo "build: $(stat -c %s "$work/b2.tar") bytes tar, $(stat -c %s "$www/stable-macos-arm64-b2.tar.zst") bytes zst, patch $(stat -c %s "$work/b1.patch") bytes"

home="$work/home"; apps="$work/apps"; mkdir -p "$home" "$apps/App.app/Contents/MacOS" "$apps/App.app/Contents/Resources"
cp "$extractor" "$apps/App.app/Contents/MacOS/Installer"; cp "$work/b1.tar.zst" "$apps/App.app/Contents/Resources/"
printf '{"identifier":"com.example.bench","name":"App","channel":"stable","hash":"b1"}' > "$apps/App.app/Contents/Resources/metadata.json"
run_env=(env -u DISPLAY HOME="$home" PATH="$build/standin/bin:/usr/bin:/bin" MACOS_SYSTEM_ROOT="$work/server/root"
         STANDIN_OPEN_LOG="$work/open.log")
"${run_env[@]}" "$apps/App.app/Contents/MacOS/Installer" > /dev/null 2>&1
root="$home/Library/Application Support/com.example.bench/stable"
tx=0
prepare() {  # one preparation of b2 from scratch, timed
  rm -rf "$apps/App.app.prepared-b2" "$root/self-extraction/b2.recipe.json" "$root/self-extraction/.ferrowick-prepared-update.json"
  tx=$((tx + 1)); local id; id=$(printf '%032x' "$tx")
  printf '{"schema_version":1,"transaction_id":"%s","identifier":"com.example.bench","channel":"stable","version":"2.0","hash":"b2","base_hash":"b1","platform":"macos","arch":"arm64","base_url":"%s","app_bundle_path":"%s","channel_root":"%s","artifact_file":"stable-macos-arm64-b2.tar.zst","tar_size":%s,"tar_sha256":"%s"}' \
    "$id" "$base_url" "$apps/App.app" "$root" "$(stat -c %s "$work/b2.tar")" "$(sha256sum "$work/b2.tar" | cut -c1-64)" \
    > "$root/.ferrowick-prepare-$id.json"
  /usr/bin/time -f '%e %M' -o "$work/time" "${run_env[@]}" "$extractor" --prepare-update "$root/.ferrowick-prepare-$id.json" --quiet 2> /dev/null
  cat "$work/time"
}
standard() {  # curl | zstd -dc | tar -x, digest every file, sync every file
  rm -rf "$work/std"; mkdir "$work/std"
  /usr/bin/time -f '%e %M' -o "$work/time" bash -c '
    curl -s --cacert "$1" "$2" | zstd -dc | tar -x -C "$3"
    find "$3" -type f -print0 | xargs -0 openssl dgst -sha256 > /dev/null
    find "$3" -type f -print0 | xargs -0 sync' _ "$work/server/root/System/Library/Keychains/SystemRootCertificates.keychain" \
    "$base_url/stable-macos-arm64-b2.tar.zst" "$work/std"
  cat "$work/time"
}
summary() {  # label, then "seconds rss" lines
  local label=$1; shift
  printf '%s\n' "$@" | sort -n | awk -v l="$label" '{t[NR]=$1; if ($2>m) m=$2} END {printf "%-40s min %.2f s  median %.2f s  peak RSS %d KiB\n", l, t[1], t[int((NR+1)/2)], m}'
}

full=(); std=(); delta=()
for s in $(seq 1 "$samples"); do
  rm -f "$www/stable-macos-arm64-b1.patch"
  full+=("$(prepare)")
  std+=("$(standard)")
  cp "$work/b1.patch" "$www/stable-macos-arm64-b1.patch"
  delta+=("$(prepare)")
done
echo "(a) full download of ${mib} MiB, $samples samples each"
summary "extractor --prepare-update (full)" "${full[@]}"
summary "curl | zstd -dc | tar -x + dgst + sync" "${std[@]}"
echo "(b) one-patch delta (5% of files changed)"
summary "extractor --prepare-update (delta)" "${delta[@]}"
summary "extractor --prepare-update (full)" "${full[@]}"
