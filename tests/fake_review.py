"""A stand-in for the outside review service, on 127.0.0.1, for the server and browser
tests: it takes submissions, answers task reads (each read advances the task one step of
its script) and exports reports. What it answers can be set while it runs, and it records
every request with its headers and form parts.

    fake = FakeReview().start()
    fake.base          # "http://127.0.0.1:<port>"
    fake.script = [...]; fake.submit_status = 400; ...
"""
import email.parser
import email.policy
import json
import re
import threading
import time
import urllib.parse

from harness import PeerServer

REPORT = {
    "id": "rep-own",
    "title": "研发项目立项材料预审",
    "summary": {"headline": "", "risk_level": "high", "document_count": 1, "finding_count": 2,
                "high_risk_count": 1, "ai_status": "completed"},
    "findings": [
        {"title": "研发目标缺少量化指标", "category": "policy", "severity": " HIGH ", "status": "needs_revision",
         "description": "立项书未给出可考核的技术指标", "recommendation": "补充关键技术指标及其测试方法"},
        {"title": "费用预算表格式不统一", "category": "quality", "severity": "medium", "status": "meets",
         "description": "", "recommendation": ""},
    ],
}

# A small valid PDF of one empty page.
PDF = (b"%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
       b"2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
       b"3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\n"
       b"trailer<</Root 1 0 R>>\n%%EOF\n")


def completed(status="completed", report=None):
    return {"status": status, "stage": "done", "progress": 100, "report_id": "rep-1",
            "report": REPORT if report is None else report, "warnings": ["页面扫描件较多"]}


class FakeReview(PeerServer):
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()
        self.listen({"POST": self._handle, "GET": self._handle})

    def reset(self):
        """Forgets the requests and goes back to the default answers."""
        self.requests = []      # {"method","path","headers","parts"}
        self.submit_status = 200
        self.submit_reply = None  # default: a queued task
        self.submit_delay = 0.0
        # Replies to successive reads of a task; the last one repeats.
        self.script = [{"status": "processing", "stage": "解析文档", "progress": 30},
                       {"status": "processing", "stage": "风险评估", "progress": 70},
                       completed()]
        self.task_status = 200
        self.task_error = None
        self.task_delay = 0.0
        self.export_status = 200
        self.export_size = None  # bytes of a padded export, None for the PDF
        self.export_name = "税务风险检测报告"
        self.reads = getattr(self, "reads", {})
        self.tasks = getattr(self, "tasks", 0)

    def submissions(self):
        with self.lock:
            return [r for r in self.requests if r["method"] == "POST"]

    # --- serving ---

    def _send(self, h, status, body, ctype="application/json", extra=()):
        if isinstance(body, (dict, list)):
            body = json.dumps(body, ensure_ascii=False).encode()
        h.send_response(status)
        h.send_header("Content-Type", ctype)
        h.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            h.send_header(k, v)
        h.end_headers()
        try:
            h.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the caller gave up waiting

    def _handle(self, h):
        length = int(h.headers.get("Content-Length") or 0)
        body = h.rfile.read(length) if length else b""
        parts = []
        if h.command == "POST" and body:
            msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
                b"Content-Type: " + h.headers["Content-Type"].encode() + b"\r\n\r\n" + body)
            for p in msg.iter_parts():
                parts.append({"name": p.get_param("name", header="content-disposition"),
                              "filename": p.get_filename(), "type": p.get_content_type(),
                              "data": p.get_payload(decode=True)})
        with self.lock:
            self.requests.append({"method": h.command, "path": h.path, "headers": dict(h.headers.items()),
                                  "parts": parts})
        if h.headers.get("Authorization") != "Bearer fake-key":
            return self._send(h, 401, {"error": {"code": "unauthorized", "message": "API Key 无效"}})
        if h.command == "POST" and h.path == "/api/v1/reviews":
            time.sleep(self.submit_delay)
            if self.submit_status != 200:
                return self._send(h, self.submit_status,
                                  {"error": {"code": "invalid_document", "message": "文档无法解析"}})
            with self.lock:
                self.tasks += 1
                task = "task-%d" % self.tasks
            reply = dict(self.submit_reply or {"status": "queued", "stage": "排队中", "progress": 0})
            reply.setdefault("task_id", task)
            return self._send(h, 200, reply)
        m = re.fullmatch(r"/api/v1/reviews/([^/]+)", h.path)
        if h.command == "GET" and m:
            time.sleep(self.task_delay)
            if self.task_status != 200:
                return self._send(h, self.task_status, self.task_error or {"error": {"code": "task_not_found"}})
            with self.lock:
                n = self.reads.get(m.group(1), 0)
                self.reads[m.group(1)] = n + 1
                step = self.script[min(n, len(self.script) - 1)]
            return self._send(h, 200, dict(step, task_id=m.group(1)))
        m = re.fullmatch(r"/api/v1/reports/([^/]+)/exports/(pdf|docx|json)", h.path)
        if h.command == "GET" and m:
            fmt = m.group(2)
            if self.export_status != 200:
                return self._send(h, self.export_status, {"error": {"code": "export_failed"}})
            if self.export_size is not None:
                data = b"x" * self.export_size
            elif fmt == "pdf":
                data = PDF
            elif fmt == "json":
                data = json.dumps(REPORT, ensure_ascii=False).encode()
            else:
                data = b"PK\x03\x04 docx of " + m.group(1).encode()
            types = {"pdf": "application/pdf", "json": "application/json",
                     "docx": "application/vnd.openxmlformats-officedocument.wordprocessingml.document"}
            name = self.export_name + "." + fmt if self.export_name else ""
            extra = [("Content-Disposition", "attachment; filename*=UTF-8''" +
                      urllib.parse.quote(name))] if self.export_name is not None else []
            return self._send(h, 200, data, types[fmt], extra)
        return self._send(h, 404, {"error": {"code": "not_found", "message": "no such path"}})


if __name__ == "__main__":
    import sys
    f = FakeReview().start()
    print(f.base, flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        sys.exit(0)
