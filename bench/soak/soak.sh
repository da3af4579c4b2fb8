#!/usr/bin/env bash
# Soak run (by hand, not in CI): camcast streams vcam at full speed
# (VCAM_FPS=max) over TCP to the test receiver on 127.0.0.1 for a long time.
# Every SAMPLE seconds it records camcast's resident memory, open descriptors
# and mappings; at the end it checks that they stayed flat, that every image
# taken from the device arrived over TCP, and that every one was a whole JPEG.
#
#   bench/soak/soak.sh BUILD_DIR [MINUTES=30] [SAMPLE_SECONDS=60]
#
# Exit status 0 when all of that holds, 1 otherwise.
set -u

build=${1:?usage: soak.sh BUILD_DIR [MINUTES] [SAMPLE_SECONDS]}
minutes=${2:-30}
sample=${3:-60}
camcast=$build/src/app/camcast
vcam=$build/testing/vcam/libvcam.so
testrecv=$build/tests/e2e/camcast-testrecv
for f in "$camcast" "$vcam" "$testrecv"; do
  [ -e "$f" ] || { echo "soak: $f is missing; build first" >&2; exit 1; }
done

# Warm-up before the first sample: the first frames settle the heap.
warmup=10
# Growth allowed between the first and the last sample.
rss_slack_kb=1024

work=$(mktemp -d -t camcast-soak.XXXXXX) || exit 1
cam_pid=
recv_pid=
cleanup() {
  [ -n "$cam_pid" ] && kill -KILL "$cam_pid" 2>/dev/null
  [ -n "$recv_pid" ] && kill "$recv_pid" 2>/dev/null
  { wait; } 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

"$testrecv" tcp 0 0 >"$work/recv.out" 2>"$work/recv.err" &
recv_pid=$!
port=
for _ in $(seq 50); do
  port=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\) .*/\1/p' "$work/recv.out")
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "soak: the receiver did not start" >&2; cat "$work/recv.err" >&2; exit 1; }

LD_PRELOAD=$vcam VCAM_PATH=$work/video0 VCAM_FPS=max VCAM_TRACE=$work/trace \
  "$camcast" -d "$work/video0" -o "$work/frame.jpg" -f 1 -i 127.0.0.1 -p "$port" -t 1 \
  2>"$work/camcast.err" &
cam_pid=$!

# Every frame opens the JPEG file twice (written, then read back) and may map
# a large buffer for a moment, so one reading can catch one more descriptor or
# mapping than camcast holds for good: the smallest of a few quick readings is
# the steady figure.
figures() {  # rss_kb fds maps
  local rss fds maps n m
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$cam_pid/status" 2>/dev/null) || return 1
  [ -n "$rss" ] || return 1
  fds=
  maps=
  for _ in 1 2 3 4 5; do
    n=$(ls "/proc/$cam_pid/fd" 2>/dev/null | wc -l)
    m=$(wc -l <"/proc/$cam_pid/maps" 2>/dev/null) || return 1
    { [ -z "$fds" ] || [ "$n" -lt "$fds" ]; } && fds=$n
    { [ -z "$maps" ] || [ "$m" -lt "$maps" ]; } && maps=$m
    sleep 0.02
  done
  echo "$rss $fds $maps"
}
images_so_far() {
  tail -n 1 "$work/recv.out" | sed -n 's/.* images \([0-9]*\) .*/\1/p'
}

echo "soak: ${minutes} min at vcam's full speed over TCP, a sample every ${sample} s"
printf '%8s %10s %6s %6s %10s\n' elapsed rss_kB fds maps images
sleep "$warmup"
start=$(date +%s)
end=$((start + minutes * 60))
first=
last=
while :; do
  now=$(date +%s)
  kill -0 "$cam_pid" 2>/dev/null || { echo "soak: camcast ended:" >&2; cat "$work/camcast.err" >&2; exit 1; }
  f=$(figures) || { echo "soak: cannot read camcast's figures" >&2; exit 1; }
  [ -n "$first" ] || first=$f
  last=$f
  read -r rss fds maps <<<"$f"
  printf '%7ss %10s %6s %6s %10s\n' $((now - start)) "$rss" "$fds" "$maps" "$(images_so_far)"
  [ "$now" -ge "$end" ] && break
  left=$((end - now))
  sleep $((left < sample ? left : sample))
done

# Hold camcast between two requests, let the receiver take what was sent,
# then compare the frames taken from the device with the images received.
kill -STOP "$cam_pid"
sleep 2
kill "$recv_pid"
wait "$recv_pid" 2>/dev/null
recv_pid=
taken=$(grep -c -E '^(VIDIOC_DQBUF .*-> 0|read .*-> [0-9]+)$' "$work/trace")
total=$(grep '^total ' "$work/recv.out")
images=$(sed -n 's/.* images \([0-9]*\) .*/\1/p' <<<"$total")
whole=$(sed -n 's/.* whole \([0-9]*\) .*/\1/p' <<<"$total")
broken=$(sed -n 's/.* broken \([0-9]*\) .*/\1/p' <<<"$total")

read -r rss0 fds0 maps0 <<<"$first"
read -r rss1 fds1 maps1 <<<"$last"
echo "soak: rss ${rss0} -> ${rss1} kB, fds ${fds0} -> ${fds1}, maps ${maps0} -> ${maps1}"
echo "soak: frames taken ${taken}, images received ${images}, whole ${whole}, broken ${broken}"

ok=1
[ $((rss1 - rss0)) -le $rss_slack_kb ] || { echo "soak: FAIL resident memory grew by $((rss1 - rss0)) kB"; ok=0; }
[ "$fds1" -eq "$fds0" ] || { echo "soak: FAIL open descriptors changed"; ok=0; }
[ "$maps1" -eq "$maps0" ] || { echo "soak: FAIL mappings changed"; ok=0; }
[ "$broken" -eq 0 ] && [ "$whole" -eq "$images" ] || { echo "soak: FAIL not every image was a whole JPEG"; ok=0; }
# The frame being sent when camcast was held may be incomplete: at most one.
[ "$images" -le "$taken" ] && [ "$images" -ge $((taken - 1)) ] || { echo "soak: FAIL images lost over TCP"; ok=0; }
grep -q ' corrupt' <<<"$total" && { echo "soak: FAIL the TCP stream was corrupt"; ok=0; }
[ $ok -eq 1 ] && echo "soak: PASS" && exit 0
exit 1
