#!/usr/bin/env bash
# Builds everything and runs the main job on sample data made on the spot.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/build.sh release
exec scripts/demo_run.sh build/release
