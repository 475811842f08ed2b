#!/usr/bin/env bash
# Cost of one candle in the whole dravo process, storage on: CPU time and
# system calls per candle from taking the request off the queue to the last
# PUBLISH, while the log shipper sets the pace (20 records a second).
#
#   bench/candle_cost.sh                 # about 45 s
#   PROFILE=1 bench/candle_cost.sh       # also perf record over the window: the top entries
#   STRACE=1 bench/candle_cost.sh        # a second run under strace -c -f: calls by name
#   STACKS=1 bench/candle_cost.sh        # strace -k: each call by the first frame of dravo's own code
#   CALLGRIND=1 bench/candle_cost.sh     # dravo under callgrind: instructions per candle
#   PERF=0 bench/candle_cost.sh          # CPU without the system-call counter attached
#   FLOOR=0 bench/candle_cost.sh         # dravo alone, without the floor beside it
#
# Workload: ten requests (BTC, ETH, SOL, XRP and DOGE against USDT, bars 5m and
# 3m, which no scheduler asks for) of 60 rows (ROWS) in one LPUSH, pushed once
# the start-up ticker snapshot has been shipped, so that the window holds
# candles only. The window runs from the push until every candle has been
# stored and published and every record has reached the collector.
#
# CPU is read from /proc/PID/task/*/schedstat (time on CPU in ns, summed over
# the threads) and /proc/PID/stat (utime + stime, in clock ticks) at both ends
# of the window; system calls from the tracepoint raw_syscalls:sys_enter
# (perf stat -p), which does not slow the process down. The plain run also
# runs the floor (bench/candle_floor.cpp, paced: the same candle's I/O against
# the same servers, without dravo) for the same number of candles once before
# dravo starts and once after its window, measured the same way (the tracer
# attached or not alike), and prints dravo's CPU per candle as a multiple of
# the floor's. Settings: SRC_DIR, BUILD_DIR, ROWS (60), FLOOR (1), KEEP_WORK=1.
set -euo pipefail
# shellcheck source=bench/process_servers.sh
source "$(dirname "$0")/process_servers.sh"
# shellcheck source=bench/floor_run.sh
source "$(dirname "$0")/floor_run.sh"

