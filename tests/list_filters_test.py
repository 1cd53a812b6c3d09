"""Text filters and request targets over HTTP on the running server: every text filter of a
list or an export is bounded by its column (an equality well above it, so that what a list
hands out is taken back), counted without the blanks around it, and refused, named, before
the database reads the list; a long target and a crowd of parameters are refused before any
route; and what a failing database says reaches the log, never a reply."""
import itertools
import json
import os
import re
import time
import unittest
import urllib.parse

from auth_test import Client, admin_token, db
from harness import Server

ORG = 951

# A filter compared by equality takes four times its column's characters: stored texts
# may be longer than the column (SQLite bounds no text, earlier builds bounded fewer), and
# whatever a list hands out must be accepted back. A pattern (LIKE) keeps its column's.
EQ = 4 * 255

# Each: path, extra parameters, the filter, its bound, the refusal's label, and the table
# whose read the refusal comes before (None where the session gate reads it too: the
# filter's LIKE alone tells then). "{p}" is a project the administrator may access.
ROUTES = [
    ("/materials", {}, "keyword", 255, "关键字", "materials"),
    ("/materials", {}, "name", 255, "物料名称", "materials"),
    ("/materials", {}, "code", 255, "物料编码", "materials"),
    ("/equipments", {}, "keyword", 255, "关键字", "equipments"),
    ("/equipments", {}, "name", 255, "设备名称", "equipments"),
    ("/equipments", {}, "code", 255, "设备编码", "equipments"),
    ("/processes", {}, "code", 255, "工序编号", "processes"),
    ("/processes", {}, "name", 255, "工序名称", "processes"),
    ("/processes", {}, "keyword", 255, "关键字", "processes"),
    ("/members", {}, "id_card", 255, "身份证号码", "members"),
    ("/members", {}, "code", 255, "成员编码", "members"),
    ("/members", {}, "name", 255, "姓名", "members"),
    ("/members", {}, "keyword", 255, "关键字", "members"),
    ("/users", {}, "account", 255, "账号", None),
    ("/users", {}, "name", 255, "姓名", None),
    ("/users", {}, "code", 255, "用户编码", None),
    ("/users", {}, "keyword", 255, "关键字", None),
    ("/users/options", {}, "keyword", 255, "关键字", None),
    ("/roles", {}, "name", 255, "角色名称", None),
    ("/organizations", {}, "name", 255, "公司名称", None),
    ("/approval-flows", {}, "name", 255, "流程名称", "approval_flows"),
    ("/approval-flows", {}, "doc_type", EQ, "单据类型", "approval_flows"),
    ("/code-rules", {}, "prefix", 255, "编号前缀", "code_rules"),
    ("/code-rules", {}, "biz_type", EQ, "业务类型", "code_rules"),
    ("/code-rules", {}, "keyword", 1000, "关键字", "code_rules"),
    ("/finance/intangible-assets", {}, "keyword", 500, "关键字", "intangible_assets"),
    ("/projects", {}, "keyword", 255, "关键字", "projects"),
    ("/projects", {}, "status", EQ, "项目状态", "projects"),
    ("/projects/options", {}, "keyword", 255, "关键字", "projects"),
    ("/projects/export", {}, "keyword", 255, "关键字", "projects"),
    ("/projects/form-export", {"form": "project_application"}, "keyword", 255, "关键字", "projects"),
    ("/journal-entries", {}, "voucher_no", 255, "凭证号码", "journal_entries"),
    ("/journal-entries", {}, "order_number", 255, "订单号", "journal_entries"),
    ("/journal-entries", {}, "project_name", 255, "项目名称", "journal_entries"),
    ("/journal-entries", {}, "account_code", 255, "科目编码", "journal_entries"),
    ("/journal-entries/export", {}, "voucher_no", 255, "凭证号码", "journal_entries"),
    ("/material-ledger", {}, "account_code", EQ, "科目编码", "material_docs"),
    ("/material-ledger/export", {}, "account_code", EQ, "科目编码", "material_docs"),
    ("/projects/{p}/material-ledger", {}, "material_name", EQ, "物料名称", "material_docs"),
    ("/projects/{p}/material-ledger", {}, "material_code", EQ, "物料编码", "material_docs"),
    ("/projects/{p}/material-docs", {}, "doc_type", EQ, "单据类型", "material_docs"),
    ("/projects/{p}/documents", {}, "category", EQ, "文档分类", "project_documents"),
    ("/projects/{p}/worklogs", {}, "month", 255, "月份", "work_logs"),
    ("/archives", {}, "category", EQ, "档案分类", "archives"),
    ("/hr-records", {"record_type": "attendance"}, "month", EQ, "月份", "hr_monthly_records"),
]

