# Uninstall: the manager copy in the channel root removes the application and its state, and with
# --delete-data its data folders too. The first run works on the installation the install section
# left (or, without one, on one registered by the manager's own bootstrap command); the second on a
# fresh registration. Without a display the question would count as Cancel, so both run quietly.

# Registers an application bundle at its channel root with the bootstrap command: home, name.
uninstall_demo_register() {
  local home=$1 name=$2
  local bundle="$home/Applications/$name.app"
  local root="$home/Library/Application Support/com.example.$name/stable"
  mkdir -p "$bundle/Contents/MacOS" "$bundle/Contents/Resources" "$root/self-extraction"
  printf '#!/bin/sh\necho example\n' > "$bundle/Contents/MacOS/$name"; chmod 755 "$bundle/Contents/MacOS/$name"
  printf '{"identifier":"com.example.%s","name":"%s","channel":"stable","version":"1.0.0","hash":"abc123"}' \
    "$name" "$name" > "$bundle/Contents/Resources/version.json"
  cp "$extractor" "$bundle/Contents/Resources/uninstall"
  echo '{}' > "$root/self-extraction/abc123.recipe.json"
  env -u DISPLAY HOME="$home" FERROWICK_BOOTSTRAP_TRACE=1 "$bundle/Contents/Resources/uninstall" \
    --bootstrap-install "$root" --quiet 2>&1 | sed "s|$home|~|g; s/^/  /"
  [ -f "$root/uninstall" ] || { echo "  the bootstrap failed"; exit 1; }
}

# Gives the installation in home with channel root root some data of its own to keep or delete.
uninstall_demo_data() {
  local home=$1 root=$2
  local identifier; identifier=$(basename "$(dirname "$root")")
  mkdir -p "$home/Library/Caches/$identifier/stable" "$home/Library/Logs/$identifier/stable"
  echo cached > "$home/Library/Caches/$identifier/stable/lyrics.cache"
  echo log > "$home/Library/Logs/$identifier/stable/app.log"
}

uninstall_demo_tree() {
  local folders=() folder
  for folder in Applications Downloads Library; do [ -d "$1/$folder" ] && folders+=("$folder"); done
  (cd "$1" && find "${folders[@]}" -mindepth 1 | sort | sed 's/^/    /')
}

if [ -n "${install_root:-}" ] && [ -f "$install_root/uninstall" ]; then
  step "Uninstall: the installation made by the install section"
  u_home=$install_home; u_app=$installed_app; u_root=$install_root
else
  step "Uninstall: register an installation with the manager's bootstrap command"
  u_home="$work/uninstall-home"
  uninstall_demo_register "$u_home" Example
  u_app="$u_home/Applications/Example.app"; u_root="$u_home/Library/Application Support/com.example.Example/stable"
fi
uninstall_demo_data "$u_home" "$u_root"
u_id=$(basename "$(dirname "$u_root")")
echo "  application bundle: ${u_app#"$work"/}"
echo "  before:"; uninstall_demo_tree "$u_home"

step "Uninstall --quiet: the application and its state go, the data stays"
env -u DISPLAY HOME="$u_home" "$u_root/uninstall" --quiet 2>&1 | sed 's/^/  /'
[ "${PIPESTATUS[0]}" -eq 0 ] || { echo "  the uninstall failed"; exit 1; }
[ -e "$u_app" ] || echo "  application bundle: gone"
echo "  after:"; uninstall_demo_tree "$u_home"
if [ -e "$u_app" ] || [ -e "$u_root/uninstall" ] || [ -e "$u_root/self-extraction" ] \
  || [ ! -e "$u_home/Library/Caches/$u_id/stable/lyrics.cache" ]; then
  echo "  wrong result after uninstall --quiet"; exit 1
fi

step "Uninstall --quiet --delete-data on a fresh registration: this root's data folders go too"
u_home="$work/uninstall-home-2"
uninstall_demo_register "$u_home" Example > /dev/null
u_root="$u_home/Library/Application Support/com.example.Example/stable"
uninstall_demo_data "$u_home" "$u_root"
mkdir -p "$u_home/Library/Caches/com.example.Example/canary"; echo other > "$u_home/Library/Caches/com.example.Example/canary/keep"
echo "  before:"; uninstall_demo_tree "$u_home"
env -u DISPLAY HOME="$u_home" "$u_root/uninstall" --quiet --delete-data 2>&1 | sed 's/^/  /'
[ "${PIPESTATUS[0]}" -eq 0 ] || { echo "  the uninstall failed"; exit 1; }
echo "  after (another channel root's cache stays):"; uninstall_demo_tree "$u_home"
if [ -e "$u_home/Applications/Example.app" ] || [ -e "$u_root" ] \
  || [ -e "$u_home/Library/Caches/com.example.Example/stable" ] || [ -e "$u_home/Library/Logs/com.example.Example/stable" ] \
  || [ ! -e "$u_home/Library/Caches/com.example.Example/canary/keep" ]; then
  echo "  wrong result after uninstall --quiet --delete-data"; exit 1
fi

step "Uninstall with a tampered manifest: refused, nothing deleted"
u_home="$work/uninstall-home-3"
uninstall_demo_register "$u_home" Example > /dev/null
u_root="$u_home/Library/Application Support/com.example.Example/stable"
sed -i 's|Applications/Example.app"|Applications/Other.app"|' "$u_root/.ferrowick-uninstall.json"
set +e
env -u DISPLAY HOME="$u_home" "$u_root/uninstall" --quiet --delete-data 2>&1 | sed 's/^/  /'
u_status=${PIPESTATUS[0]}
set -e
echo "  exit status: $u_status"
[ "$u_status" -eq 1 ] && [ -d "$u_home/Applications/Example.app" ] || { echo "  wrong result"; exit 1; }
echo "  the bundle is still there"
