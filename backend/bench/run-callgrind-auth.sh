#!/usr/bin/env bash
# Instructions per request of GET /health and GET /api/v1/auth/me, counted by valgrind's
# callgrind on one server (server-lib.sh: fresh SQLite database, admin in one
# organisation): a count that does not depend on the machine's load, unlike wrk's.
# Both paths are warmed up first; then, for each, the counters are zeroed, N requests
# are made with the instrumentation on, and the counters are dumped.
#
# Usage: backend/bench/run-callgrind-auth.sh [BUILD_DIR]
# Knobs: N (2000 requests per path), BENCH_BIN (a server program to run instead of building one)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
n=${N:-2000}
out=$(mktemp -d)
SERVER_WRAP="valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file=$out/cg.%p"
. "$here/server-lib.sh"
trap 'cleanup; rm -rf "$out"' EXIT

paths=(/health /api/v1/auth/me)
for p in "${paths[@]}"; do python3 "$here/callgrind_requests.py" "$port" "$token" "$p" 200; done
i=0
for p in "${paths[@]}"; do
  i=$((i + 1))
  callgrind_control -z "$pid" >/dev/null
  callgrind_control -i on "$pid" >/dev/null
  python3 "$here/callgrind_requests.py" "$port" "$token" "$p" "$n"
  callgrind_control -i off "$pid" >/dev/null
  callgrind_control -d "path$i" "$pid" >/dev/null
done
sleep 1
echo "| path | instructions per request | ratio to /health |"
echo "|---|---|---|"
health=
i=0
for p in "${paths[@]}"; do
  i=$((i + 1))
  f=$(grep -l "^desc: Trigger: dump path$i\$" "$out"/cg.* | head -1)
  per=$(awk -v n="$n" '/^totals:/ {printf "%.0f", $2 / n}' "$f")
  [ -z "$health" ] && health=$per
  echo "| GET $p | $per | $(awk "BEGIN{printf \"%.2f\", $per/$health}") |"
done
