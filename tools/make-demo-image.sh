#!/usr/bin/env bash
# Makes the demo box image: five short programmes, each a test picture with a
# tone, encoded by ffmpeg as MPEG-2 video and MPEG-1 Layer II audio in a
# transport stream, then packed into the box's recordings by make_demo_image.
#   tools/make-demo-image.sh [BUILD_DIR [OUT.img]]   (default: build, BUILD_DIR/demo-box.img)
set -euo pipefail
build=${1:-build}
image=${2:-$build/demo-box.img}
make_image=$build/tools/make_demo_image
[ -x "$make_image" ] || { echo "missing $make_image: build the target make_demo_image first" >&2; exit 2; }
command -v ffmpeg >/dev/null || { echo "ffmpeg is missing: tools/install-deps.sh installs it" >&2; exit 2; }

# One programme per recording, in the order of make_demo_image's set:
# picture (a lavfi source), tone (a lavfi sine), seconds.
picture_size=size=720x576:rate=25
programmes=(
  "testsrc2=$picture_size|sine=frequency=1000:beep_factor=2|10"
  "mandelbrot=$picture_size:maxiter=1000|sine=frequency=440|20"
  "gradients=$picture_size:c0=#1e4f9c:c1=#e8f0ff:speed=0.02:seed=2024|sine=frequency=330|15"
  "pal75bars=$picture_size|sine=frequency=1000|6"
  "colorspectrum=$picture_size|sine=frequency=660|12"
)

work=$(mktemp -d "${TMPDIR:-/tmp}/morvikui-demo.XXXXXX")
trap 'rm -rf "$work" "$image.part"' EXIT
streams=()
pids=()
for i in "${!programmes[@]}"; do
  IFS='|' read -r picture tone seconds <<< "${programmes[$i]}"
  stream=$work/$i.ts
  streams+=("$stream")
  ffmpeg -nostdin -v error -f lavfi -i "$picture" -f lavfi -i "$tone:sample_rate=48000" -t "$seconds" \
         -map 0:v -map 1:a -threads 1 -c:v mpeg2video -b:v 600k -maxrate 1200k -bufsize 1835k -g 12 \
         -c:a mp2 -b:a 128k -ac 2 -f mpegts "$stream" &
  pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
[ "$failed" -eq 0 ] || { echo "ffmpeg could not make the demo streams" >&2; exit 1; }

# Made under a temporary name, so that an interrupted run leaves no image.
"$make_image" "$image.part" "${streams[@]}"
mv "$image.part" "$image"
