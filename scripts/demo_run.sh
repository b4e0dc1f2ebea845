#!/usr/bin/env bash
# The demo itself, given a build folder. Every step prints what it does and what came out.
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "Built programs:"
find "$build" -maxdepth 4 -type f -perm -u+x \( -name extractor -o -name veldra-nowplaying -o -name 'libVeldraNowPlaying*' \) | sed 's/^/  /'
