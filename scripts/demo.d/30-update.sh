# Update application: a prepared update (schema 2) applied by the helper copy while a stand-in
# application process runs and then exits. Sourced by demo_run.sh ($build, $work, $extractor, step).

step "Apply a prepared update: build b2 replaces build b1 once the running application exits"
upd="$work/update"
home="$upd/home"
root="$home/Library/Application Support/com.example.app/stable"
selfx="$root/self-extraction"
apps="$upd/Applications"
mkdir -p "$selfx" "$apps" "$upd/system/usr/bin" "$upd/build"
ln -s "$build/standin/bin/open" "$upd/system/usr/bin/open"

make_bundle() {  # path version hash
  mkdir -p "$1/Contents/MacOS" "$1/Contents/Resources"
  printf '#!/bin/sh\necho "Example %s"\n' "$2" > "$1/Contents/MacOS/launcher"; chmod 755 "$1/Contents/MacOS/launcher"
  cp "$extractor" "$1/Contents/Resources/uninstall"
  printf '{"identifier":"com.example.app","name":"Example","displayName":"Example App","channel":"stable","version":"%s","hash":"%s"}' \
    "$2" "$3" > "$1/Contents/Resources/version.json"
  head -c 200000 /dev/urandom > "$1/Contents/Resources/artwork.bin"
}
make_bundle "$apps/Example.app" 1.0.0 b1
make_bundle "$upd/build/Example.app" 2.0.0 b2
tar --format=ustar -C "$upd/build" -cf "$upd/b2.tar" Example.app
zstd -q "$upd/b2.tar" -o "$upd/b2.tar.zst"

# What update preparation leaves: the prepared stage, the recipe file and the record.
stage="$apps/Example.app.prepared-b2"
mkdir "$stage"
"$build/src/tools/archive-roundtrip" "$upd/b2.tar.zst" "$stage" > /dev/null
mv "$stage/Example.app.recipe.json" "$selfx/b2.recipe.json"
rm "$stage/Example.app.rebuilt.tar"
digest=$(sha256sum "$selfx/b2.recipe.json" | cut -d' ' -f1)
printf '{"schema_version":2,"identifier":"com.example.app","channel":"stable","platform":"macos","arch":"arm64","version":"2.0.0","hash":"b2","staging_path":"%s","recipe_path":"%s","recipe_sha256":"%s","artifact_file":"b2.tar.zst"}' \
  "$stage" "$selfx/b2.recipe.json" "$digest" > "$selfx/.ferrowick-prepared-update.json"

# What the application does: write the plan, copy the helper, start it, quit.
txid=0123456789abcdef0123456789abcdef
plan="$root/.ferrowick-update-$txid.json"
cat > "$plan" <<JSON
{"schema_version": 2, "transaction_id": "$txid", "identifier": "com.example.app", "channel": "stable",
 "platform": "macos", "arch": "arm64", "version": "2.0.0", "hash": "b2",
 "channel_root": "$root", "app_bundle_path": "$apps/Example.app",
 "result_path": "$root/.ferrowick-update-$txid.result.json", "parent_pid": PARENT,
 "staging_path": "$stage", "recipe_path": "$selfx/b2.recipe.json", "recipe_sha256": "$digest"}
JSON
cp "$extractor" "$root/ferrowick-update-$txid"
sleep 1.5 &
parent=$!
sed -i "s/PARENT/$parent/" "$plan"
echo "  installed: $(grep -o '"version":"[^"]*"' "$apps/Example.app/Contents/Resources/version.json"); application pid $parent runs for 1.5 s"
started=$(date +%s.%N)
HOME="$home" MACOS_SYSTEM_ROOT="$upd/system" PATH="$build/standin/bin:$PATH" \
  STANDIN_OPEN_LOG="$upd/tools.log" STANDIN_XATTR_LOG="$upd/tools.log" \
  "$root/ferrowick-update-$txid" --apply-update "$plan" --quiet 2> "$upd/stderr" \
  || { echo "  apply failed:"; cat "$upd/stderr"; exit 1; }
wait "$parent" 2>/dev/null || true
awk -v a="$started" -v b="$(date +%s.%N)" \
  'BEGIN { printf "  applied after %.1f s (it waited for the application to exit); standard error:\n", b - a }'
grep -v '^DEBUG' "$upd/stderr" | sed "s|$upd|<sandbox>|g; s/^/    /"
echo "  result document:"
sed 's/^/    /' "$root/.ferrowick-update-$txid.result.json"; echo
echo "  system tools called, in order:"
sed "s|$upd|<sandbox>|g; s/^/    /" "$upd/tools.log"
"$build/src/tools/archive-verify" "$selfx/b2.recipe.json" "$apps/Example.app" | sed 's/^/  new bundle against its recipe: /'
grep -q '"version":"2.0.0"' "$apps/Example.app/Contents/Resources/version.json" || { echo "  not updated"; exit 1; }
echo "  manifest now records: $(grep -o '"version": "[^"]*"' "$root/.ferrowick-uninstall.json")"
echo "  left in the channel root: $(cd "$root" && ls -A | tr '\n' ' ')"
echo "  left beside the bundle: $(cd "$apps" && ls -A | tr '\n' ' ')"
