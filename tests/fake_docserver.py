"""A stand-in for the document-server gateway, on 127.0.0.1, for the server and browser
tests. It answers the editor-configuration request (recording its parameters in the order
they came), serves converted PDFs (also behind chains of redirects), and serves a stub of
the editor script "web-apps/apps/api/documents/api.js" whose editor records the
configuration it is opened with. It can also play the gateway's side of local document
storage: download a document through its "dl" address and save one with a signature.

    fake = FakeDocServer().start()
    fake.base                      # "http://127.0.0.1:<port>", the gateway_base
    fake.editor_requests           # [{"path", "query": [(name, value), ...], "params": {...}}]
    fake.editor_reply = (200, b"not json")   # override the next replies
    fake.pdfs["/cache/out.pdf"] = PDF        # what a converted address serves
    fake.pdf_url("/cache/out.pdf", redirects=2)
    fake.stub_configs              # configurations the stub editor was opened with
    fake.stop()
"""
import base64
import hashlib
import hmac
import json
import threading
import time
import urllib.parse
import urllib.request

from harness import PeerServer

# A small valid PDF of one empty page.
PDF = (b"%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
       b"2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
       b"3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\n"
       b"trailer<</Root 1 0 R>>\n%%EOF\n")

# The editor script: DocsAPI.DocEditor(placeholder id, config) shows a marker in the
# placeholder, keeps the configuration in window.__docEditorConfig and posts it back to
# the fake (a simple text/plain request, so no preflight is needed).
API_JS = r"""
(function () {
  var base = %(base)s;
  function DocEditor(id, config) {
    window.__docEditorConfig = config;
    var el = document.getElementById(id);
    if (el) {
      var marker = document.createElement('div');
      marker.className = 'fake-doc-editor';
      marker.textContent = '文档编辑器 ' + ((config && config.document && config.document.title) || '');
      el.appendChild(marker);
    }
    try {
      fetch(base + '/__stub/config', {method: 'POST', mode: 'no-cors',
        headers: {'Content-Type': 'text/plain'}, body: JSON.stringify(config)});
    } catch (e) {}
    this.destroyEditor = function () { if (el) el.innerHTML = ''; };
    this.downloadAs = function () {};
  }
  window.DocsAPI = {DocEditor: DocEditor};
})();
"""


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def sign_hs256(claims, secret, header=None, alg="HS256"):
    """A compact JWT of `claims` signed with HMAC (HS256 unless `alg` says otherwise)."""
    digest = {"HS256": hashlib.sha256, "HS384": hashlib.sha384, "HS512": hashlib.sha512}[alg]
    head = header if header is not None else {"alg": alg, "typ": "JWT"}
    signing_input = b64url(json.dumps(head, separators=(",", ":")).encode()) + "." + \
        b64url(json.dumps(claims, separators=(",", ":"), ensure_ascii=False).encode())
    mac = hmac.new(secret.encode() if isinstance(secret, str) else secret,
                   signing_input.encode(), digest).digest()
    return signing_input + "." + b64url(mac)


def save_signature(key, body, secret, ttl=300, **extra):
    """The gateway's save signature over `body` for the document `key`."""
    claims = {"file": key, "sha256": hashlib.sha256(body).hexdigest(), "exp": int(time.time()) + ttl}
    claims.update(extra)
    return sign_hs256(claims, secret)


class FakeDocServer(PeerServer):
    def __init__(self):
        self.lock = threading.Lock()
        self.editor_requests = []
        self.stub_configs = []
        self.pdf_requests = []
        self.editor_reply = None  # (status, bytes) instead of the built configuration
        self.pdfs = {"/cache/files/converted.pdf": PDF}
        self.listen({"GET": self._get, "POST": self._post})

    def pdf_url(self, path, redirects=0):
        """The address of a served PDF, behind `redirects` redirects on this host."""
        if redirects:
            return "%s/redirect/%d%s" % (self.base, redirects, path)
        return self.base + path

    # ---- editor configuration

    def build_config(self, params):
        storage = params.get("storage", "")
        url = params.get("dl", "") if storage == "local" else "oss:" + params.get("file", "")
        cfg = {
            "documentType": "word",
            "document": {"fileType": "docx", "key": params.get("ver", "") or params.get("file", ""),
                         "title": params.get("title", ""), "url": url},
            "editorConfig": {"mode": params.get("mode", "edit"), "lang": params.get("lang", ""),
                             "user": {"id": params.get("uid", ""), "name": params.get("uname", "")}},
        }
        if storage == "local":
            cfg["editorConfig"]["callbackUrl"] = params.get("save", "")
        return cfg

    def _get(self, h):
        parsed = urllib.parse.urlsplit(h.path)
        path = parsed.path
        if path == "/api/editor-config":
            query = urllib.parse.parse_qsl(parsed.query, keep_blank_values=True)
            params = dict(query)
            with self.lock:
                self.editor_requests.append({"path": h.path, "query": query, "params": params})
                reply = self.editor_reply
            if reply is None:
                reply = (200, json.dumps(self.build_config(params), ensure_ascii=False).encode())
            return self._send(h, reply[0], reply[1], "application/json")
        if path == "/web-apps/apps/api/documents/api.js":
            body = (API_JS % {"base": json.dumps(self.base)}).encode()
            return self._send(h, 200, body, "application/javascript")
        if path.startswith("/redirect/"):
            rest = path[len("/redirect/"):]
            n, _, target = rest.partition("/")
            target = "/" + target
            nxt = "/redirect/%d%s" % (int(n) - 1, target) if int(n) > 1 else target
            with self.lock:
                self.pdf_requests.append(path)
            return self._send(h, 302, b"", "text/plain", {"Location": self.base + nxt})
        with self.lock:
            body = self.pdfs.get(path)
            self.pdf_requests.append(path)
        if body is None:
            return self._send(h, 404, b"no such converted file", "text/plain")
        return self._send(h, 200, body, "application/pdf")

    def _post(self, h):
        n = int(h.headers.get("Content-Length") or 0)
        body = h.rfile.read(n)
        if h.path == "/__stub/config":
            try:
                cfg = json.loads(body.decode())
            except ValueError:
                cfg = body.decode(errors="replace")
            with self.lock:
                self.stub_configs.append(cfg)
            return self._send(h, 204, b"", "text/plain")
        return self._send(h, 404, b"", "text/plain")

    @staticmethod
    def _send(h, status, body, content_type, headers=None):
        h.send_response(status)
        h.send_header("Content-Type", content_type)
        h.send_header("Content-Length", str(len(body)))
        h.send_header("Access-Control-Allow-Origin", "*")
        for k, v in (headers or {}).items():
            h.send_header(k, v)
        h.end_headers()
        if body:
            h.wfile.write(body)

    # ---- the gateway's side of local storage

    @staticmethod
    def download(dl_url, timeout=30):
        """GET the "dl" address; (status, body)."""
        try:
            with urllib.request.urlopen(dl_url, timeout=timeout) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    @staticmethod
    def save(save_url, body, signature, timeout=60):
        """PUT the "save" address with the signature header; (status, body)."""
        req = urllib.request.Request(save_url, data=body, method="PUT",
                                     headers={"X-Onlyoffice-Signature": signature,
                                              "Content-Type": "application/octet-stream"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()
