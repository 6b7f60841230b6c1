#!/usr/bin/env bash
# Measures the converter against dd on the same file system:
#   copy  (box recording -> bare stream and -> .rec file) against
#         dd bs=150528 reading the recording's bytes out of the image;
#   store (.rec file -> box) against dd writing as many bytes with
#         conv=fdatasync;
# and the peak resident memory of copy and store for a small and a big
# recording (it must not grow with the recording).
#
#   tools/bench_transfer.sh [BUILD_DIR]      (default: build)
#   BIG_MB=2048 SMALL_MB=64 REPEAT=5 BENCH_DIR=/some/dir tools/bench_transfer.sh build
#   OTHER_BUILD=/other/build tools/bench_transfer.sh build
#
# With OTHER_BUILD, the morvikui of that build directory (another version)
# runs every copy and store too, in the same rotation, as tool "other"; the
# table then also gives this build's speed against it.
#
# Each measurement is repeated REPEAT times, the two sides alternating; the
# table shows the median and the best time, the ratios of both, and the
# largest peak RSS.
# The images and outputs live in a temporary directory under BENCH_DIR
# (default: the build directory) and are removed at the end.
set -euo pipefail

build=${1:-build}
big_mb=${BIG_MB:-2048}
small_mb=${SMALL_MB:-64}
repeat=${REPEAT:-5}
block=150528
morvikui=$build/morvikui
make_image=$build/tools/make_demo_image
other=${OTHER_BUILD:+$OTHER_BUILD/morvikui}
for exe in "$morvikui" "$make_image" ${other:+"$other"}; do
  [ -x "$exe" ] || { echo "missing $exe: build the targets morvikui and make_demo_image first" >&2; exit 2; }
