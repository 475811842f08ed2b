#!/usr/bin/env bash
# Footprint of the whole dravo process (its eleven Cores, storage on, a watch
# list of five): resident memory, CPU and threads, first idle, then with a
# burst of one-row candle requests waiting on the log shipper.
#
#   bench/footprint.sh            # about 2 minutes
#
# Settings (environment): SRC_DIR, BUILD_DIR (default $SRC_DIR/build-bench), REQUESTS (5000),
# EXTRA_REQUESTS (2000, a second burst on top),
# IDLE_SECONDS (60), LOADED_SECONDS (30), DRAIN=1 also waits for the backlog to drain
# (about 5 more minutes), KEEP_WORK=1 keeps the temp folder, WRAPPER runs dravo under a tool
# (e.g. "heaptrack -o FILE").
set -euo pipefail
# shellcheck source=bench/process_servers.sh
source "$(dirname "$0")/process_servers.sh"

requests=${REQUESTS:-5000}
idle_seconds=${IDLE_SECONDS:-60}
loaded_seconds=${LOADED_SECONDS:-30}
extra_requests=${EXTRA_REQUESTS:-2000}
# A bar that no scheduler asks for, so the burst's records and fetches can be
# told apart from the schedulers' own traffic.
bar=5m
request_json="{\"InstId\":\"BTC-USDT\",\"Bar\":\"$bar\",\"Limit\":\"1\"}"

# Requests whose answer is in but whose record the shipper has not yet taken.
Waiting() {
  local fetched shipped
  fetched=$(CountLines 'cr.v5PublicInvoke result count: 1$')
  shipped=$(CountLines "start writelog: vembrel.log.candle.$bar ")
  echo $((fetched - shipped))
}

# Samples the thread count once a second for SECONDS and echoes the largest,
# so that a thread living only a moment (a resolver, say) is still seen.
MaxThreadsOver() {
  local seconds=$1 max=0 n
  for _ in $(seq 1 "$seconds"); do
    n=$(TaskCount)
    ((n > max)) && max=$n
    sleep 1
  done
  echo "$max"
}

# Waits (at most a minute) until COUNT burst requests have their answer or error.
WaitAnswered() {
  for _ in $(seq 1 600); do
    (($(CountLines 'cr.v5PublicInvoke result count: 1$') +
      $(CountLines 'cr.v5PublicInvoke err:') >= $1)) && return
    sleep 0.1
  done
}

CpuPercent() {  # ticks seconds
  awk -v t="$1" -v s="$2" -v hz="$clk_tck" 'BEGIN {printf "%.2f", 100 * t / hz / s}'
}

Verdict() { if awk "BEGIN {exit !($1)}"; then echo ok; else echo MISSED; fi; }

StartAll
started=$EPOCHREALTIME
Log "dravo pid $dravo_pid, work $work"

# Idle: ten seconds after start, then a minute of whatever dravo does alone.
sleep "$(awk -v s="$started" -v n="$EPOCHREALTIME" 'BEGIN {d = 10 - (n - s); print (d > 0 ? d : 0)}')"
idle_rss=$(RssKb)
idle_anon=$(StatusField RssAnon)
idle_file=$(StatusField RssFile)
idle_threads=$(StatusField Threads)
idle_tasks=$(TaskCount)
Log "idle: measuring CPU over $idle_seconds s"
ticks0=$(CpuTicks)
idle_max_threads=$(MaxThreadsOver "$idle_seconds")
ticks1=$(CpuTicks)
idle_cpu=$(CpuPercent $((ticks1 - ticks0)) "$idle_seconds")
idle_records=$(CountLines 'start writelog: ')
before_rss=$(RssKb)
# After the minute's own ticker snapshot too: the idle figure must hold, not
# only be reached once after start.
before_anon=$(StatusField RssAnon)
cp "/proc/$dravo_pid/smaps_rollup" "$work/smaps_rollup.idle"

# Loaded: the burst, then wait until every answer is in.
answer_bytes=$(curl -s "http://$exchange/api/v5/market/candles?instId=BTC-USDT&bar=$bar&limit=1" |
  wc -c)
Log "loaded: pushing $requests requests $request_json"
pushed_at=$EPOCHREALTIME
PushRequests "$requests" "$request_json"
WaitAnswered "$requests"
fetch_seconds=$(awk -v s="$pushed_at" -v n="$EPOCHREALTIME" 'BEGIN {printf "%.1f", n - s}')
loaded_rss=$(RssKb)
loaded_waiting=$(Waiting)
loaded_threads=$(StatusField Threads)
loaded_tasks=$(TaskCount)
cp "/proc/$dravo_pid/smaps_rollup" "$work/smaps_rollup.loaded"

