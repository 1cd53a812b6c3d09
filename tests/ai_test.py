"""AI analyses over HTTP on the running server, against a stand-in review service: the
service state, canned analyses, the upload checks, one submission per request id, polling
on read, the summary, the result PDF and the report exports, and the module gate."""
import glob
import json
import os
import unittest
import uuid

from auth_test import Client, add_role, add_user, db
from fake_review import REPORT, FakeReview, completed
from harness import Server, at_once

MIB = 1 << 20


def review_config(fake, timeout="3s"):
    return ('review:\n  base_url: "%s/api/v1/"\n  api_key: " fake-key "\n  timeout: "%s"\n'
            % (fake.base, timeout))


class Session:
    """Calls of one user in one organisation."""

    def __init__(self, srv, token, org):
        self.srv, self.token, self.org = srv, token, org

    def raw(self, method, path, body=None, headers=None):
        h = {"Authorization": "Bearer " + self.token}
        if self.org:
            h["X-Org-ID"] = str(self.org)
        h.update(headers or {})
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
            h["Content-Type"] = "application/json"
        return self.srv.request(method, "/api/v1" + path, body=body, headers=h, timeout=60)

    def call(self, method, path, body=None):
        st, _, raw = self.raw(method, path, body)
        return st, json.loads(raw)

    def upload(self, path, files, field="file", **fields):
        boundary = uuid.uuid4().hex
        out = b""
        for k, v in fields.items():
            out += ("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n" % (boundary, k, v)).encode()
        for name, data in files:
            out += ("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
                    "Content-Type: application/octet-stream\r\n\r\n" % (boundary, field, name)).encode() + data + b"\r\n"
        out += ("--%s--\r\n" % boundary).encode()
        st, _, raw = self.raw("POST", path, out, {"Content-Type": "multipart/form-data; boundary=" + boundary})
        return st, json.loads(raw)


