#!/usr/bin/env bash
# The machine's floor for the work of one candle in bench/candle_cost.sh:
# bench/candle_floor.cpp (epoll, one timerfd, non-blocking sockets, nothing
# else) does per candle what dravo must do on the wire against the same
# redis-server and log-sink, and this script reads its CPU, system calls and
# wakes per candle the way candle_cost.sh reads dravo's.
#
#   bench/candle_floor.sh        # about 5 minutes
#
# Four modes, each run RUNS times in turn and reported as the median:
#   paced         a candle on each 50 ms tick, as dravo's shipper paces posts,
#                 each answer waited for as it comes
#   staggered     paced, with a candle's later steps carried to the next
#                 ticks, so that only the timer wakes the process
#   back-to-back  the next candle as soon as one has ended
#   timer         only the 50 ms sleep and wake (the bare cost of the pace)
#
# CPU from /proc/PID/task/*/schedstat (ns on CPU) and /proc/PID/stat (utime +
# stime, clock ticks: coarse for the short back-to-back runs), system calls
# from the tracepoint raw_syscalls:sys_enter (perf stat -p; the count also
# holds the two calls with which the program reports its end; PERF=0 leaves
# it out, for CPU figures without the tracer's own cost), wakes from
# voluntary_ctxt_switches in /proc/PID/status (each one a sleep that ended),
# preemptions from nonvoluntary_ctxt_switches, waits (epoll_wait and poll
# calls) from the program itself.
# Settings: CANDLES (600), RUNS (3), SRC_DIR and BUILD_DIR (for log-sink),
# KEEP_WORK=1.
set -euo pipefail
# shellcheck source=bench/process_servers.sh
source "$(dirname "$0")/process_servers.sh"

candles=${CANDLES:-600}
runs=${RUNS:-3}
modes=(paced staggered back-to-back timer)

# The readers of process_servers.sh look at $dravo_pid: here it is the floor program.
Figures() {
  local cpu
  cpu=$(cat /proc/"$dravo_pid"/task/*/schedstat | awk '{s += $1} END {print s}')
  echo "$cpu $(CpuTicks) $(StatusField voluntary_ctxt_switches)" \
    "$(StatusField nonvoluntary_ctxt_switches)"
}

# Waits until FILE has a line starting with TEXT, for at most BOUND tenths of a second.
WaitForLine() {
  local file=$1 text=$2 bound=$3
  for _ in $(seq 1 "$bound"); do
    grep -q "^$text" "$file" 2>/dev/null && return
    kill -0 "$dravo_pid" 2>/dev/null || break
    sleep 0.1
  done
  Log "no \"$text\" from candle_floor: $(tail -1 "$file")"
  exit 1
}

# One run of MODE; appends its figures per candle to $work/MODE.runs: CPU in us
# (schedstat, utime + stime), system calls, wakes, preemptions, waits.
RunOnce() {
  local mode=$1 tag=$2 go
  local fifo=$work/start.$tag err=$work/floor.$tag.err
  Rcli FLUSHALL >/dev/null
  mkfifo "$fifo"
  # Held open for reading and writing, so that neither open blocks; closing it is the end.
  exec {go}<>"$fifo"
  # The program must not hold the writing end itself, or it would never see the end.
  (
    exec {go}>&-
    exec "$floor" "$mode" "$redis_port" "$sink_port" "$candles" <"$fifo" \
      >"$work/floor.$tag.out" 2>"$err"
  ) &
  dravo_pid=$!
  pids+=("$dravo_pid")
  WaitForLine "$err" ready 100
  local counter="" calls=""
  if [[ ${PERF:-1} != 0 ]]; then
    perf stat -e raw_syscalls:sys_enter -p "$dravo_pid" -o "$work/perf.$tag.txt" &
    counter=$!
    pids+=("$counter")
    sleep 0.5 # perf attaches
  fi
  local before after
  before=$(Figures)
  echo go >&"$go"
  WaitForLine "$err" "done" $((candles + 100))
  after=$(Figures)
  # Each one ended is taken off the list, so that Cleanup does not signal its number again.
  if [[ -n $counter ]]; then
    kill -INT "$counter"
    wait "$counter" || true
    unset 'pids[-1]'
    calls=$(awk '/raw_syscalls:sys_enter/ {gsub(",", "", $1); print $1}' "$work/perf.$tag.txt")
  fi
  exec {go}>&-
  wait "$dravo_pid"
  unset 'pids[-1]'
  local polls
  polls=$(awk '/^done/ {print $4}' "$err")
  echo "$before $after" | awk -v c="$candles" -v n="$calls" -v p="$polls" -v hz="$clk_tck" \
    '{printf "%.1f %.1f %s %.2f %.2f %.2f\n", ($5 - $1) / 1000 / c, ($6 - $2) * 1e6 / hz / c,
      n == "" ? "-" : sprintf("%.2f", n / c), ($7 - $3) / c, ($8 - $4) / c, p / c}' \
    >>"$work/$mode.runs"
}

# The median of column COL of MODE's runs; with ALL, every run's figure follows in brackets.
Median() {
  local mode=$1 col=$2 all=${3:-}
  awk -v k="$col" '{print $k}' "$work/$mode.runs" | sort -g | awk -v all="$all" '{v[NR] = $1}
    END {m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
      s = v[1]; for (i = 2; i <= NR; i++) s = s ", " v[i]
      printf all ? "%s (%s)" : "%s", m, s}'
}

Build
StartServers
trap Cleanup EXIT
trap 'exit 130' INT TERM
floor=$work/candle_floor
g++ -std=c++20 -O2 -Wall -Wextra -Werror -o "$floor" "$root/bench/candle_floor.cpp"
sink_port=${sink##*:}

# Modes taken in turn, so that a passing load on the machine spreads over all of them.
for round in $(seq 1 "$runs"); do
  for mode in "${modes[@]}"; do
    Log "run $round of $runs: $mode"
    RunOnce "$mode" "$mode.$round"
  done
done

echo
echo "candle floor, $(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
echo "$candles candles per run, median of $runs runs (CPU: each run in brackets); timer: per 50 ms wake"
format='| %-12s | %-28s | %-14s | %-12s | %-7s | %-9s | %-7s |\n'
# shellcheck disable=SC2059  # the format is ours
printf "$format" mode "CPU us (schedstat)" "CPU us (ticks)" "system calls" wakes preempted waits \
  ------------ ---------------------------- -------------- ------------ ------- --------- -------
for mode in "${modes[@]}"; do
  # shellcheck disable=SC2059
  printf "$format" "$mode" "$(Median "$mode" 1 all)" "$(Median "$mode" 2)" "$(Median "$mode" 3)" \
    "$(Median "$mode" 4)" "$(Median "$mode" 5)" "$(Median "$mode" 6)"
done
