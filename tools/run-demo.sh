#!/usr/bin/env bash
# Starts morvikui on the demo box image (made once, in the build directory,
# by tools/make-demo-image.sh) unless MORVIKUI_HARDDISKS already names the
# disks to use.
#   tools/run-demo.sh [BUILD_DIR [converter words...]]
#   tools/run-demo.sh build copy 1 film.rec rec
set -euo pipefail
build=${1:-build}
shift || true
image=$build/demo-box.img
if [ -z "${MORVIKUI_HARDDISKS:-}" ]; then
  [ -f "$image" ] || "$(dirname "$0")/make-demo-image.sh" "$build" "$image"
  export MORVIKUI_HARDDISKS=$image
fi
exec "$build/morvikui" "$@"
