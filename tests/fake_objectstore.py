"""A stand-in for an Aliyun-OSS-compatible object store, on 127.0.0.1, for the server
tests. Requests are addressed by path (/<bucket>/<key>, as a client does for an IP
endpoint) or by host (<bucket>.<host>). Every request must carry a "Date" within 15
minutes and an "Authorization: OSS <id>:<signature>" whose signature (base64 of
HMAC-SHA1 over method, Content-MD5, Content-Type, Date, the x-oss- headers and the
resource) matches the key pair; otherwise the store answers 403 with the service's
XML error. Objects live in memory; every request is recorded.

    store = FakeObjectStore(access_key_id="id", access_key_secret="secret").start()
    store.endpoint          # "http://127.0.0.1:<port>"
    store.objects           # {(bucket, key): bytes}
    store.requests          # [{"method", "bucket", "key", "subresource", "ok", "status", ...}]

Operations: PUT and DELETE of an object, GET of an object. Further operations (multipart
upload, listing, batch deletion) are dispatched by subresource in `_dispatch` and can be
added there.
"""
import base64
import email.utils
import hashlib
import hmac
import http.server
import threading
import time
import urllib.parse

# Query parameters that belong to the signed resource.
SUBRESOURCES = {"acl", "uploads", "uploadId", "partNumber", "delete", "location", "lifecycle",
                "referer", "cors", "logging", "website", "restore", "tagging", "symlink",
                "response-content-type", "response-content-disposition"}


def error_xml(code, message):
    return ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>%s</Code><Message>%s"
            "</Message><RequestId>fake-request</RequestId></Error>" % (code, message)).encode()


def signature(secret, method, content_md5, content_type, date, oss_headers, resource):
    canon = "".join("%s:%s\n" % (k, oss_headers[k]) for k in sorted(oss_headers))
    to_sign = "\n".join([method, content_md5, content_type, date]) + "\n" + canon + resource
    mac = hmac.new(secret.encode(), to_sign.encode(), hashlib.sha1).digest()
    return base64.b64encode(mac).decode()


class FakeObjectStore:
    def __init__(self, access_key_id="test-key-id", access_key_secret="test-key-secret"):
        self.access_key_id = access_key_id
        self.access_key_secret = access_key_secret
        self.lock = threading.Lock()
        self.objects = {}
        self.requests = []
        self.fail_status = None  # answer every request with this status when set
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_PUT(self):
                fake._handle(self)

            def do_DELETE(self):
                fake._handle(self)

            def do_GET(self):
                fake._handle(self)

            def do_POST(self):
                fake._handle(self)

            def do_HEAD(self):
                fake._handle(self)

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.port = self.httpd.server_address[1]
        self.endpoint = "http://127.0.0.1:%d" % self.port

    def start(self):
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def ops(self, method=None):
        """(method, bucket, key) of the accepted requests, in order."""
        with self.lock:
            return [(r["method"], r["bucket"], r["key"]) for r in self.requests
                    if r["ok"] and (method is None or r["method"] == method)]

    def _address(self, h):
        """(bucket, key, query pairs) of a request."""
        parsed = urllib.parse.urlsplit(h.path)
        path = urllib.parse.unquote(parsed.path)
        query = urllib.parse.parse_qsl(parsed.query, keep_blank_values=True)
        host = (h.headers.get("Host") or "").split(":")[0]
        if host and not host.replace(".", "").isdigit() and host != "localhost" and "." in host:
            bucket = host.split(".", 1)[0]
            return bucket, path.lstrip("/"), query
        bucket, _, key = path.lstrip("/").partition("/")
        return bucket, key, query

    def _check(self, h, bucket, key, query):
        auth = h.headers.get("Authorization") or ""
        date = h.headers.get("Date") or ""
        if not auth.startswith("OSS ") or ":" not in auth:
            return "AccessDenied", "missing or malformed Authorization"
        key_id, _, sig = auth[4:].partition(":")
        if key_id != self.access_key_id:
            return "InvalidAccessKeyId", "unknown access key id"
        try:
            when = email.utils.parsedate_to_datetime(date).timestamp()
        except (TypeError, ValueError):
            return "AccessDenied", "missing or malformed Date"
        if abs(when - time.time()) > 15 * 60:
            return "RequestTimeTooSkewed", "Date too far from now"
        sub = sorted((k, v) for k, v in query if k in SUBRESOURCES)
        resource = "/%s/%s" % (bucket, key) if bucket else "/"
        if sub:
            resource += "?" + "&".join(k if v == "" else "%s=%s" % (k, v) for k, v in sub)
        oss = {k.lower(): v.strip() for k, v in h.headers.items() if k.lower().startswith("x-oss-")}
        want = signature(self.access_key_secret, h.command, h.headers.get("Content-MD5") or "",
                         h.headers.get("Content-Type") or "", date, oss, resource)
        if not hmac.compare_digest(want, sig):
            return "SignatureDoesNotMatch", "The request signature we calculated does not match"
        return None

    def _handle(self, h):
        n = int(h.headers.get("Content-Length") or 0)
        body = h.rfile.read(n) if n else b""
        bucket, key, query = self._address(h)
        record = {"method": h.command, "bucket": bucket, "key": key, "query": query,
                  "headers": dict(h.headers.items()), "size": len(body), "ok": False}
        problem = self._check(h, bucket, key, query)
        if problem is None and self.fail_status:
            problem = ("InternalError", "configured failure")
        if problem is not None:
            status = self.fail_status if problem[0] == "InternalError" else 403
            record["status"] = status
            with self.lock:
                self.requests.append(record)
            return self._send(h, status, error_xml(*problem), "application/xml")
        record["ok"] = True
        status, payload, ctype = self._dispatch(h.command, bucket, key, dict(query), body)
        record["status"] = status
        with self.lock:
            self.requests.append(record)
        return self._send(h, status, payload, ctype)

    def _dispatch(self, method, bucket, key, query, body):
        with self.lock:
            if method == "PUT" and key and not query:
                self.objects[(bucket, key)] = body
                return 200, b"", "text/plain"
            if method == "DELETE" and key and not query:
                self.objects.pop((bucket, key), None)
                return 204, b"", "text/plain"
            if method in ("GET", "HEAD") and key and not query:
                data = self.objects.get((bucket, key))
                if data is None:
                    return 404, error_xml("NoSuchKey", "The specified key does not exist."), "application/xml"
                return 200, data if method == "GET" else b"", "application/octet-stream"
        return 501, error_xml("NotImplemented", "operation not supported by the fake"), "application/xml"

    @staticmethod
    def _send(h, status, body, content_type):
        h.send_response(status)
        h.send_header("Content-Type", content_type)
        h.send_header("Content-Length", str(len(body)))
        h.send_header("x-oss-request-id", "fake-request")
        h.end_headers()
        if body and h.command != "HEAD":
            h.wfile.write(body)
