#!/usr/bin/env bash
# Makes the demo image, copies every recording off it with the converter as a
# bare transport stream and checks each with ffprobe and ffmpeg: one video and
# one audio stream, decoded without an error, the playing time that the box
# lists, and a first picture unlike the others'.
#   demo_image_test.sh MAKE_DEMO_IMAGE_SH BUILD_DIR MORVIKUI
set -euo pipefail
make_demo=$1 build=$2 morvikui=$3
for tool in ffmpeg ffprobe; do
  command -v "$tool" > /dev/null || { echo "$tool is missing: test skipped"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

start=$(date +%s%N)
"$make_demo" "$build" "$work/demo.img" > "$work/listing.txt"
echo "demo image made in $(( ($(date +%s%N) - start) / 1000000 )) ms, $(du -k "$work/demo.img" | cut -f1) KiB on disk:"
cat "$work/listing.txt"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
recordings=0
declare -A pictures
# Lines of the listing: index N: "NAME" M:SS, B blocks, data at byte X
while IFS= read -r line; do
  [[ $line =~ ^index\ ([0-9]+):\ \".*\"\ ([0-9]+):([0-9]{2}), ]] || continue
  index=${BASH_REMATCH[1]}
  listed=$(( 10#${BASH_REMATCH[2]} * 60 + 10#${BASH_REMATCH[3]} ))
  recordings=$((recordings + 1))
  out=$work/$index.ts
  MORVIKUI_HARDDISKS=$work/demo.img "$morvikui" copy "$index" "$out" > "$work/copy.log" 2>&1 ||
    { fail "copy $index failed:"; tail -5 "$work/copy.log"; continue; }

  types=$(ffprobe -v error -show_entries stream=codec_type -of flat "$out" |
          sed -n 's/^streams\.stream\.[0-9]*\.codec_type="\(.*\)"$/\1/p' | sort | tr '\n' ' ')
  [ "$types" = "audio video " ] || fail "recording $index: streams '$types', not one audio and one video"

  errors=$(ffmpeg -nostdin -v error -i "$out" -f null - 2>&1) || fail "recording $index: ffmpeg cannot decode it"
  [ -z "$errors" ] || fail "recording $index: decoding errors: $(echo "$errors" | head -3)"

  seconds=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$out")
  awk -v s="$seconds" -v l="$listed" 'BEGIN { d = s - l; exit !(d < 1 && d > -1) }' ||
    fail "recording $index: plays $seconds s, listed as $listed s"

  picture=$(ffmpeg -nostdin -v error -i "$out" -frames:v 1 -f md5 - 2>/dev/null)
  [ -z "${pictures[$picture]:-}" ] || fail "recording $index shows the picture of recording ${pictures[$picture]}"
  pictures[$picture]=$index
  echo "recording $index: $types, $seconds s, listed $listed s"
done < "$work/listing.txt"

[ "$recordings" -eq 5 ] || fail "$recordings recordings in the listing, not 5"
[ "$failures" -eq 0 ] || exit 1
echo "all $recordings recordings play"
