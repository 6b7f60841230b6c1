#!/usr/bin/env bash
# Starts morvikui on a demo box image (made once, in the build directory)
# unless MORVIKUI_HARDDISKS already names the disks to use.
#   tools/run-demo.sh [BUILD_DIR [converter words...]]
#   tools/run-demo.sh build copy 1 film.rec rec
set -euo pipefail
build=${1:-build}
shift || true
image=$build/demo-box.img
if [ -z "${MORVIKUI_HARDDISKS:-}" ]; then
  [ -f "$image" ] || "$build/tools/make_demo_image" "$image"
  export MORVIKUI_HARDDISKS=$image
fi
exec "$build/morvikui" "$@"
