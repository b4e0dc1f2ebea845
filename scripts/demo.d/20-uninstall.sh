# Uninstall: the manager copy in the channel root removes the application and its state, and with
# --delete-data its data folders too. Each run works on an installation registered by the
# manager's own bootstrap command in a sandbox home (no display: the question would count as
# Cancel, so the demo runs quietly).

uninstall_demo_install() {
  local home=$1
  local bundle="$home/Applications/Example.app"
  local root="$home/Library/Application Support/com.example.app/stable"
  mkdir -p "$bundle/Contents/MacOS" "$bundle/Contents/Resources" "$root/self-extraction" \
    "$home/Library/Caches/com.example.app/stable" "$home/Library/Logs/com.example.app/stable"
  printf '#!/bin/sh\necho example\n' > "$bundle/Contents/MacOS/Example"; chmod 755 "$bundle/Contents/MacOS/Example"
  printf '{"identifier":"com.example.app","name":"Example","channel":"stable","version":"1.0.0","hash":"abc123"}' \
    > "$bundle/Contents/Resources/version.json"
  cp "$extractor" "$bundle/Contents/Resources/uninstall"
  echo '{}' > "$root/self-extraction/abc123.recipe.json"
  echo 'cached' > "$home/Library/Caches/com.example.app/stable/http.cache"
  echo 'log' > "$home/Library/Logs/com.example.app/stable/app.log"
  HOME="$home" FERROWICK_BOOTSTRAP_TRACE=1 "$bundle/Contents/Resources/uninstall" \
    --bootstrap-install "$root" --quiet 2>&1 | sed "s|$home|~|g; s/^/  /"
}

uninstall_demo_tree() {
  (cd "$1" && find Applications Library -mindepth 1 2>/dev/null | sort | sed 's/^/    /')
}

step "Uninstall: register an installation with the manager's bootstrap command"
uninstall_home="$work/uninstall-home"
uninstall_demo_install "$uninstall_home"
uninstall_root="$uninstall_home/Library/Application Support/com.example.app/stable"
echo "  the manifest:"
sed 's/^/    /' "$uninstall_root/.ferrowick-uninstall.json"; echo
echo "  the tree:"; uninstall_demo_tree "$uninstall_home"

step "Uninstall --quiet: the application and its state go, the data stays"
HOME="$uninstall_home" "$uninstall_root/uninstall" --quiet
echo "  exit status: $?; what is left:"; uninstall_demo_tree "$uninstall_home"
if [ -e "$uninstall_home/Applications/Example.app" ] || [ -e "$uninstall_root" ] \
  || [ ! -e "$uninstall_home/Library/Caches/com.example.app/stable/http.cache" ]; then
  echo "  wrong result after uninstall --quiet"; exit 1
fi

step "Uninstall --quiet --delete-data on a fresh installation: the data folders of this root go too"
uninstall_home="$work/uninstall-home-2"
uninstall_demo_install "$uninstall_home" > /dev/null
uninstall_root="$uninstall_home/Library/Application Support/com.example.app/stable"
HOME="$uninstall_home" "$uninstall_root/uninstall" --quiet --delete-data
echo "  exit status: $?; what is left:"; uninstall_demo_tree "$uninstall_home"
if [ -e "$uninstall_home/Applications/Example.app" ] || [ -e "$uninstall_root" ] \
  || [ -e "$uninstall_home/Library/Caches/com.example.app/stable" ] \
  || [ -e "$uninstall_home/Library/Logs/com.example.app/stable" ]; then
  echo "  wrong result after uninstall --quiet --delete-data"; exit 1
fi

step "A tampered manifest: the manager refuses and deletes nothing"
uninstall_home="$work/uninstall-home-3"
uninstall_demo_install "$uninstall_home" > /dev/null
uninstall_root="$uninstall_home/Library/Application Support/com.example.app/stable"
sed -i 's|Applications/Example.app"|Applications/Other.app"|' "$uninstall_root/.ferrowick-uninstall.json"
set +e
HOME="$uninstall_home" "$uninstall_root/uninstall" --quiet --delete-data 2>&1 | sed 's/^/  /'
echo "  exit status: ${PIPESTATUS[0]}"
set -e
[ -d "$uninstall_home/Applications/Example.app" ] || { echo "  the bundle was deleted"; exit 1; }
echo "  the bundle is still there"
