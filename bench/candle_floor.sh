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

# shellcheck source=bench/floor_run.sh
source "$(dirname "$0")/floor_run.sh"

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
FloorBuild

# Modes taken in turn, so that a passing load on the machine spreads over all of them.
for round in $(seq 1 "$runs"); do
  for mode in "${modes[@]}"; do
    Log "run $round of $runs: $mode"
    FloorRun "$mode" "$mode.$round"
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