rows=${ROWS:-60}
instruments=(BTC-USDT ETH-USDT SOL-USDT XRP-USDT DOGE-USDT)
bars=(5m 3m)
candles=$((${#instruments[@]} * ${#bars[@]} * rows))

# Nanoseconds on CPU of every thread of dravo.
CpuNanos() { cat /proc/"$dravo_pid"/task/*/schedstat 2>/dev/null | awk '{s += $1} END {print s}'; }

# Waits until the start-up ticker snapshot's records are shipped (its posts
# answered), so its decoding and posts stay out of the window.
WaitTickerShipped() {
  for _ in $(seq 1 "${1:-200}"); do
    (($(CountLines 'requested, response: http://[^ ]*/vembrel.log.ticker.') >= 4)) && return
    sleep 0.1
  done
  Log "the start-up ticker records did not arrive, see $work"
  exit 1
}

# Waits until every candle is stored and published and its record posted.
WaitCandlesDone() {
  local bound=$1
  for _ in $(seq 1 "$bound"); do
    (($(CountLines 'sortedSet added to redis:') + $(CountLines 'refName exist: ') >= candles)) &&
      (($(CountLines 'requested, response: http://[^ ]*/vembrel.log.candle.') >= candles)) &&
      return
    sleep 0.05
  done
  Log "the candles did not all arrive, see $work"
  exit 1
}

PushWorkload() {
  local requests=()
  for bar in "${bars[@]}"; do
    for inst in "${instruments[@]}"; do
      requests+=("{\"InstId\":\"$inst\",\"Bar\":\"$bar\",\"Limit\":\"$rows\"}")
    done
  done
  Rcli LPUSH restQueue "${requests[@]}" >/dev/null
}

# The whole workload once, dravo started by StartDravo (or the caller).
RunWindow() {
  WaitTickerShipped "${1:-200}"
  sleep 0.5
  cpu0=$(CpuNanos)
  ticks0=$(CpuTicks)
  t0=$EPOCHREALTIME
  PushWorkload
  WaitCandlesDone "${2:-1200}"
  sleep 0.1  # the last PUBLISH's reply
  t1=$EPOCHREALTIME
  ticks1=$(CpuTicks)
  cpu1=$(CpuNanos)
  other_records=$(($(CountLines 'start writelog: ') - candles - 4))
}

# The window with strace attached to dravo, given strace's options.
StraceWindow() {
  WaitTickerShipped
  strace "$@" -p "$dravo_pid" 2>/dev/null &
  tracer=$!
  sleep 1
  RunWindow
  kill -INT "$tracer"
  wait "$tracer" || true
  echo
}

Build
StartServers
trap Cleanup EXIT
trap 'exit 130' INT TERM

mode=plain
if [[ -n ${CALLGRIND:-} ]]; then
  mode=callgrind
  dravo_out=$work/dravo.out
  (
    cd "$work" || exit
    exec env APP_ENV=demoEnv DRAVO_SAVECANDLE=true DRAVO_FluentBitUrl="$sink" \
      gitBranchName=bench gitCommitID=bench valgrind --tool=callgrind --instr-atstart=no \
      --callgrind-out-file="$work/callgrind.out" "$build/bin/dravo" >"$dravo_out" \
      2>"$work/dravo.err"
  ) &
  dravo_pid=$!
  pids+=("$dravo_pid")
  WaitTickerShipped 1200
  sleep 1
  callgrind_control -i on "$dravo_pid" >/dev/null
  RunWindow 10 3000
  callgrind_control -i off "$dravo_pid" >/dev/null
  callgrind_control -d "$dravo_pid" >/dev/null
  sleep 1
  # The dump of the window; the file without a number is written at exit.
  callgrind_annotate "$work/callgrind.out.1" >"$work/callgrind.txt" 2>/dev/null
  instructions=$(awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1; exit}' "$work/callgrind.txt")
  echo
  echo "dravo candle cost under callgrind, $(date -u +%Y-%m-%dT%H:%MZ), $build"
  echo "candles: $candles (and $other_records other records) in the window"
  awk -v i="$instructions" -v c="$candles" \
    'BEGIN {printf "instructions: %d, per candle: %.0f (goal <= 40000: %s)\n", i, i / c,
      i / c <= 40000 ? "ok" : "MISSED"}'
  echo "top functions (self):"
  awk '/file:function/ {on = 1; getline; next} on && NF {print} on && !NF {exit}' \
    "$work/callgrind.txt" | head -"${PROFILE_TOP:-20}" | cut -c1-150
  exit 0
fi

# The paced floor, before dravo starts (and once more after its window).
with_floor=0
if [[ -z ${STRACE:-} && ${FLOOR:-1} != 0 ]]; then
  with_floor=1
  FloorBuild
  Log "the floor, before dravo"
  FloorRun paced floor.1
  PutWatchList  # the floor's run starts with an empty database
fi

StartDravo
Log "dravo pid $dravo_pid, work $work"
if [[ -n ${STACKS:-} ]]; then
  # Where each system call comes from: strace's stack of every call, reduced
  # to the call's name and the innermost frame that is dravo's own code (not
  # Asio's, Beast's, the standard library's or libc's).
  StraceWindow -f -k -qq -e trace="${STACK_CALLS:-epoll_wait,recvfrom,write,epoll_ctl,timerfd_settime,sendto}" \
    -o "$work/stacks.txt"
  echo "dravo system calls per candle by origin (strace -k), $(date -u +%Y-%m-%dT%H:%MZ), $build"
  awk -v c="$candles" '
    / > / && call != "" && !found {
      frame = $0; sub(/^ *> [^(]*\(/, "", frame); sub(/\+0x[0-9a-f]*\) .*/, "", frame)
      if (frame ~ /dravo::/ && frame !~ /^(boost|std|__gnu)/) { origin = frame; found = 1 }
      next
    }
    / > / { next }
    { if (call != "") count[call " <- " (found ? origin : "?")]++
      call = $2; sub(/\(.*/, "", call); found = 0; origin = "" }
    END { if (call != "") count[call " <- " (found ? origin : "?")]++
      for (k in count) printf "%7.2f  %s\n", count[k] / c, substr(k, 1, 160) }' \
    "$work/stacks.txt" | sort -rn | head -"${PROFILE_TOP:-40}"
  exit 0
fi
if [[ -n ${STRACE:-} ]]; then
  mode=strace
  StraceWindow -c -f -o "$work/strace.txt"
  echo "dravo system calls per candle under strace, $(date -u +%Y-%m-%dT%H:%MZ), $build"
  echo "candles: $candles (and $other_records other records); calls by name, per candle:"
  awk -v c="$candles" '$4 ~ /^[0-9]+$/ {
      e = NF == 6 ? $5 : 0
      printf "  %-20s %7d  %6.2f  (%d failed)\n", $NF, $4, $4 / c, e
    }' "$work/strace.txt"
  exit 0
fi

WaitTickerShipped
# The calls by name as well, counted the same way (strace slows dravo down,
# so that more work falls into each wake-up and its counts read low).
named_calls=(epoll_wait recvfrom sendto write poll epoll_ctl timerfd_settime read sendmsg futex)
events=raw_syscalls:sys_enter
for call in "${named_calls[@]}"; do events+=",syscalls:sys_enter_$call"; done
# The kernel's work that is no system call of its own: faults on fresh heap
# pages, and the switches of each wait.
events+=",page-faults,context-switches"
# PERF=0 leaves the tracepoints off: counting every system call costs the
# process some CPU itself (bench/candle_floor.sh measures how much).
if [[ ${PERF:-1} != 0 ]]; then
  perf stat -e "$events" -p "$dravo_pid" -o "$work/perf-stat.txt" &
  counter=$!
fi
if [[ -n ${PROFILE:-} ]]; then
  perf record -F 4999 -g -p "$dravo_pid" -o "$work/perf.data" 2>/dev/null &
  profiler=$!
fi
sleep 0.5
RunWindow
syscalls=0
by_name="not counted (PERF=0)"
if [[ ${PERF:-1} != 0 ]]; then
  kill -INT "$counter"
  wait "$counter" || true
  syscalls=$(awk '/raw_syscalls:sys_enter/ {gsub(",", "", $1); print $1}' "$work/perf-stat.txt")
  by_name=$(awk -v c="$candles" '/syscalls:sys_enter_/ {
      gsub(",", "", $1); name = $2; sub(/.*sys_enter_/, "", name)
      if ($1 > 0) printf "%s %.2f, ", name, $1 / c
    }' "$work/perf-stat.txt")
  others=$(awk -v c="$candles" '$2 == "page-faults" || $2 == "context-switches" {
      gsub(",", "", $1); printf "%s %.2f, ", $2, $1 / c
    }' "$work/perf-stat.txt")
fi
seconds=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}')

if ((with_floor)); then
  dravo_saved=$dravo_pid
  Log "the floor, after dravo's window"
  FloorRun paced floor.2
  dravo_pid=$dravo_saved
fi

Verdict() { if awk "BEGIN {exit !($1)}"; then echo ok; else echo MISSED; fi; }
cpu_us=$(awk -v a="$cpu0" -v b="$cpu1" -v c="$candles" 'BEGIN {printf "%.1f", (b - a) / 1000 / c}')
tick_us=$(awk -v a="$ticks0" -v b="$ticks1" -v c="$candles" -v hz="$clk_tck" \
  'BEGIN {printf "%.0f", (b - a) * 1e6 / hz / c}')
# perf stat counts from its own start, half a second before the push.
calls=$(awk -v n="$syscalls" -v c="$candles" 'BEGIN {printf "%.1f", n / c}')
rate=$(awk -v c="$candles" -v s="$seconds" 'BEGIN {printf "%.2f", c / s}')

echo
echo "dravo candle cost, $(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, $build"
echo "workload: ${#instruments[@]} x ${#bars[@]} requests x $rows rows = $candles candles," \
  "storage on; window $seconds s ($rate candles/s), $other_records other records in it"
printf '| %-28s | %-12s | %-7s |\n' "per candle" "figure" "verdict" \
  "----------------------------" "------------" "-------" \
  "CPU (schedstat)" "$cpu_us us" "" \
  "CPU (utime + stime)" "$tick_us us" "" \
  "system calls" "$calls" "$([[ ${PERF:-1} == 0 ]] || Verdict "$calls <= 13")"
if ((with_floor)); then
  # The floor's runs: CPU (schedstat) and system calls per candle, before and after.
  floor_cpu=$(awk '{s += $1} END {printf "%.1f", s / NR}' "$work/paced.runs")
  floor_calls=$(awk '{s += $3} END {printf "%.1f", s / NR}' "$work/paced.runs")
  ratio=$(awk -v d="$cpu_us" -v f="$floor_cpu" 'BEGIN {printf "%.2f", d / f}')
  printf '| %-28s | %-12s | %-7s |\n' \
    "floor CPU, paced (schedstat)" "$floor_cpu us" "" \
    "floor system calls" "$floor_calls" "" \
    "CPU, dravo / floor" "${ratio}x" "$(Verdict "$ratio <= 1.3")"
  echo "floor runs (CPU us, ticks us, calls, wakes, preempted, waits): $(tr '\n' ';' <"$work/paced.runs")"
fi
echo "system calls by name, per candle: ${by_name%, }"
[[ -z ${others:-} ]] || echo "other kernel events per candle: ${others%, }"
if [[ -n ${PROFILE:-} ]]; then
  kill -INT "$profiler"
  wait "$profiler" || true
  echo
  echo "perf samples by object (self, over the window):"
  perf report -i "$work/perf.data" --no-children --sort dso --stdio -g none 2>/dev/null |
    grep -E '^ +[0-9]' | head -8
  echo "perf top entries (self, over the window):"
  perf report -i "$work/perf.data" --no-children --sort dso,symbol --stdio -g none 2>/dev/null |
    grep -E '^ +[0-9]' | cut -c1-110 | head -"${PROFILE_TOP:-25}"
fi
