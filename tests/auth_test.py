"""Seed data, log-in, the session gate and the account routes of the running server,
checked with peers no one here wrote: python3-jwt for tokens, python3-bcrypt for
password hashes, sqlite3 for the stored rows."""
import base64
import collections
import datetime
import hashlib
import hmac
import http.client
import json
import os
import sqlite3
import threading
import time
import unittest

import bcrypt
import jwt

from harness import PASSWORD_LINE, Client, Server, admin_token, initial_password  # noqa: F401 - the suites import them from here

YEAR = datetime.date.today().year


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def hand_token(header, claims, sign):
    """A token of any header, signed by sign(signing input) (None: no signature)."""
    head = b64(json.dumps(header).encode()) + "." + b64(json.dumps(claims).encode())
    sig = sign(head.encode()) if sign else b""
    return head + "." + b64(sig)


def db(srv):
    return sqlite3.connect(os.path.join(srv.dir, "data", "tamrel.db"), timeout=10)


def add_user(srv, account, password, status="enabled", must_change=0, orgs=()):
    """A user with a hash made by python3-bcrypt, member of `orgs` (created as needed)."""
    h = bcrypt.hashpw(password.encode(), bcrypt.gensalt(10)).decode()
    with db(srv) as con:
        cur = con.execute(
            "INSERT INTO users (code, account, password_hash, name, status, must_change_password)"
            " VALUES (?, ?, ?, ?, ?, ?)", ("USR-%d-%s" % (YEAR, account), account, h, account, status, must_change))
        uid = cur.lastrowid
        join_orgs(con, uid, orgs)
    return uid


def join_orgs(con, uid, orgs):
    """Makes user `uid` a member of `orgs` (named 公司<id>, created as needed) on the
    connection `con`."""
    for org in orgs:
        con.execute("INSERT OR IGNORE INTO organizations (id, code, name) VALUES (?, ?, ?)",
                    (org, "ORG-%d-%02d" % (YEAR, org), "公司%d" % org))
        con.execute("INSERT INTO organization_users (org_id, user_id) VALUES (?, ?)", (org, uid))


def add_role(srv, uid, code, modules):
    """A role holding `modules`, given to user `uid`."""
    with db(srv) as con:
        rid = con.execute("INSERT INTO roles (code, name) VALUES (?, ?)", (code, code)).lastrowid
        for module in modules:
            con.execute("INSERT INTO role_module_permissions (role_id, module, enabled) VALUES (?, ?, 1)",
                        (rid, module))
        con.execute("INSERT INTO user_roles (user_id, role_id) VALUES (?, ?)", (uid, rid))


class OrgCalls:
    """The request helpers of a server test class that holds a Client `c`, a default
    `token` and its organisation `ORG` (sent as X-Org-ID unless `org` says otherwise;
    a false `org` sends none)."""
    ORG = None

    def call(self, method, path, body=None, token=None, org="default"):
        org = self.ORG if org == "default" else org
        headers = {"X-Org-ID": str(org)} if org else {}
        return self.c.call(method, path, body, token=token or self.token, headers=headers)

    def ok(self, method, path, body=None, token=None, org="default"):
        st, env = self.call(method, path, body, token, org)
        self.assertEqual((st, env["code"]), (200, 0), env)
        return env["data"]

    def fails(self, method, path, body, code, message=None, token=None, org="default"):
        _, env = self.call(method, path, body, token, org)
        self.assertEqual(env["code"], code, env)
        if message is not None:
            self.assertEqual(env["message"], message, env)
        return env


def baseline_entries(srv):
    return [e for e in srv.logs() if e.get("msg") == "standard subject baseline ensured"]


