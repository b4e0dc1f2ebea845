# Update preparation: a local HTTPS update server (test CA under MACOS_SYSTEM_ROOT) publishes two
# patches and the full archive of build 3; build 1 is installed, then build 3 is prepared by the
# delta chain, then by the full download once the first patch is withdrawn, then reused with the
# server stopped.

step "Prepare: a local HTTPS update server on 127.0.0.1 with a test CA"
updates="$work/updates"; www="$updates/www"
mkdir -p "$www"
coproc UPDATE_SERVER { exec python3 "$PWD/tests/support/update_server.py" --dir "$updates" --watch-stdin; }
https_port=""
while read -r name host port <&"${UPDATE_SERVER[0]}"; do
  [ "$name" = ready ] && break
  [ "$name $host" = "https 127.0.0.1" ] && https_port=$port
done
[ -n "$https_port" ] || { echo "  the update server did not start"; exit 1; }
printf '{"/tempo/": {"folder": "%s"}}' "$www" > "$updates/routes.json"
base_url="https://127.0.0.1:$https_port/tempo"
echo "  serving $www as $base_url; trusted roots in $updates/root"

step "Prepare: builds 1, 2 and 3 (GNU tar), two patches (zqpatch.py) and build 3's full archive (zstd)"
head -c 3000000 /dev/urandom > "$work/tempo-data.bin"
for n in 1 2 3; do
  tree="$work/tempo-src/b$n/Tempo.app"
  mkdir -p "$tree/Contents/MacOS" "$tree/Contents/Resources"
  printf '#!/bin/sh\necho "Tempo build %s"\n' "$n" > "$tree/Contents/MacOS/launcher"; chmod 755 "$tree/Contents/MacOS/launcher"
  printf '{"identifier":"com.example.tempo","name":"Tempo","displayName":"Tempo","channel":"stable","version":"%s.0","hash":"b%s","baseUrl":"%s"}' \
    "$n" "$n" "$base_url" > "$tree/Contents/Resources/version.json"
  cp "$extractor" "$tree/Contents/Resources/uninstall"
  cp "$work/tempo-data.bin" "$tree/Contents/Resources/data.bin"
  head -c 20000 /dev/urandom | dd of="$tree/Contents/Resources/data.bin" bs=1 seek=$((n * 100000)) conv=notrunc status=none
  echo "what is new in build $n" > "$tree/Contents/Resources/notes-$n.txt"
  tar --format=pax -C "$work/tempo-src/b$n" -cf "$work/tempo-b$n.tar" Tempo.app
