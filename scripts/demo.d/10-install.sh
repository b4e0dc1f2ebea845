# Install from a self-extracting bundle into a sandbox HOME. Leaves for later sections:
# install_home (the sandbox HOME), installed_app (the installed bundle), install_root (its
# channel root) and install_env (the environment the install ran with).

step "Install: an application bundle and a self-extracting bundle made from it (GNU tar + zstd)"
install_home="$work/install-home"
mkdir -p "$install_home" "$work/install-src"
app_src="$work/install-src/Lyricist.app"
mkdir -p "$app_src/Contents/MacOS" "$app_src/Contents/Resources/Lyrics"
printf '#!/bin/sh\necho "Lyricist is running"\n' > "$app_src/Contents/MacOS/Lyricist"
chmod 755 "$app_src/Contents/MacOS/Lyricist"
printf '{"identifier":"com.example.lyricist","name":"Lyricist","channel":"stable","version":"1.4.0","hash":"build7f3a"}' \
  > "$app_src/Contents/Resources/version.json"
cp "$extractor" "$app_src/Contents/Resources/uninstall"
head -c 200000 /dev/urandom > "$app_src/Contents/Resources/Lyrics/cache.bin"
ln -s ../Resources "$app_src/Contents/MacOS/Resources"
tar --format=pax -C "$work/install-src" -cf "$work/Lyricist.tar" Lyricist.app
zstd -q --check "$work/Lyricist.tar" -o "$work/build7f3a.tar.zst"
installer="$work/Downloads/Lyricist.app"
mkdir -p "$installer/Contents/MacOS" "$installer/Contents/Resources"
cp "$extractor" "$installer/Contents/MacOS/Lyricist Installer"
cp "$work/build7f3a.tar.zst" "$installer/Contents/Resources/"
printf '{"identifier":"com.example.lyricist","name":"Lyricist","channel":"stable","hash":"build7f3a"}' \
  > "$installer/Contents/Resources/metadata.json"
(cd "$work/Downloads" && find Lyricist.app | sort | sed 's/^/  /')

step "Install: run the launcher inside the bundle (no display: progress on standard error)"
install_env=(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$install_home" PATH="$build/standin/bin:/usr/bin:/bin"
             MACOS_SYSTEM_ROOT="$work/system" STANDIN_OPEN_LOG="$work/open.log")
"${install_env[@]}" "$installer/Contents/MacOS/Lyricist Installer" 2>&1 | sed 's/^/  /'
[ "${PIPESTATUS[0]}" -eq 0 ] || { echo "  the install failed"; exit 1; }
installed_app="$installer"
install_root="$install_home/Library/Application Support/com.example.lyricist/stable"
echo "  open was asked to launch: $(cat "$work/open.log")"

step "Install: the installed application replaced the download"
(cd "$work/Downloads" && find Lyricist.app -printf '%M %p\n' | sort -k2 | sed 's/^/  /')
diff -r --no-dereference "$app_src" "$installed_app" > /dev/null \
  || { echo "  the installed tree differs from the source"; exit 1; }
echo "  diff -r: the installed tree equals the source tree"

step "Install: the state folder and the uninstall manifest in the channel root"
(cd "$install_home" && find Library -printf '%M %p\n' | sort -k2 | sed 's/^/  /')
echo "  .ferrowick-uninstall.json:"
sed 's/^/    /' "$install_root/.ferrowick-uninstall.json"; echo

step "Install: rebuild the archive from the recorded recipe and the installed tree"
"$build/src/tools/archive-rebuild" "$install_root/self-extraction/build7f3a.recipe.json" "$installed_app" \
  "$work/Lyricist.rebuilt.tar" | sed 's/^/  /'
if cmp -s "$work/Lyricist.tar" "$work/Lyricist.rebuilt.tar"; then
  echo "  cmp: the rebuilt archive equals GNU tar's original byte for byte"
else
  echo "  cmp: the rebuilt archive differs from the original"; exit 1
fi