class SeedTest(unittest.TestCase):
    def test_first_start_seeds_and_second_start_adds_nothing(self):
        srv = Server().start()
        self.addCleanup(srv.cleanup)
        password = initial_password(srv)
        self.assertEqual(len(password), 12)
        e = srv.wait_log(lambda e: e.get("msg") == "standard subject baseline ensured")
        self.assertEqual(e["subjects"], 24)
        self.assertEqual(e["level"], "info")
        # The password is never part of a log entry.
        self.assertNotIn(password, "".join(srv.lines))

        def rows():
            with db(srv) as con:
                return {
                    "users": con.execute("SELECT code, account, name, status, token_version, must_change_password,"
                                         " password_hash FROM users").fetchall(),
                    "roles": con.execute("SELECT id, code, name FROM roles").fetchall(),
                    "grants": con.execute("SELECT role_id, module, enabled FROM role_module_permissions"
                                          " ORDER BY id").fetchall(),
                    "links": con.execute("SELECT user_id, role_id FROM user_roles").fetchall(),
                    "subjects": con.execute("SELECT id, code, name, parent_id, level FROM account_subjects"
                                            " WHERE org_id IS NULL AND creator_user_id IS NULL").fetchall(),
                    "members": con.execute("SELECT COUNT(*) FROM organization_users").fetchone()[0],
                }

        first = rows()
        (code, account, name, status, tv, must, phash), = first["users"]
        self.assertEqual((code, account, name, status, tv, must),
                         ("USR-%d-00" % YEAR, "admin", "系统管理员", "enabled", 0, 1))
        self.assertTrue(bcrypt.checkpw(password.encode(), phash.encode()))
        (role_id, role_code, role_name), = first["roles"]
        self.assertEqual((role_code, role_name), ("ROL-%d-00" % YEAR, "超级管理员"))
        self.assertEqual(len(first["grants"]), 35)
        self.assertEqual(first["grants"][0][1], "dashboard")
        self.assertEqual(first["grants"][-1][1], "master_data_subject_mappings")
        self.assertTrue(all(g[0] == role_id and g[2] == 1 for g in first["grants"]))
        self.assertEqual(len({g[1] for g in first["grants"]}), 35)
        self.assertEqual(first["links"], [(1, role_id)])
        self.assertEqual(first["members"], 0)
        subjects = {s[1]: s for s in first["subjects"]}
        self.assertEqual(len(first["subjects"]), 24)
        self.assertEqual(subjects["1001"][2:], ("原材料", None, 1))
        self.assertEqual(subjects["4301010702"][2:], ("委托境内机构或个人", subjects["43010107"][0], 4))
        self.assertEqual(subjects["43010208"][3], subjects["430102"][0])

        srv.stop()
        srv.lines.clear()
        srv.stderr.clear()
        srv.start()
        srv.wait_log(lambda e: e.get("msg") == "tamrel starting")
        self.assertEqual(rows(), first)
        self.assertEqual(baseline_entries(srv), [])
        self.assertIsNone(PASSWORD_LINE.search("".join(srv.stderr)))


