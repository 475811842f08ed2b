# shellcheck shell=bash disable=SC2034  # variables for the scripts that source it
# Shared part of the whole-process benchmarks (sourced, not run): builds the
# three executables, starts redis-server, sim-exchange and log-sink on free
# loopback ports in a temporary folder, starts dravo against them, reads its
# figures from /proc, and stops everything it started on exit.
#
# After StartAll: $work, $redis_port, $dravo_pid, $dravo_out (its standard
# output), $sink_file (the collector's JSON lines), and Rcli (redis-cli on
# the benchmark's Redis).

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# SRC_DIR lets a run build a clean snapshot of the tree instead of the work tree.
src=${SRC_DIR:-$root}
build=${BUILD_DIR:-$src/build-bench}
clk_tck=$(getconf CLK_TCK)
pids=()
work=""

Log() { echo "bench: $*" >&2; }

Cleanup() {
  local pid
  # Newest first, so dravo stops before the servers it talks to.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [[ -n $work && -z ${KEEP_WORK:-} ]]; then
    rm -rf "$work"
  elif [[ -n $work ]]; then
    Log "files kept in $work"
  fi
}

Build() {
  if [[ ! -f $build/build.ninja ]]; then
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  ninja -C "$build" dravo sim-exchange log-sink >/dev/null
}

# A port nothing listens on, below the kernel's range of ports for outgoing
# connections (a listener cannot take a port that a connection holds).
FreePort() {
  local port low
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  ((low > 12000)) || low=32768
  for _ in $(seq 1 200); do
    port=$((10000 + RANDOM % (low - 10000)))
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return; }
  done
  Log "no free port found"
  exit 1
}

# Waits for a server that prints "listening 127.0.0.1:PORT" and echoes the address.
ListeningAddress() {
  local file=$1
  for _ in $(seq 1 200); do
    if grep -q '^listening ' "$file" 2>/dev/null; then
      grep -m1 '^listening ' "$file" | cut -d' ' -f2
      return
    fi
    sleep 0.05
  done
  Log "server did not start, see $file"
  exit 1
}

Rcli() { redis-cli -h 127.0.0.1 -p "$redis_port" "$@"; }

StartServers() {
  work=$(mktemp -d /tmp/dravo-bench-XXXXXX)
  # Another program may take the port between the look and the bind: then
  # the server ends at once, and another port is tried.
  local redis_pid="" attempt
  for attempt in $(seq 1 10); do
    redis_port=$(FreePort)
    redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no \
      --dir "$work" --logfile "$work/redis.log" &
    redis_pid=$!
    for _ in $(seq 1 200); do
      Rcli ping >/dev/null 2>&1 && break 2
      kill -0 "$redis_pid" 2>/dev/null || break
      sleep 0.05
    done
    kill "$redis_pid" 2>/dev/null || true
    wait "$redis_pid" 2>/dev/null || true
    redis_pid=""
    Log "redis-server did not start on port $redis_port (attempt $attempt), see $work/redis.log"
  done
  [[ -n $redis_pid ]] || exit 1
  pids+=("$redis_pid")

  api_key="bench-key"
  secret_key=$(head -c 24 /dev/urandom | base64 | tr -d '/+=')
  passphrase=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
  "$build/bin/sim-exchange" --listen 127.0.0.1:0 --api-key "$api_key" \
    --secret-key "$secret_key" --passphrase "$passphrase" >"$work/sim-exchange.out" 2>&1 &
  pids+=($!)
  exchange=$(ListeningAddress "$work/sim-exchange.out")

  sink_file=$work/sink.jsonl
  "$build/bin/log-sink" --listen 127.0.0.1:0 --out "$sink_file" >"$work/log-sink.out" 2>&1 &
  pids+=($!)
  sink=$(ListeningAddress "$work/log-sink.out")

  mkdir -p "$work/configs"
  (
    umask 077
    cat >"$work/configs/basicConfig.json" <<JSON
{
  "demoEnv": {
    "redis": {"url": "127.0.0.1:$redis_port", "password": "", "index": 0},
    "connect": {"restBaseUrl": "http://$exchange", "loginSubUrl": "", "wsPrivateBaseUrl": "", "wsPublicBaseUrl": ""},
    "credentialReadOnly": {"okAccessKey": "$api_key", "secretKey": "$secret_key", "okAccessPassphrase": "$passphrase"}
  }
}
JSON
  )
  PutWatchList
}

# A watch list of five, as another program would keep it.
PutWatchList() {
  Rcli ZADD "tickersList|sortedSet" 1 BTC-USDT 2 ETH-USDT 3 SOL-USDT 4 BTC-USDC 5 XRP-USDT \
    >/dev/null
}

StartDravo() {
  dravo_out=$work/dravo.out
  (
    cd "$work" || exit
    # Fetches unpaced and no bound on the taken requests (nor on their rows,
    # through the longest stop budget), so that a burst is answered at once
    # and its requests wait on the shipper.
    exec env APP_ENV=demoEnv DRAVO_SAVECANDLE=true DRAVO_FluentBitUrl="$sink" \
      DRAVO_FETCH_RATE="${DRAVO_FETCH_RATE:-0}" DRAVO_QUEUE_BACKLOG="${DRAVO_QUEUE_BACKLOG:-1000000}" \
      DRAVO_STOP_SECONDS="${DRAVO_STOP_SECONDS:-3600}" \
      gitBranchName=bench gitCommitID=bench ${WRAPPER:-} "$build/bin/dravo" >"$dravo_out" 2>"$work/dravo.err"
  ) &
  dravo_pid=$!
  pids+=("$dravo_pid")
  # Up once the shipper's first neighbour, the ticker loop, has printed its label.
  for _ in $(seq 1 200); do
    grep -q '^LoopRestTicker$' "$dravo_out" 2>/dev/null && return
    sleep 0.05
  done
  Log "dravo did not start, see $work"
  exit 1
}

StartAll() {
  trap Cleanup EXIT
  trap 'exit 130' INT TERM
  Build
  StartServers
  StartDravo
}

# Figures of dravo from /proc.
StatusField() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$dravo_pid/status"; }
RssKb() { StatusField VmRSS; }
TaskCount() { ls "/proc/$dravo_pid/task" | wc -l; }
# utime + stime in clock ticks (fields 14 and 15, counted after the command name).
CpuTicks() { sed 's/.*) //' "/proc/$dravo_pid/stat" | awk '{print $12 + $13}'; }

# Lines of dravo's output that start with the given text.
CountLines() { grep -c "^$1" "$dravo_out" || true; }

# Pushes COUNT copies of JSON onto "restQueue" in one atomic step.
PushRequests() {
  local count=$1 json=$2
  Rcli EVAL "for i = 1, tonumber(ARGV[1]) do redis.call('LPUSH', 'restQueue', ARGV[2]) end" \
    0 "$count" "$json" >/dev/null
}
