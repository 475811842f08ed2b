#!/usr/bin/env bash
# Pace of dravo's log shipper with storage on and a backlog of candle
# requests: the rate at which it takes records (at most one every 50 ms, so
# 20 a second is the limit), from two independent clocks:
#   - the collector's arrival times of the records (log-sink's "time"), over
#     every record from the first candle to the last;
#   - the count of "start writelog: " lines in dravo's output, sampled at the
#     start and the end of a window while the backlog lasts.
#
#   bench/shipper_pace.sh        # about a minute
#
# Settings (environment): SRC_DIR, BUILD_DIR, ROWS (rows per request, 100),
# WINDOW_SECONDS (25), KEEP_WORK=1 keeps the temp folder.
set -euo pipefail
# shellcheck source=bench/process_servers.sh
source "$(dirname "$0")/process_servers.sh"

rows=${ROWS:-100}
window_seconds=${WINDOW_SECONDS:-25}
# Ten requests over instruments and bars that no scheduler asks for.
instruments=(BTC-USDT ETH-USDT SOL-USDT XRP-USDT DOGE-USDT)
bars=(5m 3m)
candle_tag=vembrel.log.candle.

StartAll
Log "dravo pid $dravo_pid, work $work"
sleep 3

requests=()
for bar in "${bars[@]}"; do
  for inst in "${instruments[@]}"; do
    requests+=("{\"InstId\":\"$inst\",\"Bar\":\"$bar\",\"Limit\":\"$rows\"}")
  done
done
records=$((${#requests[@]} * rows))
Log "pushing ${#requests[@]} requests of $rows rows ($records records) in one LPUSH"
Rcli LPUSH restQueue "${requests[@]}" >/dev/null

# The backlog is in once the first candle records flow.
for _ in $(seq 1 100); do
  (($(CountLines "start writelog: $candle_tag") >= 20)) && break
  sleep 0.1
done
t0=$EPOCHREALTIME
n0=$(CountLines 'start writelog: ')
sleep "$window_seconds"
t1=$EPOCHREALTIME
n1=$(CountLines 'start writelog: ')
stdout_rate=$(awk -v n=$((n1 - n0)) -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", n / (b - a)}')

# Then wait for every record to reach the collector.
for _ in $(seq 1 $((records / 20 + 60))); do
  (($(grep -c "\"tag\":\"${candle_tag//./\\.}" "$sink_file" || true) >= records)) && break
  sleep 1
done
sleep 1
fetch_errors=$(CountLines 'cr.v5PublicInvoke err:')
stored=$(CountLines 'setToKey:')

# Arrival times in seconds (the day counted from the civil date, so a run
# across midnight is fine), marked 1 for candle records; then the rate over
# all records between the first and the last candle record, and the gaps.
grep -o '"time":"[^"]*","connection":[0-9]*,"method":"[A-Z]*","path":"[^"]*"' "$sink_file" |
  awk -F'"' -v tag="/$candle_tag" '{
    split($4, dt, "T"); split(dt[1], d, "-"); split(dt[2], t, ":")
    y = d[1] - (d[2] <= 2); m = d[2] + (d[2] <= 2 ? 9 : -3)
    days = 365 * y + int(y / 4) - int(y / 100) + int(y / 400) + int((153 * m + 2) / 5) + d[3]
    printf "%.3f %d\n", days * 86400 + t[1] * 3600 + t[2] * 60 + t[3], index($14, tag) == 1
  }' | sort -n >"$work/arrivals"
read -r sink_count sink_span sink_rate gap_min gap_median gap_max < <(
  awk '$2 == 1 && !first {first = NR} $2 == 1 {last = NR} {t[NR] = $1}
    END {
      n = last - first + 1
      for (i = first + 1; i <= last; i++) g[i - first] = t[i] - t[i - 1]
      asort_n = n - 1
      for (i = 1; i <= asort_n; i++) for (j = i; j > 1 && g[j - 1] > g[j]; j--) {
        x = g[j]; g[j] = g[j - 1]; g[j - 1] = x
      }
      span = t[last] - t[first]
      printf "%d %.3f %.2f %.0f %.0f %.0f\n", n, span, (n - 1) / span,
        1000 * g[1], 1000 * g[int((asort_n + 1) / 2)], 1000 * g[asort_n]
    }' "$work/arrivals")

Verdict() { if awk "BEGIN {exit !($1)}"; then echo ok; else echo MISSED; fi; }

echo
echo "dravo shipper pace, $(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, $build"
echo "backlog: ${#requests[@]} requests x $rows rows, storage on; $fetch_errors fetch errors, $stored rows stored"
printf '| %-44s | %-8s | %-7s | %-7s |\n' "measure" "records" "rate/s" "verdict" \
  "--------------------------------------------" "--------" "-------" "-------" \
  "collector arrivals, first to last candle" "$sink_count" "$sink_rate" \
  "$(Verdict "$sink_count >= 400 && $sink_rate >= 19.5")" \
  "\"start writelog: \" lines over $window_seconds s" "$((n1 - n0))" "$stdout_rate" \
  "$(Verdict "$((n1 - n0)) >= 400 && $stdout_rate >= 19.5")"
echo "gaps between arrivals: min $gap_min ms, median $gap_median ms, max $gap_max ms" \
  "(over $sink_span s; the collector's clock has millisecond steps)"
