# One run of bench/candle_floor.cpp against the servers of process_servers.sh,
# measured as candle_cost.sh measures dravo; sourced by candle_floor.sh and
# candle_cost.sh (which runs the paced floor beside dravo, so that both are
# measured in one run on the same servers). Needs $work, $redis_port, $sink,
# $candles and $clk_tck; FloorBuild sets $floor.
# shellcheck shell=bash disable=SC2154  # the variables are the sourcing scripts'

FloorBuild() {
  floor=$work/candle_floor
  g++ -std=c++20 -O2 -Wall -Wextra -Werror -o "$floor" "$root/bench/candle_floor.cpp"
  sink_port=${sink##*:}
}

# The readers of process_servers.sh look at $dravo_pid: here it is the floor program.
FloorFigures() {
  local cpu
  cpu=$(cat /proc/"$dravo_pid"/task/*/schedstat | awk '{s += $1} END {print s}')
  echo "$cpu $(CpuTicks) $(StatusField voluntary_ctxt_switches)" \
    "$(StatusField nonvoluntary_ctxt_switches)"
}

# Waits until FILE has a line starting with TEXT, for at most BOUND tenths of a second.
FloorWaitForLine() {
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
FloorRun() {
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
  FloorWaitForLine "$err" ready 100
  local counter="" calls=""
  if [[ ${PERF:-1} != 0 ]]; then
    perf stat -e raw_syscalls:sys_enter -p "$dravo_pid" -o "$work/perf.$tag.txt" &
    counter=$!
    pids+=("$counter")
    sleep 0.5 # perf attaches
  fi
  local before after
  before=$(FloorFigures)
  echo go >&"$go"
  FloorWaitForLine "$err" "done" $((candles + 100))
  after=$(FloorFigures)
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