class FirstLoginTest(unittest.TestCase):
    """The administrator's first log-in, the forced change and the tokens around it."""

    @classmethod
    def setUpClass(cls):
        cls.srv = Server().start()
        cls.api = Client(cls.srv)
        cls.password = initial_password(cls.srv)
        with open(os.path.join(cls.srv.dir, "data", "jwt.key")) as f:
            cls.secret = f.read().strip()

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    def test_forced_change_then_old_token_refused(self):
        api = self.api
        st, env = api.login("admin", self.password)
        self.assertEqual(st, 200, env)
        self.assertEqual((env["code"], env["message"]), (0, ""))
        user = env["data"]["user"]
        self.assertEqual(list(user), ["id", "code", "account", "name", "status", "must_change_password",
                                      "signature_signed_at", "created_at", "updated_at"])
        self.assertTrue(user["must_change_password"])
        old = env["data"]["token"]

        # The token is ours: HS256 over the key file's secret, no "tv" at version 0.
        self.assertEqual(jwt.get_unverified_header(old), {"alg": "HS256", "typ": "JWT"})
        claims = jwt.decode(old, self.secret, algorithms=["HS256"])
        self.assertEqual(list(claims), ["sub", "exp", "iat"])
        self.assertEqual(claims["sub"], str(user["id"]))
        self.assertEqual(claims["exp"] - claims["iat"], 12 * 3600)

        # Until the change only "me" and the change itself pass the gate.
        st, env = api.call("GET", "/auth/me", token=old)
        self.assertEqual(st, 200)
        self.assertTrue(env["data"]["user"]["must_change_password"])
        st, env = api.call("PUT", "/auth/me/account", {"account": "root"}, token=old)
        self.assertEqual((st, env), (403, {"code": 11005, "data": {}, "message": "请先修改密码"}))

        for body, msg in [({"old_password": "wrong-password", "new_password": "a-new-secret"}, "原密码不正确"),
                          ({"old_password": self.password, "new_password": "short"}, "新密码长度需为 8-72 个字符"),
                          ({"old_password": self.password, "new_password": self.password}, "新密码不能与原密码相同"),
                          ({"old_password": self.password}, "参数错误"),
                          ({"old_password": self.password, "new_password": ""}, "参数错误")]:
            st, env = api.call("PUT", "/auth/me/password", body, token=old)
            self.assertEqual((st, env), (400, {"code": 10001, "data": {}, "message": msg}), body)

        new_password = "密码已经改好了吧"
        st, env = api.call("PUT", "/auth/me/password",
                           {"old_password": self.password, "new_password": new_password, "extra": 1}, token=old)
        self.assertEqual(st, 200, env)
        self.assertEqual(list(env["data"]), ["changed", "token"])
        self.assertIs(env["data"]["changed"], True)
        new = env["data"]["token"]
        self.assertEqual(jwt.decode(new, self.secret, algorithms=["HS256"])["tv"], 1)

        st, env = api.call("GET", "/auth/me", token=old)
        self.assertEqual((st, env), (401, {"code": 11002, "data": {}, "message": "登录已失效"}))
        st, env = api.call("PUT", "/auth/me/account", {"account": "admin"}, token=new)
        self.assertEqual((st, env["data"]), (200, {"account": "admin"}))
        st, env = api.call("GET", "/auth/me", token=new)
        self.assertFalse(env["data"]["user"]["must_change_password"])

        # The stored hash is a standard bcrypt hash of cost 10 of the new password.
        with db(self.srv) as con:
            stored, = con.execute("SELECT password_hash FROM users WHERE account = 'admin'").fetchone()
        self.assertTrue(stored.startswith("$2b$10$") or stored.startswith("$2a$10$"), stored)
        self.assertTrue(bcrypt.checkpw(new_password.encode(), stored.encode()))
        self.assertFalse(bcrypt.checkpw(self.password.encode(), stored.encode()))
        st, env = api.login("admin", self.password)
        self.assertEqual((st, env["message"]), (401, "账号或密码错误"))
        self.assertEqual(api.login("admin", new_password)[0], 200)

    def test_tokens_of_the_hmac_family_only(self):
        uid = add_user(self.srv, "peer", "peer-password")
        now = int(time.time())
        claims = {"sub": str(uid), "exp": now + 600, "iat": now}
        hs512 = jwt.encode(claims, self.secret, algorithm="HS512")
        st, env = self.api.call("GET", "/auth/me", token=hs512)
        self.assertEqual((st, env["data"]["user"]["account"]), (200, "peer"))

        refused = {
            "none": hand_token({"alg": "none", "typ": "JWT"}, claims, None),
            # An RSA header signed with the secret as if it were an HMAC key.
            "RS256": hand_token({"alg": "RS256", "typ": "JWT"}, claims,
                                lambda m: hmac.new(self.secret.encode(), m, hashlib.sha256).digest()),
            "other secret": jwt.encode(claims, "another-secret-0123456789", algorithm="HS256"),
            "expired": jwt.encode(dict(claims, exp=now - 1), self.secret, algorithm="HS256"),
            "future version": jwt.encode(dict(claims, tv=1), self.secret, algorithm="HS256"),
        }
        for why, token in refused.items():
            st, env = self.api.call("GET", "/auth/me", token=token)
            self.assertEqual((st, env["code"], env["message"]), (401, 11002, "登录已失效"), why)


class LimiterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server(config='server:\n  port: "{port}"\n  trusted_proxies: ["127.0.0.1"]\n').start()
        cls.api = Client(cls.srv)

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    def test_ten_failures_lock_the_account_for_that_address(self):
        add_user(self.srv, "lock", "right-password")
        # Bodies that do not bind are no attempts at all.
        for body in ({"account": "lock"}, {"account": "lock", "password": ""}, {"account": "lock", "password": 5}):
            st, env = self.api.call("POST", "/auth/login", body)
            self.assertEqual((st, env), (400, {"code": 10001, "data": {}, "message": "参数错误"}), body)
        st, _, raw = self.srv.request("POST", "/api/v1/auth/login", body=b"{not json")
        self.assertEqual((st, json.loads(raw)["message"]), (400, "参数错误"))

        for i in range(10):
            st, env = self.api.login("lock", "wrong-password")
            self.assertEqual((st, env), (401, {"code": 11000, "data": {}, "message": "账号或密码错误"}), i + 1)
        st, env = self.api.login("lock", "right-password")
        self.assertEqual((st, env), (401, {"code": 11000, "data": {}, "message": "登录失败次数过多,请 10 分钟后再试"}))

        # The same account through the trusted proxy for another client still logs in,
        # while that proxy's own address stays locked.
        st, env = self.api.login("lock", "right-password", headers={"X-Forwarded-For": "203.0.113.9"})
        self.assertEqual(st, 200, env)
        self.assertEqual(self.api.login("lock", "right-password")[1]["code"], 11000)

    def test_a_flood_from_one_address_leaves_room_for_others(self):
        """Failing log-ins for ever new names from one address, also claiming other
        addresses through a header its peer is not trusted to send, take at most that
        address's share of the workers and of the hashing queue: another address still
        logs in, and the flood meets the hashing queue's refusal."""
        add_user(self.srv, "calm", "right-password")
        # A request that waits for its hash holds no worker, so more of the flood's than its
        # 2 places in the hashing queue reach it, whatever the cores: the others are refused.
        stop = threading.Event()
        codes = collections.Counter()

        def flood(i):
            # One kept-alive connection each: a new one per request would use up the
            # source address's ports.
            conn = http.client.HTTPConnection("127.0.0.1", self.srv.port, timeout=30,
                                              source_address=("127.0.0.2", 0))
            n = 0
            while not stop.is_set():
                n += 1
                conn.request("POST", "/api/v1/auth/login",
                             body=json.dumps({"account": "flood-%d-%d" % (i, n), "password": "wrong-password"}),
                             headers={"Content-Type": "application/json",
                                      "X-Forwarded-For": "198.51.100.%d" % (n % 250 + 1)})
                codes[json.loads(conn.getresponse().read())["code"]] += 1
            conn.close()

        threads = [threading.Thread(target=flood, args=(i,)) for i in range(40)]
        for t in threads:
            t.start()
        try:
            deadline = time.time() + 60
            while codes[10008] < 20 and time.time() < deadline:
                time.sleep(0.01)
            self.assertGreaterEqual(codes[10008], 20, codes)
            for i in range(5):
                conn = http.client.HTTPConnection("127.0.0.1", self.srv.port, timeout=30,
                                                  source_address=("127.0.0.3", 0))
                conn.request("POST", "/api/v1/auth/login",
                             body=json.dumps({"account": "calm", "password": "right-password"}),
                             headers={"Content-Type": "application/json"})
                r = conn.getresponse()
                env = json.loads(r.read())
                conn.close()
                self.assertEqual((r.status, env["code"]), (200, 0), "try %d: %s" % (i + 1, env))
        finally:
            stop.set()
            for t in threads:
                t.join()
        self.assertGreater(codes[11000], 0, codes)
        self.assertEqual(set(codes), {10008, 11000}, codes)

    def test_unknown_and_disabled_accounts_answer_alike(self):
        add_user(self.srv, "off", "right-password", status="disabled")
        for account, password in (("off", "right-password"), ("nobody", "x"), ("Off", "right-password")):
            st, env = self.api.login(account, password, headers={"X-Forwarded-For": "198.51.100.7"})
            self.assertEqual((st, env["code"], env["message"]), (401, 11000, "账号或密码错误"), account)


class GateTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.srv = Server().start()
        cls.api = Client(cls.srv)
        cls.member = add_user(cls.srv, "member", "member-password", orgs=(7, 3, 12))
        add_user(cls.srv, "stranger", "stranger-password", orgs=(9,))
        cls.loner = add_user(cls.srv, "loner", "loner-password")
        cls.token = cls.api.token("member", "member-password")

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    def me(self, headers):
        st, _, raw = self.srv.request("GET", "/api/v1/auth/me", headers=headers)
        return st, json.loads(raw)

    def test_bearer_scheme(self):
        for header, st, code, msg in [(None, 401, 11003, "未登录"),
                                      ("bearer " + self.token, 401, 11003, "未登录"),
                                      ("Basic bWVtYmVyOng=", 401, 11003, "未登录"),
                                      # HTTP drops the blank that ends a field value, so
                                      # "Bearer " arrives as "Bearer": no scheme at all.
                                      ("Bearer ", 401, 11003, "未登录"),
                                      ("Bearer " + self.token + "x", 401, 11002, "登录已失效")]:
            got = self.me({"Authorization": header} if header else {})
            self.assertEqual(got, (st, {"code": code, "data": {}, "message": msg}), header)

    def test_organisation_header(self):
        auth = {"Authorization": "Bearer " + self.token}
        for value in ("abc", "-1", "1.5", "+3", "3,7"):
            got = self.me(dict(auth, **{"X-Org-ID": value}))
            self.assertEqual(got, (400, {"code": 10001, "data": {}, "message": "组织参数错误"}), value)
        for value, current in ((None, 3), ("", 3), (" 12 ", 12), ("7", 7)):
            h = dict(auth) if value is None else dict(auth, **{"X-Org-ID": value})
            st, env = self.me(h)
            self.assertEqual(st, 200, value)
            self.assertEqual(env["data"]["organization"]["id"], current, value)
        st, env = self.me(dict(auth, **{"X-Org-ID": "9"}))
        self.assertEqual((st, env), (403, {"code": 10003, "data": {}, "message": "无访问权限"}))

        # Without any organisation the header is ignored.
        loner = self.api.token("loner", "loner-password")
        st, env = self.me({"Authorization": "Bearer " + loner, "X-Org-ID": "9"})
        self.assertEqual(st, 200)
        self.assertIsNone(env["data"]["organization"])
        self.assertEqual(env["data"]["organizations"], [])
        self.assertEqual(env["data"]["modules"], [])

    def test_me_reply(self):
        with db(self.srv) as con:
            cur = con.execute("INSERT INTO roles (code, name) VALUES (?, ?)", ("ROL-%d-90" % YEAR, "项目员"))
            role = cur.lastrowid
            con.executemany("INSERT INTO role_module_permissions (role_id, module, enabled) VALUES (?, ?, ?)",
                            [(role, "report", 1), (role, "project", 1), (role, "system_config", 0)])
            con.execute("INSERT INTO user_roles (user_id, role_id) VALUES (?, ?)", (self.member, role))
        st, env = self.me({"Authorization": "Bearer " + self.token})
        self.assertEqual(st, 200)
        data = env["data"]
        self.assertEqual(list(data), ["user", "roles", "modules", "organization", "organizations"])
        self.assertEqual(data["user"]["account"], "member")
        self.assertNotIn("password_hash", data["user"])
        self.assertEqual([(r["code"], r["name"]) for r in data["roles"]], [("ROL-%d-90" % YEAR, "项目员")])
        self.assertEqual(list(data["roles"][0]), ["id", "code", "name", "created_at", "updated_at"])
        self.assertEqual(data["modules"], ["project", "report"])
        self.assertEqual([o["id"] for o in data["organizations"]], [3, 7, 12])
        self.assertEqual(list(data["organization"]), ["id", "code", "name", "credit_code", "province", "city",
                                                      "district", "address", "created_at", "updated_at"])
        self.assertEqual(data["organization"]["name"], "公司3")

    def test_account_change(self):
        uid = add_user(self.srv, "renamer", "renamer-password")
        token = self.api.token("renamer", "renamer-password")
        for account, st, code, msg in [("   ", 400, 10001, "账号不能为空且不能超过 64 个字符"),
                                       ("x" * 65, 400, 10001, "账号不能为空且不能超过 64 个字符"),
                                       ("member", 409, 12001, "该账号已被使用"),
                                       ("admin", 409, 12001, "该账号已被使用"),
                                       ("admin\u0000", 400, 10001, "账号不能包含控制字符或不可见字符"),
                                       ("admin\u200b", 400, 10001, "账号不能包含控制字符或不可见字符")]:
            got = self.api.call("PUT", "/auth/me/account", {"account": account}, token=token)
            self.assertEqual(got, (st, {"code": code, "data": {}, "message": msg}), account)
        st, env = self.api.call("PUT", "/auth/me/account", {"account": "  改名后  "}, token=token)
        self.assertEqual((st, env["data"]), (200, {"account": "改名后"}))
        # Tokens name the user, not the account: the session goes on.
        self.assertEqual(self.api.call("GET", "/auth/me", token=token)[1]["data"]["user"]["account"], "改名后")
        self.assertEqual(self.api.login("改名后", "renamer-password")[0], 200)
        self.assertEqual(uid, self.api.call("GET", "/auth/me", token=token)[1]["data"]["user"]["id"])

    def test_disabled_or_deleted_user_loses_the_session(self):
        for account, sql in (("gone", "DELETE FROM users WHERE account = ?"),
                             ("paused", "UPDATE users SET status = 'disabled' WHERE account = ?")):
            add_user(self.srv, account, account + "-password")
            token = self.api.token(account, account + "-password")
            self.assertEqual(self.api.call("GET", "/auth/me", token=token)[0], 200)
            with db(self.srv) as con:
                con.execute(sql, (account,))
            got = self.api.call("GET", "/auth/me", token=token)
            self.assertEqual(got, (401, {"code": 11002, "data": {}, "message": "登录已失效"}), account)


