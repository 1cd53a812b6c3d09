#!/usr/bin/env bash
# Gated-request load benchmark: wrk against gated routes of one tamrel server with a
# fresh SQLite database, and, as the reference of the same run, GET /health, in
# alternating rounds:
#   - GET /api/v1/auth/me (token check, token-version lookup, organisation resolution,
#     then the "me" reply with roles, modules and organisations);
#   - PUT /api/v1/auth/me/account with the user's own account (the gate and one user
#     lookup, nothing written);
#   - GET /api/v1/organizations?page=1&page_size=20 (admin in one organisation);
#   - GET /api/v1/users?page=1&page_size=20 with USERS (2000) more users in the database.
# Every round is run twice: as it is, and with IDLE (200) idle keep-alive connections held
# open by idle_conns.py meanwhile. Requests per second, their ratio to /health and the 99th
# percentile latencies are printed as a Markdown table, then the server's CPU time per
# request (user + system, from /proc) and its ratio to that of /health.
#
# Usage: backend/bench/run-auth.sh [BUILD_DIR]
# Knobs: DURATION (5s), CONNS (64), THREADS (2, wrk threads), ROUNDS (2), USERS (2000),
#        IDLE (200), ONLY (the paths to run, of: health me account orgs users; all),
#        MODES ("plain idle"), BENCH_BIN (a server program to run instead of building one)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
duration=${DURATION:-5s}
conns=${CONNS:-64}
threads=${THREADS:-2}
rounds=${ROUNDS:-2}
users=${USERS:-2000}
idle=${IDLE:-200}

. "$here/server-lib.sh"

# The other users, written straight into the database (creating them through the API
# would spend minutes on password hashes); each one is a member of the organisation.
sqlite3 "$db" <<SQL
.timeout 5000
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $users)
INSERT INTO users (code, account, password_hash, name, status, token_version, must_change_password,
                   signature, created_at, updated_at)
SELECT printf('USR-B-%05d', i), printf('bench%05d', i), 'x', printf('用户%05d', i), 'enabled', 0, 0, '',
       strftime('%Y-%m-%d %H:%M:%f+00:00', 'now', printf('-%d seconds', i)),
       strftime('%Y-%m-%d %H:%M:%f+00:00', 'now', printf('-%d seconds', i))
FROM n;
INSERT INTO organization_users (org_id, user_id) SELECT $org_id, id FROM users WHERE account LIKE 'bench%';
SQL
curl -fs "$api/users?page=1&page_size=20" -H "Authorization: Bearer $token" | grep -q "\"total\":$((users + 1))"

cat >"$work/account.lua" <<LUA
wrk.method = "PUT"
wrk.body = '{"account":"admin"}'
wrk.headers["Content-Type"] = "application/json"
LUA

# The server's CPU time so far (user + system), in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
tick_us=$((1000000 / $(getconf CLK_TCK)))

# run PATH [wrk options...] -> "requests_per_sec p99_ms cpu_us_per_request"
run() {
  local path=$1 out before after
  shift
  before=$(cpu_ticks)
  out=$(wrk -t"$threads" -c"$conns" -d"$duration" --latency "$@" "http://127.0.0.1:$port$path")
  after=$(cpu_ticks)
  if grep -q 'Non-2xx' <<<"$out"; then echo "non-2xx replies on $path" >&2; echo "$out" >&2; exit 1; fi
  awk -v ticks=$((after - before)) -v tick_us="$tick_us" \
      '/^Requests\/sec:/ {r=$2}
       / requests in / {n=$1}
       /^ +99%/ {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)}
                 else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; p=v}
       END {printf "%s %.2f %.2f", r, p, ticks * tick_us / n}' <<<"$out"
}

