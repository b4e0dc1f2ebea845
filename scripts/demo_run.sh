#!/usr/bin/env bash
# The demo itself, given a build folder. Every step prints what it does and what came out.
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
extractor="$build/src/extractor/main/extractor"
roundtrip="$build/src/tools/archive-roundtrip"

step() { printf '\n== %s\n' "$*"; }

step "A sample application bundle, archived by GNU tar (pax format) and compressed with zstd"
app="$work/src/Example.app"
mkdir -p "$app/Contents/MacOS" "$app/Contents/Resources/Lyrics/Very long folder name that needs an extended header to be stored whole in a tar archive"
printf '#!/bin/sh\necho example\n' > "$app/Contents/MacOS/Example"; chmod 755 "$app/Contents/MacOS/Example"
printf '{"identifier":"com.example.app","name":"Example","channel":"stable","version":"1.0.0","hash":"abc123"}' \
  > "$app/Contents/Resources/version.json"
head -c 300000 /dev/urandom > "$app/Contents/Resources/artwork.bin"
: > "$app/Contents/Resources/empty"
head -c 512 /dev/zero > "$app/Contents/Resources/exactly-512"
ln -s ../Resources "$app/Contents/MacOS/Resources"
ln "$app/Contents/Resources/artwork.bin" "$app/Contents/Resources/artwork-copy.bin"
tar --format=pax -C "$work/src" -cf "$work/Example.tar" Example.app
zstd -q -19 "$work/Example.tar" -o "$work/Example.tar.zst"
ls -l "$work/Example.tar" "$work/Example.tar.zst" | awk '{print "  " $5 " bytes  " $9}'

step "Index and extract the archive, write its recipe, verify the tree, rebuild the archive"
mkdir "$work/out"
"$roundtrip" "$work/Example.tar.zst" "$work/out"
echo "  recipe: $(wc -c < "$work/out/Example.app.recipe.json") bytes; first entries:"
python3 - "$work/out/Example.app.recipe.json" <<'PY'
import json, sys
recipe = json.load(open(sys.argv[1]))
for entry in recipe["entries"][:6]:
    print("   ", entry["kind"].ljust(9), oct(entry["mode"]), entry["path"], entry["link_target"] or "")
PY
if cmp -s "$work/Example.tar" "$work/out/Example.app.rebuilt.tar"; then
  echo "  cmp: the rebuilt archive equals GNU tar's original byte for byte"
else
  echo "  cmp: the rebuilt archive differs from the original"; exit 1
fi

step "Verify the extracted tree against its recipe, then change it and verify again"
verify="$build/src/tools/archive-verify"
"$verify" "$work/out/Example.app.recipe.json" "$work/out/Example.app" | sed 's/^/  as extracted: /'
mkdir "$work/out/Example.app/Contents/Stray"
"$verify" "$work/out/Example.app.recipe.json" "$work/out/Example.app" | sed 's/^/  an extra folder: /' || true
rmdir "$work/out/Example.app/Contents/Stray"
printf 'X' | dd of="$work/out/Example.app/Contents/Resources/artwork.bin" bs=1 seek=1000 conv=notrunc status=none
"$verify" "$work/out/Example.app.recipe.json" "$work/out/Example.app" | sed 's/^/  one byte changed: /' || true

step "Now playing: the helper against the stand-in MediaRemote framework (--once, then a command)"
root="$work/system"
framework="$root/System/Library/PrivateFrameworks/MediaRemote.framework"
mkdir -p "$framework"
cp "$build/standin/MediaRemoteStandin.so" "$framework/MediaRemote"
export VELDRA_STANDIN_SCENARIO="$PWD/standin/demo_scenario.json" VELDRA_STANDIN_RECORD="$work/standin-record.jsonl"
summarise() {
  python3 -c '
import json, sys
for line in sys.stdin:
    message = json.loads(line)
    kind = message.pop("type")
    if kind == "state":
        track = message.get("track") or {}
        playback = message.get("playback") or {}
        print("  state:   ", track.get("title"), "-", track.get("artist"), "|", playback.get("status"),
              "at", playback.get("position"), "of", track.get("duration"))
    elif kind == "artwork":
        print("  artwork: ", message.get("mime"), len(message.get("data", "")), "base64 characters, sha1", message.get("hash"))
    else:
        print("  " + (kind + ":").ljust(9), json.dumps(message, sort_keys=True)[:110])
'
}
MACOS_SYSTEM_ROOT="$root" "$build/nowplaying/veldra-nowplaying" --once | summarise
echo '  sending {"cmd":"next"} on standard input, the stand-in switches to its next song:'
{ echo '{"cmd":"next"}'; sleep 1; } | MACOS_SYSTEM_ROOT="$root" "$build/nowplaying/veldra-nowplaying" \
  | grep '"type":"state"' | summarise
echo "  without the framework:"
MACOS_SYSTEM_ROOT="$work/empty" "$build/nowplaying/veldra-nowplaying" --once | sed 's/^/  /' || echo "  exit status: $?"
unset VELDRA_STANDIN_SCENARIO VELDRA_STANDIN_RECORD

step "Installer window preview without a display (terminal fallback)"
set +e
env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" FERROWICK_INSTALLER_UI_PREVIEW=all "$extractor" 2>&1 | sed 's/^/  /'
echo "  exit status: ${PIPESTATUS[0]}"

step "A role that needs arguments it did not get"
"$extractor" --apply-update "$work/plan.json" 2>&1 | sed 's/^/  /'
echo "  exit status: ${PIPESTATUS[0]}"
set -e

# Further sections, one file each, run in name order in this shell (they see build, work, step,
# extractor and the functions above).
shopt -s nullglob
for section in "$(dirname "${BASH_SOURCE[0]}")"/demo.d/*.sh; do
  # shellcheck source=/dev/null
  source "$section"
done