done
python3 "$PWD/tests/support/zqpatch.py" make "$work/tempo-b1.tar" "$work/tempo-b2.tar" "$www/stable-macos-arm64-b1.patch" > /dev/null
python3 "$PWD/tests/support/zqpatch.py" make "$work/tempo-b2.tar" "$work/tempo-b3.tar" "$www/stable-macos-arm64-b2.patch" > /dev/null
zstd -q --check "$work/tempo-b3.tar" -o "$www/stable-macos-arm64-b3.tar.zst"
zstd -q --check "$work/tempo-b1.tar" -o "$work/b1.tar.zst"
ls -l "$work"/tempo-b?.tar "$www"/* | awk '{print "  " $5 " bytes  " $9}' | sed "s|$work/||"

step "Prepare: install build 1 from a self-extracting bundle"
prepare_home="$work/prepare-home"; mkdir -p "$prepare_home" "$work/prepare-apps"
tempo_installer="$work/prepare-apps/Tempo.app"
mkdir -p "$tempo_installer/Contents/MacOS" "$tempo_installer/Contents/Resources"
cp "$extractor" "$tempo_installer/Contents/MacOS/Installer"
cp "$work/b1.tar.zst" "$tempo_installer/Contents/Resources/"
printf '{"identifier":"com.example.tempo","name":"Tempo","channel":"stable","hash":"b1"}' \
  > "$tempo_installer/Contents/Resources/metadata.json"
prepare_env=(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$prepare_home" PATH="$build/standin/bin:/usr/bin:/bin"
             MACOS_SYSTEM_ROOT="$updates/root" STANDIN_OPEN_LOG="$work/tempo-open.log")
"${prepare_env[@]}" "$tempo_installer/Contents/MacOS/Installer" > /dev/null 2>&1 \
  || { echo "  the install failed"; exit 1; }
tempo_root="$prepare_home/Library/Application Support/com.example.tempo/stable"
echo "  installed $tempo_installer: $(cat "$tempo_installer/Contents/Resources/version.json")"

# Writes the prepare request for build 3 under a transaction id and runs the preparation.
prepare_b3() {
  local tx=$1
  printf '{"schema_version":1,"transaction_id":"%s","identifier":"com.example.tempo","channel":"stable","version":"3.0","hash":"b3","base_hash":"b1","platform":"macos","arch":"arm64","base_url":"%s","app_bundle_path":"%s","channel_root":"%s","artifact_file":"stable-macos-arm64-b3.tar.zst","tar_size":%s,"tar_sha256":"%s"}' \
    "$tx" "$base_url" "$tempo_installer" "$tempo_root" "$(stat -c %s "$work/tempo-b3.tar")" \
    "$(sha256sum "$work/tempo-b3.tar" | cut -c1-64)" > "$tempo_root/.ferrowick-prepare-$tx.json"
  "${prepare_env[@]}" "$extractor" --prepare-update "$tempo_root/.ferrowick-prepare-$tx.json" --quiet 2>&1 | sed 's/^/  stderr: /'
  local status=${PIPESTATUS[0]}
  echo "  exit status $status"
  [ "$status" -eq 0 ] || { echo "  the preparation failed"; exit 1; }
}
requests_since() { tail -n +"$(($1 + 1))" "$updates/requests.jsonl" 2>/dev/null | python3 -c '
import json, sys
for line in sys.stdin:
    r = json.loads(line); print("  server:", r["method"], r["path"] + "?" + r["query"])'; }
check_stage() {
  rm -f "$work/tempo-b3.rebuilt.tar"
  "$build/src/tools/archive-verify" "$tempo_root/self-extraction/b3.recipe.json" "$work/prepare-apps/Tempo.app.prepared-b3/Tempo.app" \
    | sed 's/^/  archive-verify: /'
  "$build/src/tools/archive-rebuild" "$tempo_root/self-extraction/b3.recipe.json" "$work/prepare-apps/Tempo.app.prepared-b3/Tempo.app" \
    "$work/tempo-b3.rebuilt.tar" > /dev/null
  cmp -s "$work/tempo-b3.tar" "$work/tempo-b3.rebuilt.tar" \
    && echo "  cmp: the stage's recipe rebuilds build 3's archive byte for byte" \
    || { echo "  the stage does not rebuild build 3's archive"; exit 1; }
}

step "Prepare: build 3 through the delta chain (b1 -> b2 -> b3)"
seen=0
prepare_b3 0123456789abcdef0123456789abcdef
requests_since $seen
grep -q 'b3.tar.zst' "$updates/requests.jsonl" && { echo "  the full archive was downloaded"; exit 1; }
check_stage
echo "  the record .ferrowick-prepared-update.json:"
sed 's/^/    /' "$tempo_root/self-extraction/.ferrowick-prepared-update.json"; echo
(cd "$work/prepare-apps" && ls -d Tempo.app* | sed 's/^/  next to the app: /')

step "Prepare: again after the first patch is withdrawn (and the prepared update discarded)"
rm "$www/stable-macos-arm64-b1.patch"
rm -rf "$work/prepare-apps/Tempo.app.prepared-b3" "$tempo_root/self-extraction/b3.recipe.json" \
  "$tempo_root/self-extraction/.ferrowick-prepared-update.json"
seen=$(wc -l < "$updates/requests.jsonl")
prepare_b3 1123456789abcdef0123456789abcdef
requests_since "$seen"
check_stage

step "Prepare: the server stopped; the prepared stage verifies and is reused without a download"
eval "exec ${UPDATE_SERVER[1]}>&-"
wait "$UPDATE_SERVER_PID" 2>/dev/null || true
echo "  the update server has stopped"
prepare_b3 2123456789abcdef0123456789abcdef
echo "  reused: $(cat "$tempo_root/self-extraction/.ferrowick-prepared-update.json" | python3 -c 'import json,sys; r=json.load(sys.stdin); print(r["hash"], r["version"], r["staging_path"])')"
