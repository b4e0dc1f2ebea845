#!/usr/bin/env bash
# Configures and builds one flavour of the project.
#   scripts/build.sh [release|test|asan|fuzz]   (default: release)
# The build folder is build/<flavour>.
set -euo pipefail
cd "$(dirname "$0")/.."

flavour=${1:-release}
jobs=$(nproc)
args=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
case "$flavour" in
  release) args=(-G Ninja -DCMAKE_BUILD_TYPE=Release) ;;
  test) args+=(-DVELDRA_WERROR=ON) ;;
  asan) args+=(-DVELDRA_WERROR=ON -DVELDRA_SANITIZE=ON -DVELDRA_BENCH=OFF) ;;
  fuzz) args+=(-DVELDRA_FUZZ=ON -DVELDRA_TESTS=OFF -DVELDRA_BENCH=OFF
               -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16) ;;
  *) echo "usage: scripts/build.sh [release|test|asan|fuzz]" >&2; exit 2 ;;
esac

cmake -S . -B "build/$flavour" "${args[@]}" >/dev/null
cmake --build "build/$flavour" -j "$jobs"