class AIAnalyses(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fake = FakeReview().start()
        cls.srv = Server(config=review_config(cls.fake)).start()
        c = Client(cls.srv)
        add_role(cls.srv, add_user(cls.srv, "aiuser", "Ai-pass-1234", orgs=(501,)), "ROL-AI-1", ("ai",))
        add_role(cls.srv, add_user(cls.srv, "aiother", "Ai-pass-5678", orgs=(502,)), "ROL-AI-2", ("ai",))
        add_role(cls.srv, add_user(cls.srv, "noai", "Noai-pass-123", orgs=(501,)), "ROL-AI-3", ("project",))
        add_role(cls.srv, add_user(cls.srv, "aihome", "Home-pass-123"), "ROL-AI-4", ("ai",))
        cls.u = Session(cls.srv, c.token("aiuser", "Ai-pass-1234"), 501)
        cls.other = Session(cls.srv, c.token("aiother", "Ai-pass-5678"), 502)
        cls.noai = Session(cls.srv, c.token("noai", "Noai-pass-123"), 501)
        cls.homeless = Session(cls.srv, c.token("aihome", "Home-pass-123"), None)

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()
        cls.fake.stop()

    def setUp(self):
        self.fake.reset()

    def ok(self, session, method, path, body=None):
        st, env = session.call(method, path, body)
        self.assertEqual((st, env["code"]), (200, 0), env)
        return env["data"]

    def audit(self, request_id=None, name="立项书.pdf", data=b"%PDF-1.4 upload", session=None, **fields):
        if request_id is not None:
            fields["request_id"] = request_id
        return (session or self.u).upload("/ai-analyses/audit-reviews", [(name, data)], **fields)

    def test_review_config_and_gate(self):
        st, _, raw = self.u.raw("GET", "/ai-analyses/review-config")
        self.assertEqual(st, 200)
        self.assertIn(b'"data":{"enabled":true,"formats":["pdf","docx"],"max_batch_files":2,"max_file_mb":10,'
                      b'"reason":""}', raw)
        for method, path in [("GET", "/ai-analyses"), ("POST", "/ai-analyses/generate"),
                             ("GET", "/ai-analyses/review-config"), ("POST", "/ai-analyses/audit-reviews"),
                             ("POST", "/ai-analyses/batch-reviews"), ("GET", "/ai-analyses/1"),
                             ("GET", "/ai-analyses/1/file"), ("GET", "/ai-analyses/1/export/pdf")]:
            st, env = self.noai.call(method, path, {"analysis_type": "repeat", "project_name": "P"})
            self.assertEqual((st, env["code"], env["message"]), (403, 10003, "无访问权限"), path)
        # Without an organisation: an empty list and the service state, 10003 elsewhere.
        self.assertEqual(self.ok(self.homeless, "GET", "/ai-analyses"), [])
        self.assertTrue(self.ok(self.homeless, "GET", "/ai-analyses/review-config")["enabled"])
        self.assertEqual(self.homeless.call("POST", "/ai-analyses/generate",
                                            {"analysis_type": "repeat", "project_name": "P"})[1]["code"], 10003)
        self.assertEqual(self.audit(session=self.homeless)[1]["code"], 10003)
        self.assertEqual(self.homeless.call("GET", "/ai-analyses/1")[1]["code"], 10003)

    def test_canned_analyses(self):
        a = self.ok(self.u, "POST", "/ai-analyses/generate", {"analysis_type": "completeness", "project_name": "P"})
        self.assertEqual(a["title"], "P-过程资料内容完整度检测")
        self.assertEqual(a["content"], "已对项目“P”的立项、过程记录与验收资料进行内容交叉验证:关键节点齐全,"
                                       "项目名称、技术指标与费用数据前后一致;提示补充阶段性评审结论中的签字与日期。")
        self.assertEqual((a["status"], a["progress"], a["has_result_file"]), ("completed", 0, False))
        self.assertNotIn("report", a)
        self.assertNotIn("warnings", a)
        self.assertNotIn("idempotency_key", a)
        self.assertEqual(list(a)[-3:], ["created_at", "updated_at", "has_result_file"])
        r = self.ok(self.u, "POST", "/ai-analyses/generate", {"analysis_type": " repeat ", "project_name": "Q"})
        self.assertEqual(r["analysis_type"], "repeat")
        for body, msg in [({"analysis_type": "rd_judgement", "project_name": "P"}, "不支持的 analysis_type"),
                          ({"analysis_type": "tax_risk", "project_name": "P"},
                           "税务风险检测需上传立项材料，请使用预审提交接口"),
                          ({"analysis_type": "repeat"}, "参数错误"),
                          ({"analysis_type": "repeat", "project_name": ""}, "参数错误")]:
            st, env = self.u.call("POST", "/ai-analyses/generate", body)
            self.assertEqual((st, env["code"], env["message"]), (400, 10001, msg), body)
        ids = [x["id"] for x in self.ok(self.u, "GET", "/ai-analyses")]
        self.assertLess(ids.index(r["id"]), ids.index(a["id"]))
        self.assertNotIn(a["id"], [x["id"] for x in self.ok(self.other, "GET", "/ai-analyses")])
        self.assertEqual(self.other.call("GET", "/ai-analyses/%d" % a["id"])[1]["code"], 10004)

    def test_upload_checks(self):
        def batch(files, **kw):
            return self.u.upload("/ai-analyses/batch-reviews", files, field="files", **kw)
        cases = [
            (self.audit(name="旧版.doc"), 10001, "仅支持 PDF 或 DOCX 文件（旧版 .doc 请另存为 .docx）"),
            (self.audit(data=b""), 10001, "文件内容为空"),
            (self.audit(data=b"x" * (10 * MIB + 1)), 10001, "文件不能超过 10MB"),
            (batch([("a.pdf", b"a")]), 10001, "至少选择 2 份文件"),
            (batch([("a.pdf", b"a"), ("b.pdf", b"b"), ("c.pdf", b"c")]), 10001, "一次最多上传 2 份文件"),
            (self.u.upload("/ai-analyses/audit-reviews", [("a.pdf", b"a")], field="other"), 16000, "缺少文件"),
            (self.audit(analysis_type="rd_judgement"), 10001, "不支持的 analysis_type"),
            (self.audit(project_name="项" * 201), 10001, "project_name 最长 200 个字符"),
            (self.audit(request_id="r" * 201), 10001, "request_id 最长 200 个字符"),
        ]
        for (st, env), code, msg in cases:
            self.assertEqual((env["code"], env["message"]), (code, msg))
        self.assertEqual(self.fake.submissions(), [])
        # Upper-case extensions and a file of exactly the limit pass.
        st, env = self.audit(name="立项书.PDF", data=b"x" * (10 * MIB))
        self.assertEqual(env["code"], 0, env)
        self.assertEqual(len(self.fake.submissions()[0]["parts"][0]["data"]), 10 * MIB)
        for path in ("/ai-analyses/abc", "/ai-analyses/abc/file", "/ai-analyses/0"):
            self.assertEqual(self.u.call("GET", path)[1]["code"], 10001, path)
        self.assertEqual(self.u.call("GET", "/ai-analyses/abc/export/pdf")[1]["code"], 10004)
        st, env = self.u.call("GET", "/ai-analyses/%d/export/xml" % env["data"]["id"])
        self.assertEqual((env["code"], env["message"]), (10001, "format 只支持 pdf、docx、json"))

    def test_control_characters_leave_the_name_before_it_is_sent(self):
        # A zero byte would end the name at the service: "x.exe\0.pdf" passed as a PDF.
        cases = [("x.exe\x00.pdf", "x.exe.pdf"), ("立项\x01书\x1f.pdf", "立项书.pdf"),
                 ("a\tb.docx\x7f", "ab.docx"), ("c\u0085d.pdf", "cd.pdf")]
        for i, (sent, kept) in enumerate(cases):
            st, env = self.audit("ctl-%d" % i, name=sent)
            self.assertEqual(env["code"], 0, (sent, env))
            self.assertEqual(env["data"]["source_name"], kept)
            self.assertEqual(self.fake.submissions()[-1]["parts"][0]["filename"], kept)
        st, env = self.audit(name="x.pdf\x00.doc")
        self.assertEqual(env["message"], "仅支持 PDF 或 DOCX 文件（旧版 .doc 请另存为 .docx）")
        self.assertEqual(len(self.fake.submissions()), len(cases))

    def test_one_submission_per_request_id(self):
        self.fake.submit_delay = 0.5
        results = at_once(2, lambda _: self.audit("same-req"))
        self.assertEqual([env["code"] for _, env in results], [0, 0], results)
        self.assertEqual(results[0][1]["data"]["id"], results[1][1]["data"]["id"])
        self.assertEqual(len(self.fake.submissions()), 1)
        sub = self.fake.submissions()[0]
        self.assertEqual(sub["headers"]["Idempotency-Key"], "org-501:same-req")
        self.assertEqual(sub["headers"]["Authorization"], "Bearer fake-key")
        self.assertEqual([(p["name"], p["filename"]) for p in sub["parts"]],
                         [("files", "立项书.pdf"), ("mode", None), ("public_web_check", None)])
        self.assertEqual([p["data"] for p in sub["parts"][1:]], [b"audit", b"false"])
        self.fake.submit_delay = 0
        # Sent again: the same record; from another organisation: a second submission.
        self.assertEqual(self.audit("same-req")[1]["data"]["id"], results[0][1]["data"]["id"])
        self.assertEqual(self.audit("same-req", session=self.other)[1]["code"], 0)
        self.assertEqual(len(self.fake.submissions()), 2)
        # Without a request id every submission runs once.
        self.audit()
        self.assertEqual(len(self.fake.submissions()), 3)

        self.fake.submit_status = 400
        st, env = self.audit("refused-req")
        self.assertEqual((st, env["code"], env["message"]),
                         (502, 17002, "栎评平台调用失败（HTTP 400，invalid_document）：文档无法解析"))
        st, env = self.audit("refused-req")
        self.assertEqual(env["code"], 0, env)
        self.assertEqual((env["data"]["status"], env["data"]["error_message"]),
                         ("failed", "栎评平台调用失败（HTTP 400，invalid_document）：文档无法解析"))

    def test_polling_summary_result_pdf_and_exports(self):
        st, env = self.audit("poll-req")
        a = env["data"]
        self.assertEqual((a["status"], a["source_name"], a["project_name"]), ("queued", "立项书.pdf", "立项书"))
        st, env = self.u.call("GET", "/ai-analyses/%d/file" % a["id"])
        self.assertEqual((env["code"], env["message"]), (10001, "结果文件尚未生成，请等待检测完成"))
        st, env = self.u.call("GET", "/ai-analyses/%d/export/pdf" % a["id"])
        self.assertEqual((env["code"], env["message"]), (10001, "报告尚未生成，请等待检测完成"))
        seen = [self.ok(self.u, "GET", "/ai-analyses/%d" % a["id"])["progress"] for _ in range(3)]
        self.assertEqual(seen, [30, 70, 100])
        done = self.ok(self.u, "GET", "/ai-analyses/%d" % a["id"])
        self.assertEqual(done["status"], "completed")
        self.assertEqual(done["warnings"], ["页面扫描件较多"])
        self.assertEqual(done["report"], REPORT)
        self.assertTrue(done["has_result_file"])
        self.assertEqual(done["result_file_name"], "税务风险检测报告.pdf")
        lines = done["content"].split("\n")
        self.assertEqual(lines[:5], ["研发项目立项材料预审",
                                     "综合风险等级：高；发现 2 项，其中高风险 1 项；AI 执行状态：已完成", "",
                                     "1. 【高】研发目标缺少量化指标", "   结论：需要修改（政策要求）"])
        stored = glob.glob(os.path.join(self.srv.dir, "data", "reviews", "%d-*.pdf" % a["id"]))
        self.assertEqual(len(stored), 1)
        self.assertRegex(os.path.basename(stored[0]), r"^%d-[0-9a-f-]{36}\.pdf$" % a["id"])

        st, headers, body = self.u.raw("GET", "/ai-analyses/%d/file" % a["id"])
        self.assertEqual(st, 200)
        h = headers
        self.assertEqual(h["content-type"], "application/pdf")
        self.assertEqual(h["cache-control"], "private, no-store")
        self.assertEqual(h["x-content-type-options"], "nosniff")
        self.assertEqual(h["content-disposition"],
                         "inline; filename*=UTF-8''%E7%A8%8E%E5%8A%A1%E9%A3%8E%E9%99%A9%E6%A3%80%E6%B5%8B%E6%8A%A5%E5%91%8A.pdf")
        self.assertTrue(body.startswith(b"%PDF-1.4"))
        # Gone from disk: fetched again under a new name.
        os.remove(stored[0])
        st, _, again = self.u.raw("GET", "/ai-analyses/%d/file" % a["id"])
        self.assertEqual((st, again), (200, body))
        now = glob.glob(os.path.join(self.srv.dir, "data", "reviews", "%d-*.pdf" % a["id"]))
        self.assertEqual(len(now), 1)
        self.assertNotEqual(now, stored)

        for fmt, ctype in [("DOCX", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"),
                           ("json", "application/json")]:
            st, headers, body = self.u.raw("GET", "/ai-analyses/%d/export/%s" % (a["id"], fmt))
            h = headers
            self.assertEqual((st, h["content-type"]), (200, ctype))
            self.assertTrue(h["content-disposition"].startswith("attachment; filename*=UTF-8''"))
        self.assertEqual(self.fake.requests[-1]["path"], "/api/v1/reports/rep-1/exports/json")

    def test_poll_outcomes(self):
        def submitted():
            return self.audit()[1]["data"]["id"]
        self.fake.script = [{"progress": -5}, {"status": "processing", "progress": 180},
                            {"status": "failed"}]
        aid = submitted()
        a = self.ok(self.u, "GET", "/ai-analyses/%d" % aid)
        self.assertEqual((a["status"], a["progress"]), ("processing", 0))
        self.assertEqual(self.ok(self.u, "GET", "/ai-analyses/%d" % aid)["progress"], 100)
        a = self.ok(self.u, "GET", "/ai-analyses/%d" % aid)
        self.assertEqual((a["status"], a["error_message"]), ("failed", "栎评平台任务失败，未返回具体原因"))

        self.fake.script = [{"status": "processing", "progress": 10}]
        aid = submitted()
        self.fake.task_delay = 4
        a = self.ok(self.u, "GET", "/ai-analyses/%d" % aid)
        self.assertEqual(a["status"], "queued")
        self.assertTrue(a["error_message"].startswith("调用栎评平台失败："), a["error_message"])
        self.fake.task_delay = 0
        self.fake.task_status = 404
        a = self.ok(self.u, "GET", "/ai-analyses/%d" % aid)
        self.assertEqual((a["status"], a["error_message"]),
                         ("failed", "栎评平台调用失败（HTTP 404，task_not_found）：Not Found"))

        # A report whose findings are not a list: the summary is empty, the report kept.
        self.fake.task_status = 200
        self.fake.script = [completed(report={"findings": "none"})]
        self.fake.export_status = 500
        aid = submitted()
        a = self.ok(self.u, "GET", "/ai-analyses/%d" % aid)
        self.assertEqual((a["status"], a["content"], a.get("report")), ("completed", "", {"findings": "none"}), a)
        self.assertTrue(a["error_message"].startswith("结果 PDF 保存失败：栎评平台调用失败（HTTP 500"), a)
        st, env = self.u.call("GET", "/ai-analyses/%d/file" % aid)
        self.assertEqual((st, env["code"]), (500, 17000))
        self.assertTrue(env["message"].startswith("结果 PDF 保存失败："), env)


class WithoutReviewService(unittest.TestCase):
    def test_only_canned_analyses(self):
        srv = Server().start()
        self.addCleanup(srv.cleanup)
        add_role(srv, add_user(srv, "aiuser", "Ai-pass-1234", orgs=(601,)), "ROL-AI-1", ("ai",))
        s = Session(srv, Client(srv).token("aiuser", "Ai-pass-1234"), 601)
        reason = "未配置栎评平台地址或 API Key（review.base_url / review.api_key）"
        st, env = s.call("GET", "/ai-analyses/review-config")
        self.assertEqual(env["data"], {"enabled": False, "formats": ["pdf", "docx"], "max_batch_files": 2,
                                       "max_file_mb": 10, "reason": reason})
        for path, field in [("/ai-analyses/audit-reviews", "file"), ("/ai-analyses/batch-reviews", "files")]:
            st, env = s.upload(path, [("a.pdf", b"a"), ("b.pdf", b"b")], field=field)
            self.assertEqual((st, env["code"], env["message"]), (503, 17001, reason))
        st, env = s.call("POST", "/ai-analyses/generate", {"analysis_type": "repeat", "project_name": "P"})
        self.assertEqual(env["code"], 0)
        self.assertEqual(len(s.call("GET", "/ai-analyses")[1]["data"]), 1)
        # An unfinished review kept from when the service was configured.
        with db(srv) as con:
            aid = con.execute("INSERT INTO ai_analyses (org_id, analysis_type, status, external_task_id)"
                              " VALUES (601, 'tax_risk', 'processing', 't-9')").lastrowid
        st, env = s.call("GET", "/ai-analyses/%d" % aid)
        self.assertEqual((st, env["code"], env["message"]), (503, 17001, reason))


if __name__ == "__main__":
    unittest.main(verbosity=1)