class RevocationUnderLoadTest(unittest.TestCase):
    """The gate reads status, token version and memberships afresh on every request:
    changes written by another connection take effect on the very next request, also
    while other requests keep every read connection of the server busy."""

    @classmethod
    def setUpClass(cls):
        cls.srv = Server().start()
        cls.api = Client(cls.srv)
        add_user(cls.srv, "busy", "busy-password", orgs=(1,))
        cls.busy = cls.api.token("busy", "busy-password")
        cls.stop = threading.Event()
        cls.failures = []

        def load():
            while not cls.stop.is_set():
                st, env = cls.api.call("GET", "/auth/me", token=cls.busy)
                if st != 200:
                    cls.failures.append((st, env))

        cls.threads = [threading.Thread(target=load) for _ in range(8)]
        for t in cls.threads:
            t.start()

    @classmethod
    def tearDownClass(cls):
        cls.stop.set()
        for t in cls.threads:
            t.join()
        cls.srv.cleanup()

    def test_changes_take_effect_on_the_next_request(self):
        invalid = (401, {"code": 11002, "data": {}, "message": "登录已失效"})
        no_access = (403, {"code": 10003, "data": {}, "message": "无访问权限"})
        cases = [
            ("disabled", "UPDATE users SET status = 'disabled' WHERE id = ?", {}, invalid),
            ("raised", "UPDATE users SET token_version = token_version + 1 WHERE id = ?", {}, invalid),
            ("removed", "DELETE FROM organization_users WHERE org_id = 5 AND user_id = ?", {"X-Org-ID": "5"},
             no_access),
        ]
        for account, sql, headers, want in cases:
            uid = add_user(self.srv, account, account + "-password", orgs=(4, 5))
            token = self.api.token(account, account + "-password")
            for _ in range(20):
                st, env = self.api.call("GET", "/auth/me", token=token, headers=headers)
                self.assertEqual(st, 200, (account, env))
            with db(self.srv) as con:
                con.execute(sql, (uid,))
            self.assertEqual(self.api.call("GET", "/auth/me", token=token, headers=headers), want, account)
        # The member's own organisation change through the server itself.
        st, env = self.api.call("GET", "/auth/me", token=self.api.token("removed", "removed-password"))
        self.assertEqual([o["id"] for o in env["data"]["organizations"]], [4])

        # A password change raises the token version through the server's own writer:
        # the old token is refused on the next request, the new one passes.
        uid = add_user(self.srv, "changer", "changer-password")
        old = self.api.token("changer", "changer-password")
        st, env = self.api.call("PUT", "/auth/me/password",
                                {"old_password": "changer-password", "new_password": "changer-password-2"},
                                token=old)
        self.assertEqual(st, 200, env)
        self.assertEqual(self.api.call("GET", "/auth/me", token=old), invalid)
        self.assertEqual(self.api.call("GET", "/auth/me", token=env["data"]["token"])[0], 200)
        self.assertEqual(self.failures, [])


if __name__ == "__main__":
    unittest.main()
