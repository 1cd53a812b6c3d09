#!/usr/bin/env bash
# HTTP frame load benchmark: wrk against GET /health and the /api/v1/nope 404 envelope,
# with 200 idle keep-alive connections held open meanwhile, on three servers measured in
# the same run: the system's router on our transport ("tamrel"), one bare route on our
# transport ("bare"), and a minimal Boost.Beast server ("beast", the reference).
#
# Usage: backend/bench/run-http.sh [BUILD_DIR]
# Knobs: DURATION (5s), CONNS (64), THREADS (2, wrk threads), IO (2, server I/O threads),
#        IDLE (200), ROUNDS (2)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build}
duration=${DURATION:-5s}
conns=${CONNS:-64}
threads=${THREADS:-2}
io=${IO:-2}
idle=${IDLE:-200}
rounds=${ROUNDS:-2}

cmake --build "$build" --target bench_http_server >/dev/null
bin=$build/backend/bench/bench_http_server
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {
  for _ in $(seq 100); do
    if python3 -c "import socket,sys; socket.create_connection(('127.0.0.1',$1),0.2)" 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "server on port $1 did not come up" >&2
  return 1
}

# run MODE PATH -> "requests_per_sec p99_ms"
run() {
  local mode=$1 path=$2 port pid idle_pid out
  port=$(free_port)
  (cd "$work" && exec "$bin" "$mode" "$port" "$io" >/dev/null 2>"$work/$mode.err") &
  pid=$!
  wait_port "$port"
  python3 "$here/idle_conns.py" "$port" "$idle" 2>>"$work/idle.log" &
  idle_pid=$!
  sleep 1
  out=$(wrk -t"$threads" -c"$conns" -d"$duration" --latency "http://127.0.0.1:$port$path")
  kill -TERM "$idle_pid"; wait "$idle_pid" || true
  kill -TERM "$pid"; wait "$pid" || true
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v=v*1000}; print v}' <<<"$out")
  echo "$rps $p99"
}

declare -A rps p99
for r in $(seq "$rounds"); do
  for path in /health /api/v1/nope; do
    for mode in beast bare tamrel; do
      read -r a b < <(run "$mode" "$path")
      rps[$mode$path]="${rps[$mode$path]:-} $a"
      p99[$mode$path]="${p99[$mode$path]:-} $b"
    done
  done
done

avg() { awk '{s=0; for(i=1;i<=NF;i++) s+=$i; printf "%.0f", s/NF}' <<<"$1"; }
avgf() { awk '{s=0; for(i=1;i<=NF;i++) s+=$i; printf "%.2f", s/NF}' <<<"$1"; }

echo "cores: $(nproc), wrk -t$threads -c$conns -d$duration, server I/O threads: $io, idle connections: $idle, rounds: $rounds"
echo
echo "| path | beast req/s | bare req/s | tamrel req/s | tamrel/beast | tamrel/bare | p99 ms beast / bare / tamrel |"
echo "|---|---|---|---|---|---|---|"
for path in /health /api/v1/nope; do
  b=$(avg "${rps[beast$path]}"); n=$(avg "${rps[bare$path]}"); t=$(avg "${rps[tamrel$path]}")
  echo "| $path | $b | $n | $t | $(awk "BEGIN{printf \"%.2f\", $t/$b}") | $(awk "BEGIN{printf \"%.2f\", $t/$n}") | $(avgf "${p99[beast$path]}") / $(avgf "${p99[bare$path]}") / $(avgf "${p99[tamrel$path]}") |"
done
echo
grep 'still served' "$work/idle.log" | sort | uniq -c | sed 's/^/idle check: /'
