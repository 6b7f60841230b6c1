#!/usr/bin/env bash
# Measures the window's transfers against the converter's on the same
# recording: a download through the window (tools/window_driver, headless)
# against `morvikui copy`, and an upload through the window against
# `morvikui store`; runs alternate, the page cache is dropped (or warmed)
# before each. Also counts the poll ticks that the window served while its
# download ran (the poll must keep its 500 ms period).
#
#   tools/bench_window.sh [BUILD_DIR]     (default: build)
#   BIG_MB=2048 REPEAT=3 BENCH_DIR=/some/dir tools/bench_window.sh build
set -euo pipefail

build=${1:-build}
mb=${BIG_MB:-2048}
repeat=${REPEAT:-3}
morvikui=$build/morvikui
driver=$build/tools/window_driver
make_image=$build/tools/make_demo_image
for exe in "$morvikui" "$driver" "$make_image"; do
  [ -x "$exe" ] || { echo "missing $exe: build first" >&2; exit 2; }
done
export QT_QPA_PLATFORM=offscreen

work=$(mktemp -d "${BENCH_DIR:-$build}/bench-window.XXXXXX")
trap 'rm -rf "$work"' EXIT
can_drop=0
if sync && (echo 3 > /proc/sys/vm/drop_caches) 2>/dev/null; then can_drop=1; fi
settle() { sync; if [ "$can_drop" -eq 1 ]; then echo 3 > /proc/sys/vm/drop_caches; else cat "$@" > /dev/null; fi; }

declare -A times
polls=""
# timed NAME CMD...: wall time of the whole command (start-up included).
timed() {
  local name=$1; shift
  local start end
  start=$(date +%s%N)
  "$@" > "$work/$name.out" 2> "$work/$name.err" || { echo "$name failed:" >&2; tail -5 "$work/$name.err" >&2; exit 1; }
  end=$(date +%s%N)
  times[$name]+="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) / 1e9 }') "
}
median() { tr ' ' '\n' <<< "$1" | sed '/^$/d' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

img=$work/box.img
"$make_image" "$img" --recording-mb "$mb" --free-mb $((2 * repeat * mb + 64)) > "$work/layout.txt"
export MORVIKUI_HARDDISKS=$img

for ((i = 0; i < repeat; i++)); do
  for side in $((i % 2)) $(((i + 1) % 2)); do
    rm -f "$work/out.ts" "$work/out.mpg"; settle "$img"
    if [ "$side" -eq 0 ]; then
      timed copy "$morvikui" copy 0 "$work/out.ts"
    else
      timed download "$driver" download 0 "$work/out.mpg"
      polls+="$(sed -n 's/.*seconds \([0-9.]*\) ticks \([0-9]*\) polls \([0-9]*\)/\3@\1/p' "$work/download.err") "
    fi
  done
done
rm -f "$work/out.ts"
# The upload source: the recording as a .rec file.
"$morvikui" copy 0 "$work/in.rec" rec > /dev/null
for ((i = 0; i < repeat; i++)); do
  for side in $((i % 2)) $(((i + 1) % 2)); do
    settle "$work/in.rec"
    if [ "$side" -eq 0 ]; then timed store "$morvikui" store 0 "$work/in.rec"
    else timed upload "$driver" upload "$work/in.rec"; fi
  done
done

bytes=$(stat -c %s "$work/out.mpg")
echo "recording: $bytes stream bytes; median of $repeat runs, wall time of the whole program"
for pair in "download:copy" "upload:store"; do
  IFS=: read -r ours peer <<< "$pair"
  a=$(median "${times[$ours]}"); b=$(median "${times[$peer]}")
  printf '%-9s window %7.3f s   converter (%s) %7.3f s   ratio %.2f\n' "$ours" "$a" "$peer" "$b" \
    "$(awk -v a="$a" -v b="$b" 'BEGIN { print b / a }')"
done
echo "poll ticks during each window download (ticks@seconds of transfer): $polls"
echo "ratio = converter time / window time (aim: 0.9 or more)"
