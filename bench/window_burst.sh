#!/usr/bin/env bash
# The loopback window under another account's burst: 2,000 connections from that account (nobody), and one
# command of the window's owner while it lasts. The time until the command is answered (goal: within 0.5 s)
# and the burst's connections still open 3 s after it began (the account's share is 128), with the owners
# looked up through sock_diag and, as on a system without it, through /proc/net's tables. Runs as root.
#   bench/window_burst.sh BUILD_DIR
# Settings (environment): WINDOW_BURST_CONNECTIONS (2000), WINDOW_BURST_ROUNDS (5).
. "$(dirname "$0")/start.bash" "${1:-}" window-burst-bench "window burst bench" vwbbench
[ "$(id -u)" = 0 ] || { echo "window burst: needs root to act as another account: skipped"; exit 0; }
n=${WINDOW_BURST_CONNECTIONS:-2000}
rounds=${WINDOW_BURST_ROUNDS:-5}
spread() { sort -g | awk '{a[NR]=$1} END {printf "%s–%s–%s", a[1], a[int((NR+1)/2)], a[NR]}'; }
for way in sock_diag tables; do
  if [ "$way" = tables ]; then "$tool" "$n" "$rounds" --no-sock-diag >"$work/rounds"; else "$tool" "$n" "$rounds" >"$work/rounds"; fi
  times=$(awk '{print $1}' "$work/rounds" | spread)
  open=$(awk '{print $2}' "$work/rounds" | spread)
  unanswered=$(awk '$4 != "answered"' "$work/rounds" | wc -l)
  echo "window burst of $n connections ($way): owner answered in $times s (goal 0.5); open after 3 s $open (share 128); unanswered $unanswered"
done
