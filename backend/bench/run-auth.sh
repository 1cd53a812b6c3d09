#!/usr/bin/env bash
# Session gate load benchmark: wrk against the gated GET /api/v1/auth/me (token check,
# token-version lookup, organisation resolution, then the "me" reply with roles, modules
# and organisations), the gated PUT /api/v1/auth/me/account with the user's own account
# (the gate and one user lookup, nothing written) and, as the reference of the same run,
# GET /health, on one tamrel server with a fresh SQLite database, in alternating rounds.
#
# Usage: backend/bench/run-auth.sh [BUILD_DIR]
# Knobs: DURATION (5s), CONNS (64), THREADS (2, wrk threads), ROUNDS (2)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
duration=${DURATION:-5s}
conns=${CONNS:-64}
threads=${THREADS:-2}
rounds=${ROUNDS:-2}

cmake --build "$build" --target tamrel >/dev/null
bin=$build/backend/cmd/server/tamrel
work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'server:\n  port: "%s"\nlog:\n  level: "warn"\n' "$port" >"$work/config.yaml"
(cd "$work" && TAMREL_NO_LAUNCHER=1 exec "$bin" serve >/dev/null 2>"$work/err.log") &
pid=$!
for _ in $(seq 200); do
  kill -0 "$pid" 2>/dev/null || { echo "server did not start:" >&2; cat "$work/err.log" >&2; exit 1; }
  curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
  sleep 0.05
done

# Log in with the printed initial password and make the forced change, so that the
# measured requests take the ordinary path of a signed-in user.
password=$(sed -n 's/.*account: admin password: \([^ ]*\).*/\1/p' "$work/err.log")
api=http://127.0.0.1:$port/api/v1
json() { python3 -c "import json,sys; print(json.load(sys.stdin)['data']['$1'])"; }
token=$(curl -fs -X POST "$api/auth/login" -d "{\"account\":\"admin\",\"password\":\"$password\"}" | json token)
token=$(curl -fs -X PUT "$api/auth/me/password" -H "Authorization: Bearer $token" \
  -d "{\"old_password\":\"$password\",\"new_password\":\"bench-password-1\"}" | json token)
curl -fs "$api/auth/me" -H "Authorization: Bearer $token" | grep -q '"code":0'

cat >"$work/account.lua" <<LUA
wrk.method = "PUT"
wrk.body = '{"account":"admin"}'
wrk.headers["Content-Type"] = "application/json"
LUA

# run PATH [wrk options...] -> "requests_per_sec"
run() {
  local path=$1 out
  shift
  out=$(wrk -t"$threads" -c"$conns" -d"$duration" "$@" "http://127.0.0.1:$port$path")
  if grep -q 'Non-2xx' <<<"$out"; then echo "non-2xx replies on $path" >&2; echo "$out" >&2; exit 1; fi
  awk '/^Requests\/sec:/ {print $2}' <<<"$out"
}

health= me= account=
for _ in $(seq "$rounds"); do
  health="$health $(run /health)"
  me="$me $(run /api/v1/auth/me -H "Authorization: Bearer $token")"
  account="$account $(run /api/v1/auth/me/account -s "$work/account.lua" -H "Authorization: Bearer $token")"
done

avg() { awk '{s=0; for(i=1;i<=NF;i++) s+=$i; printf "%.0f", s/NF}' <<<"$1"; }
h=$(avg "$health"); m=$(avg "$me"); a=$(avg "$account")
echo "cores: $(nproc), load average: $(cut -d' ' -f1-3 /proc/loadavg), wrk -t$threads -c$conns -d$duration, rounds: $rounds"
echo
echo "| path | req/s | ratio to /health |"
echo "|---|---|---|"
echo "| GET /health | $h | 1.00 |"
echo "| GET /api/v1/auth/me (gated) | $m | $(awk "BEGIN{printf \"%.2f\", $m/$h}") |"
echo "| PUT /api/v1/auth/me/account, own account (gated) | $a | $(awk "BEGIN{printf \"%.2f\", $a/$h}") |"