auth=(-H "Authorization: Bearer $token")
names=(health me account orgs users)
only=" ${ONLY:-${names[*]}} "
modes=(${MODES:-plain idle})
declare -A rps p99 cpu
record() { # NAME MODE "req/s p99 cpu"
  local v=($3)
  rps[$1.$2]="${rps[$1.$2]:-} ${v[0]}"
  p99[$1.$2]="${p99[$1.$2]:-} ${v[1]}"
  cpu[$1.$2]="${cpu[$1.$2]:-} ${v[2]}"
}
want() { [[ $only == *" $1 "* ]]; }
for mode in "${modes[@]}"; do
  idle_pid=
  if [ "$mode" = idle ]; then
    python3 "$here/idle_conns.py" "$port" "$idle" 2>>"$work/idle.log" &
    idle_pid=$!
    sleep 1
  fi
  for _ in $(seq "$rounds"); do
    record health $mode "$(run /health)"
    if want me; then record me $mode "$(run /api/v1/auth/me "${auth[@]}")"; fi
    if want account; then record account $mode "$(run /api/v1/auth/me/account -s "$work/account.lua" "${auth[@]}")"; fi
    if want orgs; then record orgs $mode "$(run "/api/v1/organizations?page=1&page_size=20" "${auth[@]}")"; fi
    if want users; then record users $mode "$(run "/api/v1/users?page=1&page_size=20" "${auth[@]}")"; fi
  done
  if [ -n "$idle_pid" ]; then kill -TERM "$idle_pid"; wait "$idle_pid" || true; fi
done

avg() { awk '{s=0; for(i=1;i<=NF;i++) s+=$i; printf "%.0f", s/NF}' <<<"$1"; }
avgf() { awk '{s=0; for(i=1;i<=NF;i++) s+=$i; printf "%.1f", s/NF}' <<<"$1"; }
declare -A label=(
  [health]="GET /health"
  [me]="GET /api/v1/auth/me"
  [account]="PUT /api/v1/auth/me/account, own account"
  [orgs]="GET /api/v1/organizations?page=1&page_size=20"
  [users]="GET /api/v1/users?page=1&page_size=20, $((users + 1)) users"
)
echo "cores: $(nproc), load average: $(cut -d' ' -f1-3 /proc/loadavg), wrk -t$threads -c$conns -d$duration, rounds: $rounds"
echo
head="| path "; rule="|---"
for mode in "${modes[@]}"; do
  sfx=""; [ "$mode" = idle ] && sfx=", $idle idle"
  head+="| req/s$sfx | ratio to /health$sfx | p99 ms$sfx | p99 ratio$sfx "; rule+="|---|---|---|---"
done
echo "$head|"; echo "$rule|"
for n in "${names[@]}"; do
  want "$n" || [ "$n" = health ] || continue
  row="| ${label[$n]} "
  for mode in "${modes[@]}"; do
    r=$(avg "${rps[$n.$mode]}"); h=$(avg "${rps[health.$mode]}")
    p=$(avgf "${p99[$n.$mode]}"); hp=$(avgf "${p99[health.$mode]}")
    row+="| $r | $(awk "BEGIN{printf \"%.2f\", $r/$h}") | $p | $(awk "BEGIN{printf \"%.1f\", $p/$hp}") "
  done
  echo "$row|"
done
echo
head="| path "; rule="|---"
for mode in "${modes[@]}"; do
  sfx=""; [ "$mode" = idle ] && sfx=", $idle idle"
  head+="| server CPU µs per request$sfx | CPU ratio to /health$sfx "; rule+="|---|---"
done
echo "$head|"; echo "$rule|"
for n in "${names[@]}"; do
  want "$n" || [ "$n" = health ] || continue
  row="| ${label[$n]} "
  for mode in "${modes[@]}"; do
    c=$(avgf "${cpu[$n.$mode]}"); hc=$(avgf "${cpu[health.$mode]}")
    row+="| $c | $(awk "BEGIN{printf \"%.2f\", $c/$hc}") "
  done
  echo "$row|"
done
grep -s 'still served' "$work/idle.log" | sort | uniq -c | sed 's/^/idle check: /' || true
