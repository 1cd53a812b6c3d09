# Sourced by the load scripts: starts one tamrel server with a fresh SQLite database in a
# temporary folder, signs in as admin (with the forced password change done) and puts
# admin in one organisation, as a user of the client would be.
#
# Needs: $build (the build folder), or BIN: a server program to run instead of building
# one (another build's, to compare). Sets: work, port, pid, api, token, db, org_id.
# Installs an EXIT trap that stops the server and removes the folder.

if [ -n "${BIN:-}" ]; then
  bin=$(realpath "$BIN")
else
  cmake --build "$build" --target tamrel >/dev/null
  bin=$build/backend/cmd/server/tamrel
fi
work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf 'server:\n  port: "%s"\nlog:\n  level: "warn"\n' "$port" >"$work/config.yaml"
(cd "$work" && TAMREL_NO_LAUNCHER=1 exec ${SERVER_WRAP:-} "$bin" serve >/dev/null 2>"$work/err.log") &
pid=$!
for _ in $(seq 200); do
  kill -0 "$pid" 2>/dev/null || { echo "server did not start:" >&2; cat "$work/err.log" >&2; exit 1; }
  curl -fs "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
  sleep 0.05
done
db=$work/data/tamrel.db

# Log in with the printed initial password and make the forced change, so that the
# measured requests take the ordinary path of a signed-in user.
password=$(sed -n 's/.*account: admin password: \([^ ]*\).*/\1/p' "$work/err.log")
api=http://127.0.0.1:$port/api/v1
json() { python3 -c "import json,sys; print(json.load(sys.stdin)['data']['$1'])"; }
token=$(curl -fs -X POST "$api/auth/login" -d "{\"account\":\"admin\",\"password\":\"$password\"}" | json token)
token=$(curl -fs -X PUT "$api/auth/me/password" -H "Authorization: Bearer $token" \
  -d "{\"old_password\":\"$password\",\"new_password\":\"bench-password-1\"}" | json token)
org_id=$(curl -fs -X POST "$api/organizations" -H "Authorization: Bearer $token" -d '{"name":"基准组织"}' | json id)
admin_id=$(curl -fs "$api/auth/me" -H "Authorization: Bearer $token" | python3 -c "import json,sys; d=json.load(sys.stdin)['data']; print(d.get('id') or d['user']['id'])")
curl -fs -X PUT "$api/organizations/$org_id/users" -H "Authorization: Bearer $token" \
  -d "{\"user_ids\":[$admin_id]}" | grep -q '"code":0'
curl -fs "$api/auth/me" -H "Authorization: Bearer $token" | grep -q '"code":0'

# The server's resident memory in kilobytes.
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