done
if [ ! -x /usr/bin/time ]; then
  if [ "$(id -u)" -eq 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends time >/dev/null
  else
    echo "install the Debian package 'time' (for /usr/bin/time -v)" >&2; exit 2
  fi
fi

work=$(mktemp -d "${BENCH_DIR:-$build}/bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Page cache: dropped where allowed, else every input is read once before it
# is measured, so that both sides of a comparison read from memory.
can_drop=0
if sync && (echo 3 > /proc/sys/vm/drop_caches) 2>/dev/null; then can_drop=1; fi
pause_after_rm() { sync; sleep "${RM_PAUSE:-10}"; }
settle() {   # flush what the previous run left dirty, then even out the cache
  sync
  if [ "$can_drop" -eq 1 ]; then echo 3 > /proc/sys/vm/drop_caches; else cat "$@" > /dev/null; fi
}

# timed NAME CMD...: runs CMD, adds its seconds to NAME's list and keeps the
# largest peak RSS (KiB).
declare -A times rss
timed() {
  local name=$1; shift
  local start end kib
  start=$(date +%s%N)
  /usr/bin/time -v -o "$work/time.txt" "$@" > "$work/$name.log" 2>&1 || {
    echo "$name failed:" >&2; tail -5 "$work/$name.log" >&2; exit 1; }
  end=$(date +%s%N)
  times[$name]+="$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", (b - a) / 1e9 }') "
  kib=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/time.txt")
  [ "${rss[$name]:-0}" -ge "$kib" ] || rss[$name]=$kib
}
median() { tr ' ' '\n' <<< "$1" | sed '/^$/d' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
best() { tr ' ' '\n' <<< "$1" | sed '/^$/d' | sort -g | head -1; }

mbps() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b / s / 1048576 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b / a }'; }   # dd time / our time

run_size() {
  local mb=$1 tag=$2
  local img=$work/box$tag.img
  local builds=1; [ -n "$other" ] && builds=2
  "$make_image" "$img" --recording-mb "$mb" --free-mb $((builds * repeat * mb + 64)) > "$work/layout$tag.txt"
  local offset blocks bytes
  offset=$(sed -n 's/^index 0: .*data at byte \([0-9]*\)$/\1/p' "$work/layout$tag.txt")
  blocks=$(sed -n 's/^index 0: .*, \([0-9]*\) blocks, .*/\1/p' "$work/layout$tag.txt")
  bytes=$((blocks * block))
  export MORVIKUI_HARDDISKS=$img

  # Every run finds the same state: its own previous output removed, a pause
  # (on a file system mounted with discard, freeing gigabytes slows the I/O
  # that follows for a while), dirty data flushed and the page cache dropped.
  # The order of the tools rotates from round to round.
  fresh() { rm -f "$1"; pause_after_rm; settle "$img"; }
  run_copy_ts()  { fresh "$work/out.ts";  timed "copy_ts$tag" "$morvikui" copy 0 "$work/out.ts"; }
  run_copy_rec() { fresh "$work/in$tag.rec"; timed "copy_rec$tag" "$morvikui" copy 0 "$work/in$tag.rec" rec; }
  run_dd_read()  { fresh "$work/dd.out"; timed "dd_read$tag" dd if="$img" of="$work/dd.out" bs=$block \
                     iflag=skip_bytes,count_bytes skip="$offset" count="$bytes" status=none; }
  run_copy_ts_other()  { fresh "$work/out.ts"; timed "copy_ts_other$tag" "$other" copy 0 "$work/out.ts"; }
  run_copy_rec_other() { fresh "$work/other$tag.rec"; timed "copy_rec_other$tag" "$other" copy 0 "$work/other$tag.rec" rec; }
  local i order
  local -a copies=(run_copy_ts run_dd_read run_copy_rec)
  [ -n "$other" ] && copies+=(run_copy_ts_other run_copy_rec_other)
  local n=${#copies[@]}
  for ((i = 0; i < repeat; i++)); do
    for ((order = 0; order < n; order++)); do
      "${copies[$(((i + order) % n))]}"
    done
  done
  if [ -n "$other" ] && ! cmp -s "$work/in$tag.rec" "$work/other$tag.rec"; then
    echo "the two builds copied different .rec files" >&2; exit 1
  fi
  rm -f "$work/out.ts" "$work/dd.out" "$work/other$tag.rec"
  local rec_bytes
  rec_bytes=$(stat -c %s "$work/in$tag.rec")

  run_store()    { pause_after_rm; settle "$work/in$tag.rec"; timed "store$tag" "$morvikui" store 0 "$work/in$tag.rec"; }
  run_dd_write() { fresh "$work/dd.out"; settle "$work/in$tag.rec"
                   timed "dd_write$tag" dd if="$work/in$tag.rec" of="$work/dd.out" bs=$block conv=fdatasync status=none; }
  run_store_other() { pause_after_rm; settle "$work/in$tag.rec"; timed "store_other$tag" "$other" store 0 "$work/in$tag.rec"; }
  local -a stores=(run_store run_dd_write)
  [ -n "$other" ] && stores+=(run_store_other)
  n=${#stores[@]}
  for ((i = 0; i < repeat; i++)); do
    for ((order = 0; order < n; order++)); do
      "${stores[$(((i + order) % n))]}"
    done
  done
  rm -f "$work/dd.out"
  rm -f "$work/in$tag.rec" "$img"
  unset MORVIKUI_HARDDISKS

  sizes[$tag]=$bytes
  recs[$tag]=$rec_bytes
}

declare -A sizes recs
run_size "$small_mb" small
run_size "$big_mb" big

fs=$(df -T "$work" | awk 'NR == 2 { print $1 " (" $2 ")" }')
echo "file system: $fs; page cache: $([ "$can_drop" -eq 1 ] && echo dropped before each run || echo warmed before each run); median of $repeat runs"
printf '%-6s %-10s %-9s %10s %8s %8s %8s %6s %6s %11s\n' size step tool bytes median best MiB/s ratio r_best peakRSS_KiB
declare -A secs fastest
for key in "${!times[@]}"; do
  secs[$key]=$(median "${times[$key]}")
  fastest[$key]=$(best "${times[$key]}")
done
for tag in small big; do
  b=${sizes[$tag]}
  r=${recs[$tag]}
  rows=("copy .ts:copy_ts:$b:dd_read" "copy .rec:copy_rec:$b:dd_read" "read:dd_read:$b:" \
        "store:store:$r:dd_write" "write:dd_write:$r:")
  [ -n "$other" ] && rows+=("copy .ts:copy_ts_other:$b:dd_read" "copy .rec:copy_rec_other:$b:dd_read"
                            "store:store_other:$r:dd_write")
  for row in "${rows[@]}"; do
    IFS=: read -r step name n against <<< "$row"
    tool=morvikui; [[ $name == dd_* ]] && tool=dd; [[ $name == *_other ]] && tool=other
    rt=- rb=-
    if [ -n "$against" ]; then
      rt=$(ratio "${secs[$name$tag]}" "${secs[$against$tag]}")
      rb=$(ratio "${fastest[$name$tag]}" "${fastest[$against$tag]}")
    fi
    printf '%-6s %-10s %-9s %10s %8s %8s %8s %6s %6s %11s\n' "$tag" "$step" "$tool" "$n" "${secs[$name$tag]}" \
      "${fastest[$name$tag]}" "$(mbps "$n" "${secs[$name$tag]}")" "$rt" "$rb" "${rss[$name$tag]}"
  done
done
echo "ratio = dd's median time / morvikui's median time for the same bytes, r_best the same of the best"
if [ -n "$other" ]; then
  echo "this build against $OTHER_BUILD (other's median time / this build's median time):"
  for tag in small big; do
    for name in copy_ts copy_rec store; do
      printf '%-6s %-9s %6s\n' "$tag" "$name" "$(ratio "${secs[$name$tag]}" "${secs[${name}_other$tag]}")"
    done
  done
fi
echo "times; MiB/s from the median (aim: copy >= 0.8, store >= 0.7)"
