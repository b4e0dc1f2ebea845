# The whole cycle, finished: the build 3 that the preparation section prepared for the installed
# Tempo build 1 is applied by the helper copy while a stand-in application process runs and then
# exits; then the installation is uninstalled. Sourced by demo_run.sh after 25-prepare.sh.

step "Cycle: apply the prepared build 3 to the installed Tempo build 1"
record="$tempo_root/self-extraction/.ferrowick-prepared-update.json"
tempo_recipe="$tempo_root/self-extraction/b3.recipe.json"
tempo_stage="$work/prepare-apps/Tempo.app.prepared-b3"
mkdir -p "$updates/root/usr/bin"
ln -sf "$build/standin/bin/open" "$updates/root/usr/bin/open"
cycle_tx=3123456789abcdef0123456789abcdef
cycle_plan="$tempo_root/.ferrowick-update-$cycle_tx.json"
sleep 1.5 &
cycle_parent=$!
cat > "$cycle_plan" <<JSON
{"schema_version": 2, "transaction_id": "$cycle_tx", "identifier": "com.example.tempo", "channel": "stable",
 "platform": "macos", "arch": "arm64", "version": "3.0", "hash": "b3",
 "channel_root": "$tempo_root", "app_bundle_path": "$tempo_installer",
 "result_path": "$tempo_root/.ferrowick-update-$cycle_tx.result.json", "parent_pid": $cycle_parent,
 "staging_path": "$tempo_stage", "recipe_path": "$tempo_recipe",
 "recipe_sha256": "$(sha256sum "$tempo_recipe" | cut -c1-64)"}
JSON
cp "$extractor" "$tempo_root/ferrowick-update-$cycle_tx"
echo "  installed: $(grep -o '"version":"[^"]*"' "$tempo_installer/Contents/Resources/version.json"); stand-in application pid $cycle_parent runs for 1.5 s"
cycle_started=$(date +%s.%N)
"${prepare_env[@]}" STANDIN_OPEN_LOG="$work/cycle-tools.log" STANDIN_XATTR_LOG="$work/cycle-tools.log" \
  "$tempo_root/ferrowick-update-$cycle_tx" --apply-update "$cycle_plan" --quiet 2> "$work/cycle-stderr" \
  || { echo "  the update failed:"; cat "$work/cycle-stderr"; exit 1; }
wait "$cycle_parent" 2>/dev/null || true
awk -v a="$cycle_started" -v b="$(date +%s.%N)" \
  'BEGIN { printf "  applied after %.1f s (it waited for the application to exit); standard error:\n", b - a }'
grep -v '^DEBUG' "$work/cycle-stderr" | sed "s|$work|<demo>|g; s/^/    /"
echo "  result document:"
sed "s|$work|<demo>|g; s/^/    /" "$tempo_root/.ferrowick-update-$cycle_tx.result.json"; echo
echo "  system tools called, in order:"
sed "s|$work|<demo>|g; s/^/    /" "$work/cycle-tools.log"
"$build/src/tools/archive-verify" "$tempo_recipe" "$tempo_installer" | sed 's/^/  the new bundle against its recipe: /'
grep -q '"version":"3.0"' "$tempo_installer/Contents/Resources/version.json" \
  || { echo "  the bundle was not updated"; exit 1; }
echo "  installed now: $(grep -o '"version":"[^"]*"' "$tempo_installer/Contents/Resources/version.json")"
echo "  the manifest records: $(grep -o '"version": "[^"]*"' "$tempo_root/.ferrowick-uninstall.json")"
echo "  left beside the bundle: $(cd "$work/prepare-apps" && ls -A | tr '\n' ' ')"

step "Cycle: uninstall Tempo with its data (--quiet --delete-data)"
"${prepare_env[@]}" "$tempo_root/uninstall" --quiet --delete-data 2>&1 | sed "s|$work|<demo>|g; s/^/  /"
[ ! -e "$tempo_installer" ] || { echo "  the application is still there"; exit 1; }
[ ! -e "$tempo_root" ] || { echo "  the channel root is still there"; exit 1; }
echo "  the application bundle and the channel root are gone; beside where the bundle was: $(cd "$work/prepare-apps" && ls -A | tr '\n' ' ')"