# The keys that some list reads as a text: the sweep below sends each to every route.
FILTER_KEYS = sorted({r[2] for r in ROUTES} | {
    "biz_type", "doc_type", "status", "summary", "subject", "title", "record_type", "owner_type",
    "target_type", "form", "year", "work_date", "week_start", "token", "prefix"})

ROUTE_TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "backend", "internal",
                           "container", "route_table_test.cpp")


def gated_get_routes():
    """The path pattern of every landed GET route behind the session gate, from the
    server's route table."""
    with open(ROUTE_TABLE, encoding="utf-8") as f:
        text = f.read()
    out = []
    for line in text.split('kRouteTable = R"(', 1)[1].split(')"', 1)[0].splitlines():
        f = line.split()
        if len(f) >= 4 and f[0] == "landed" and f[1] in ("gated", "ai") and f[2] == "GET":
            out.append(f[3])
    return out


class ListFilters(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Every statement is logged with its request's trace id.
        cls.srv = Server(config="log:\n  level: debug\n").start()
        cls.read, cls.parsed = 0, []
        cls.c = Client(cls.srv)
        cls.token = admin_token(cls.c, cls.srv)
        with db(cls.srv) as con:
            admin = con.execute("SELECT id FROM users WHERE account = 'admin'").fetchone()[0]
            con.execute("INSERT INTO organizations (id, code, name) VALUES (?, 'ORG-FLT', '筛选公司')", (ORG,))
            con.execute("INSERT INTO organization_users (org_id, user_id) VALUES (?, ?)", (ORG, admin))
            cls.project = con.execute(
                "INSERT INTO projects (code, name, org_id) VALUES ('PRJ-FLT-1', '筛选项目', ?)", (ORG,)).lastrowid
            con.execute("INSERT INTO user_project_permissions (user_id, project_id, authorized) VALUES (?, ?, 1)",
                        (admin, cls.project))
            # One row in each list: a filter is compared only with rows that the list's
            # other conditions leave.
            p = cls.project
            for table, row in [
                ("materials", dict(code="M-1", name="钢板", spec="s", unit="张", category="c")),
                ("equipments", dict(code="E-1", name="车床", model="m", asset_no="a")),
                ("processes", dict(code="P-1", name="切割")),
                ("members", dict(code="MBR-1", name="张三", id_card="1")),
                ("approval_flows", dict(code="F-1", name="发料审批", doc_type="issue")),
                ("code_rules", dict(biz_type="project", prefix="PX", remark="r")),
                ("intangible_assets", dict(order_number="O", description="d", asset_name="n", asset_code="c")),
                ("journal_entries", dict(project_id=p, voucher_no="V1", order_number="O1", account_code="5001",
                                         entry_date="2024-03-01", summary="摘要")),
                ("material_docs", dict(project_id=p, doc_type="receive", code="MD-1", voucher_no="V1",
                                       doc_date="2024-03-01")),
                ("project_documents", dict(project_id=p, category="c", name="n")),
                ("work_logs", dict(project_id=p, work_date="2024-03-01")),
                ("archives", dict(category="c", code="A-1")),
                ("hr_monthly_records", dict(record_type="attendance", month="2024-03", name="张三",
                                            work_date="2024-03-01")),
            ]:
                have = {c[1] for c in con.execute("PRAGMA table_info(%s)" % table)}
                row = dict(row, org_id=ORG)
                row = {k: v for k, v in row.items() if k in have}
                doc = con.execute("INSERT INTO %s (%s) VALUES (%s)" % (
                    table, ", ".join(row), ", ".join("?" * len(row))), list(row.values())).lastrowid
                if table == "material_docs":
                    con.execute("INSERT INTO material_doc_items (doc_id, material_code, material_name) "
                                "VALUES (?, 'M-1', '钢板')", (doc,))

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    @classmethod
    def entries(cls):
        """The server's log entries so far (each line is read once)."""
        lines = cls.srv.lines
        while cls.read < len(lines):
            try:
                cls.parsed.append(json.loads(lines[cls.read]))
            except ValueError:
                pass
            cls.read += 1
        return cls.parsed

    def request(self, target, method="GET"):
        st, h, raw = self.srv.request(method, target, headers={
            "Authorization": "Bearer " + self.token, "X-Org-ID": str(ORG)})
        try:
            env = json.loads(raw)
        except ValueError:
            env = None
        return st, env, h["x-trace-id"]

    def traced(self, tid):
        """The entries of the request `tid`, once its access entry is written."""
        deadline = time.time() + 10
        while True:
            mine = [e for e in self.entries()[self.mark:] if e.get("traceId") == tid]
            if any(e.get("msg") == "HTTP request" for e in mine) or time.time() > deadline:
                return mine
            time.sleep(0.02)

    def get(self, target, method="GET"):
        """The status, the envelope (None for a reply that is none) and the statements
        logged for the request."""
        self.mark = len(self.entries())
        st, env, tid = self.request(target, method)
        return st, env, [e for e in self.traced(tid) if e.get("msg") == "SQL"]

    def path(self, pattern, query):
        return "/api/v1" + pattern.replace("{p}", str(self.project)) + "?" + urllib.parse.urlencode(query)

    def test_a_filter_beyond_its_column_is_refused_before_the_list_is_read(self):
        for path, extra, key, most, label, table in ROUTES:
            for value in ("d" * (most + 1), "中" * (most + 1)):
                with self.subTest(path=path, key=key, chars=len(value), text=value[0]):
                    st, env, statements = self.get(self.path(path, dict(extra, **{key: value})))
                    self.assertEqual((st, env), (400, {"code": 10001, "data": {},
                                                      "message": "%s不能超过 %d 个字符" % (label, most)}))
                    for s in statements:
                        self.assertNotIn(" LIKE ", s["sql"])
                        if table:
                            self.assertIsNone(re.search(r"\b%s\b" % table, s["sql"]), s["sql"])
            # At its bound the filter is read, and finds nothing.
            with self.subTest(path=path, key=key, chars=most):
                st, env, _ = self.get(self.path(path, dict(extra, **{key: "中" * most})))
                self.assertNotEqual(st, 400, env)
                self.assertLess(st, 500, env)

    def test_blanks_around_a_filter_are_not_counted(self):
        # The lists trim what they compare: blanks around a value at its bound are no
        # reason to refuse it, and blanks do not carry a value beyond its bound past.
        for path, extra, key, most, label, _ in ROUTES:
            for value in ("中" * most + " ", " " + "d" * most + "\t"):
                with self.subTest(path=path, key=key, value=repr(value[:2] + value[-2:])):
                    st, env, _ = self.get(self.path(path, dict(extra, **{key: value})))
                    self.assertEqual(st, 200, env)
                    if env is not None:
                        self.assertEqual(env["code"], 0, env)
            with self.subTest(path=path, key=key, chars=most + 1):
                st, env, _ = self.get(self.path(path, dict(extra, **{key: " " + "中" * (most + 1) + " "})))
                self.assertEqual((st, env["message"]), (400, "%s不能超过 %d 个字符" % (label, most)))

    def test_what_the_inventory_lists_its_ledger_takes_back(self):
        # Lines stored by an earlier build, whose texts outgrew the columns of today: a
        # material without a code and a 300-character name, and one with a 300-character
        # code.
        name, code = ("旧料" * 150, "C" * 299 + "码")
        with db(self.srv) as con:
            p = con.execute("INSERT INTO projects (code, name, org_id) VALUES ('PRJ-FLT-OLD', '旧数据项目', ?)",
                            (ORG,)).lastrowid
            admin = con.execute("SELECT id FROM users WHERE account = 'admin'").fetchone()[0]
            con.execute("INSERT INTO user_project_permissions (user_id, project_id, authorized) VALUES (?, ?, 1)",
                        (admin, p))
            doc = con.execute(
                "INSERT INTO material_docs (org_id, project_id, doc_type, code, doc_date, status) "
                "VALUES (?, ?, 'receipt', 'MD-OLD-1', '2024-02-01', 'effective')", (ORG, p)).lastrowid
            for seq, (c, n, qty) in enumerate([("", name, 5), (code, "旧编码料", 2)], 1):
                con.execute("INSERT INTO material_doc_items (doc_id, seq, material_code, material_name, unit, qty, "
                            "price, amount) VALUES (?, ?, ?, ?, 'kg', ?, 1, ?)", (doc, seq, c, n, qty, qty))
        st, env, _ = self.get("/api/v1/projects/%d/inventory" % p)
        self.assertEqual(st, 200, env)
        listed = {(r["material_code"], r["material_name"]): r for r in env["data"]}
        self.assertEqual(sorted(listed), sorted([("", name), (code, "旧编码料")]))
        for (c, n), row in listed.items():
            # The inventory page's link to the material's ledger: by its code, else by
            # its name.
            query = {"subject": row["subject"]}
            query.update({"material_code": c} if c.strip() else {"material_name": n.strip()})
            with self.subTest(query=sorted(query)):
                st, env, _ = self.get(self.path("/projects/%d/material-ledger" % p, query))
                self.assertEqual(st, 200, env)
                self.assertEqual([(r["material_code"], r["material_name"], r["balance_qty"]) for r in env["data"]],
                                 [(c, n, row["balance_qty"])])

    def test_the_range_delete_of_the_journal_bounds_its_subject_too(self):
        st, env, statements = self.get(self.path("/journal-entries", {
            "account_code": "5" * 256, "start_date": "2024-01-01", "end_date": "2024-12-31"}), method="DELETE")
        self.assertEqual((st, env["message"]), (400, "科目编码不能超过 255 个字符"))
        self.assertFalse([s for s in statements if "journal_entries" in s["sql"]])
        # Its bound is of the trimmed subject, as the delete takes it.
        st, env, _ = self.get(self.path("/journal-entries", {
            "account_code": "5" * 255 + " ", "start_date": "2024-01-01", "end_date": "2024-12-31"}), method="DELETE")
        self.assertEqual((st, env), (200, {"code": 0, "data": {"deleted_count": 0}, "message": ""}))

    def test_no_route_lets_a_filter_past_what_the_database_takes(self):
        # SQLite refuses a LIKE pattern of more than 50,000 bytes: any text filter that
        # reached a LIKE unchecked would fail its request here. Blanks ("+") around a
        # value are not counted against its bound, but a list that takes the value
        # untrimmed must not see them all.
        start = len(self.entries())
        sent = {}
        for pattern in gated_get_routes():
            path = re.sub(r":[A-Za-z]+", lambda m: str(self.project) if m.group(0) == ":id" else "1", pattern)
            for key, value in itertools.product(FILTER_KEYS, ("d" * 50001, "+" * 50001, "d" + "+" * 50001)):
                st, env, tid = self.request("/api/v1%s?%s=%s" % (path, key, value))
                sent[tid] = (path, key)
                with self.subTest(path=path, key=key, value=value[:2]):
                    message = (env or {}).get("message", "")
                    self.assertNotEqual(message, "数据库操作失败", env)
                    self.assertNotIn("LIKE", message)
        self.mark = start
        self.traced(tid)
        failed = sorted({sent.get(e.get("traceId"), ("?", "?")) for e in self.entries()[start:]
                         if e.get("msg") == "SQL" and e.get("level") == "error"})
        self.assertEqual(failed, [])

    def test_a_long_target_and_many_parameters_are_refused_before_any_route(self):
        cases = [
            ("/api/v1/materials?keyword=" + "d" * 70000, 414, "请求地址不能超过 64KB"),
            ("/api/v1/materials?summary=" + urllib.parse.quote("中" * 30000), 414, "请求地址不能超过 64KB"),
            ("/api/v1/nowhere/" + "x" * 65536, 414, "请求地址不能超过 64KB"),
            ("/api/v1/materials?" + "&".join(["a=1"] * 257), 400, "请求参数不能超过 256 个"),
            # 20,000 parameters in 40 KB.
            ("/api/v1/journal-entries?" + "&".join(["v"] * 20000), 400, "请求参数不能超过 256 个"),
        ]
        for target, status, message in cases:
            with self.subTest(target=target[:40], size=len(target)):
                st, env, statements = self.get(target)
                self.assertEqual((st, env), (status, {"code": 10001, "data": {}, "message": message}))
                # Not even the session was looked at.
                self.assertEqual(statements, [])
        # Within both bounds the list answers.
        st, env, _ = self.get("/api/v1/materials?" + "&".join(["a=1"] * 256))
        self.assertEqual((st, env["code"]), (200, 0))
        st, env, _ = self.get("/api/v1/materials?x=" + "d" * (65536 - len("/api/v1/materials?x=")))
        self.assertEqual((st, env["code"]), (200, 0))


class StoreErrors(unittest.TestCase):
    """A database that fails under a request: the reply says so in Chinese, the log says
    what the database said."""

    def test_the_databases_words_reach_the_log_only(self):
        srv = Server().start()
        self.addCleanup(srv.cleanup)
        c = Client(srv)
        token = admin_token(c, srv)
        with db(srv) as con:
            admin = con.execute("SELECT id FROM users WHERE account = 'admin'").fetchone()[0]
            con.execute("INSERT INTO organizations (id, code, name) VALUES (?, 'ORG-DBE', '故障公司')", (ORG,))
            con.execute("INSERT INTO organization_users (org_id, user_id) VALUES (?, ?)", (ORG, admin))
            # The catalogue's table goes away under the running server.
            con.execute("ALTER TABLE materials RENAME TO materials_gone")
        for path in ("/materials?keyword=a", "/materials/1"):
            with self.subTest(path=path):
                st, h, raw = srv.request("GET", "/api/v1" + path, headers={
                    "Authorization": "Bearer " + token, "X-Org-ID": str(ORG)})
                self.assertEqual((st, json.loads(raw)), (500, {"code": 10005, "data": {}, "message": "数据库操作失败"}))
                tid = h["x-trace-id"]
                e = srv.wait_log(lambda e: e.get("traceId") == tid and e.get("msg") == "HTTP request")
                self.assertEqual(e["level"], "error")
                self.assertIn("no such table: materials", e["error"])


if __name__ == "__main__":
    unittest.main()