# A second burst at once on top: its cost per request is free of the heap's
# slack (memory freed after start-up, which the first burst partly reuses).
Log "loaded: $loaded_waiting waiting after $fetch_seconds s; a second burst of $extra_requests"
PushRequests "$extra_requests" "$request_json"
WaitAnswered $((requests + extra_requests))
fetch_errors=$(CountLines 'cr.v5PublicInvoke err:')
second_rss=$(RssKb)
second_waiting=$(Waiting)
second_threads=$(StatusField Threads)
marginal=$(awk -v a="$second_rss" -v b="$loaded_rss" -v w=$((second_waiting - loaded_waiting)) \
  'BEGIN {printf "%.0f", (w > 0 ? (a - b) * 1024 / w : 0)}')

Log "loaded: $second_waiting waiting; measuring CPU over $loaded_seconds s"
ticks0=$(CpuTicks)
loaded_max_threads=$(MaxThreadsOver "$loaded_seconds")
ticks1=$(CpuTicks)
loaded_cpu=$(CpuPercent $((ticks1 - ticks0)) "$loaded_seconds")
end_rss=$(RssKb)
end_waiting=$(Waiting)
peak_rss=$(StatusField VmHWM)
scheduler_requests=$(CountLines 'allCoins lpush js:')

# Optionally wait for the backlog to drain (it goes at 20 a second), to see
# whether the memory comes back.
drained_rss=-
if [[ -n ${DRAIN:-} ]]; then
  Log "draining $end_waiting waiting requests"
  for _ in $(seq 1 $((end_waiting / 20 + 60))); do
    (($(Waiting) <= 0)) && break
    sleep 1
  done
  sleep 2
  drained_rss="$(RssKb) kB"
fi

per_request=$(awk -v a="$loaded_rss" -v b="$before_rss" -v w="$loaded_waiting" \
  'BEGIN {printf "%.0f", (w > 0 ? (a - b) * 1024 / w : 0)}')
beyond_answer=$((per_request - answer_bytes))
beyond_marginal=$((marginal - answer_bytes))
# The goal is judged on the larger of the two figures.
worst_beyond=$((beyond_answer > beyond_marginal ? beyond_answer : beyond_marginal))
max_threads=$(printf '%s\n' "$idle_threads" "$idle_tasks" "$idle_max_threads" "$loaded_threads" \
  "$loaded_tasks" "$second_threads" "$loaded_max_threads" | sort -n | tail -1)

Row() { printf '| %-30s | %10s | %-16s | %-8s |\n' "$@"; }
Goal() { printf '| %-34s | %-16s | %-7s |\n' "$@"; }

echo
echo "dravo footprint, $(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, $build"
Row "state" "VmRSS kB" "threads" "CPU %"
Row "------------------------------" "----------" "----------------" "--------"
Row "idle, 10 s after start" "$idle_rss" "$idle_threads (task $idle_tasks)" ""
Row "idle, the next $idle_seconds s" "$before_rss" "max $idle_max_threads" "$idle_cpu"
Row "loaded, $loaded_waiting waiting" "$loaded_rss" "$loaded_threads (task $loaded_tasks)" ""
Row "loaded, $second_waiting waiting" "$second_rss" "$second_threads" ""
Row "loaded, the next $loaded_seconds s" "$end_rss" "max $loaded_max_threads" "$loaded_cpu"
cat <<NOTES

idle RSS 10 s after start: anonymous $idle_anon kB, file-backed $idle_file kB;
  anonymous after the idle minute $before_anon kB
records shipped while idle: $idle_records; requests queued by the schedulers over the run: $scheduler_requests
burst of $requests: all answered $fetch_seconds s after the push; $fetch_errors fetch errors in both bursts;
  waiting $loaded_waiting at the loaded sample, $end_waiting at the end; peak RSS (VmHWM) $peak_rss kB;
  RSS once drained: $drained_rss
per waiting request: $per_request B, of which the answer body is $answer_bytes B: $beyond_answer B beyond it
second burst of $extra_requests on top: $second_rss kB with $second_waiting waiting: $marginal B per added request,
  $beyond_marginal B beyond the answer body

NOTES
Goal "goal" "figure" "verdict"
Goal "----------------------------------" "----------------" "-------"
Goal "idle resident < 12 MB (12288 kB)" "$idle_rss kB" "$(Verdict "$idle_rss < 12288")"
Goal "idle CPU < 1 %" "$idle_cpu %" "$(Verdict "$idle_cpu < 1")"
Goal "threads <= 4 in every state" "max $max_threads" "$(Verdict "$max_threads <= 4")"
Goal "< 2 KB per waiting request" "$worst_beyond B" "$(Verdict "$worst_beyond < 2048")"
# The later, tighter goals: anonymous memory at idle (the shared libraries'
# pages are not dravo's to shrink), idle CPU, and the whole cost of a request
# added in the second burst, its answer body included.
worst_anon=$((idle_anon > before_anon ? idle_anon : before_anon))
Goal "idle RssAnon <= 4 MB (4096 kB)" "$worst_anon kB" "$(Verdict "$worst_anon <= 4096")"
Goal "idle CPU < 0.1 %" "$idle_cpu %" "$(Verdict "$idle_cpu < 0.1")"
Goal "<= 1 KB per added request" "$marginal B" "$(Verdict "$marginal <= 1024")"
