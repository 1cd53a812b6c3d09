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
    store.requests          # [{"method", "bucket", "key", "query", "ok", "status", ...}]

Operations: PUT, GET and DELETE of an object; multipart uploads (initiate with ?uploads,
parts with ?partNumber=&uploadId=, completion with the XML part list whose ETags must
match, abort with DELETE ?uploadId=); listing with ?list-type=2 by prefix, max-keys (at
most 1000) and an opaque continuation token; the multi-object delete POST ?delete, whose
Content-MD5 must match the body, in quiet mode, of at most 1000 keys.

For tests: `fail_parts` (part numbers answered with 500), `fail_complete` (the completion
answered with 500), `fail_delete_batch` (the n-th delete request, from 1, answered with
500), `part_delay` (seconds each part upload takes). `uploads` holds the unfinished
multipart uploads, `parts` every accepted part as (upload id, number, size),
`delete_batches` the keys of each accepted delete request, `list_pages` the number of keys
of each listing reply, `max_parts_in_flight` the most part uploads seen at once.
"""
import base64
import email.utils
import hashlib
import hmac
import threading
import time
import urllib.parse
import uuid
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

from harness import PeerServer

# Query parameters that belong to the signed resource.
SUBRESOURCES = {"acl", "uploads", "uploadId", "partNumber", "delete", "location", "lifecycle",
                "referer", "cors", "logging", "website", "restore", "tagging", "symlink",
                "continuation-token", "response-content-type", "response-content-disposition"}


def error_xml(code, message):
    return ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>%s</Code><Message>%s"
            "</Message><RequestId>fake-request</RequestId></Error>" % (code, message)).encode()


def signature(secret, method, content_md5, content_type, date, oss_headers, resource):
    canon = "".join("%s:%s\n" % (k, oss_headers[k]) for k in sorted(oss_headers))
    to_sign = "\n".join([method, content_md5, content_type, date]) + "\n" + canon + resource
    mac = hmac.new(secret.encode(), to_sign.encode(), hashlib.sha1).digest()
    return base64.b64encode(mac).decode()


class FakeObjectStore(PeerServer):
    def __init__(self, access_key_id="test-key-id", access_key_secret="test-key-secret"):
        self.access_key_id = access_key_id
        self.access_key_secret = access_key_secret
        self.lock = threading.Lock()
        self.objects = {}
        self.requests = []
        self.fail_status = None  # answer every request with this status when set
        self.fail_parts = set()
        self.fail_complete = False
        self.fail_delete_batch = None
        self.part_delay = 0.0
        self.uploads = {}  # upload id -> {"bucket", "key", "parts": {number: bytes}}
        self.parts = []
        self.delete_batches = []
        self.list_pages = []
        self.max_parts_in_flight = 0
        self._parts_in_flight = 0
        self._delete_requests = 0
        self.listen({m: self._handle for m in ("PUT", "DELETE", "GET", "POST", "HEAD")})
        self.endpoint = self.base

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
        bucket, key, query = self._address(h)
        is_part = h.command == "PUT" and "partNumber" in dict(query)
        if is_part:
            with self.lock:
                self._parts_in_flight += 1
                self.max_parts_in_flight = max(self.max_parts_in_flight, self._parts_in_flight)
        try:
            self._handle_request(h, bucket, key, query)
        finally:
            if is_part:
                with self.lock:
                    self._parts_in_flight -= 1

    def _handle_request(self, h, bucket, key, query):
        n = int(h.headers.get("Content-Length") or 0)
        body = h.rfile.read(n) if n else b""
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
        result = self._dispatch(h.command, bucket, key, dict(query), body, h.headers)
        status, payload, ctype = result[:3]
        extra = result[3] if len(result) > 3 else {}
        record["status"] = status
        with self.lock:
            self.requests.append(record)
        return self._send(h, status, payload, ctype, extra)

    def _dispatch(self, method, bucket, key, query, body, headers):
        if method == "PUT" and key and "partNumber" in query and "uploadId" in query:
            return self._upload_part(bucket, key, query, body)
        with self.lock:
            if method == "POST" and key and "uploads" in query:
                upload_id = uuid.uuid4().hex
                self.uploads[upload_id] = {"bucket": bucket, "key": key, "parts": {}}
                return 200, ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<InitiateMultipartUploadResult><Bucket>%s</Bucket><Key>%s</Key>"
                             "<UploadId>%s</UploadId></InitiateMultipartUploadResult>"
                             % (escape(bucket), escape(key), upload_id)).encode(), "application/xml"
            if method == "POST" and key and "uploadId" in query:
                return self._complete(bucket, key, query["uploadId"], body)
            if method == "DELETE" and key and "uploadId" in query:
                if self.uploads.pop(query["uploadId"], None) is None:
                    return 404, error_xml("NoSuchUpload", "The specified upload does not exist."), "application/xml"
                return 204, b"", "text/plain"
            if method == "GET" and not key and query.get("list-type") == "2":
                return self._list(bucket, query)
            if method == "POST" and not key and "delete" in query:
                return self._delete(bucket, body, headers)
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

    def _upload_part(self, bucket, key, query, body):
        if self.part_delay:
            time.sleep(self.part_delay)
        with self.lock:
            upload = self.uploads.get(query["uploadId"])
            if upload is None or (upload["bucket"], upload["key"]) != (bucket, key):
                return 404, error_xml("NoSuchUpload", "The specified upload does not exist."), "application/xml"
            number = int(query["partNumber"])
            if number in self.fail_parts:
                return 500, error_xml("InternalError", "configured part failure"), "application/xml"
            upload["parts"][number] = body
            self.parts.append((query["uploadId"], number, len(body)))
            etag = '"%s"' % hashlib.md5(body).hexdigest().upper()
            return 200, b"", "text/plain", {"ETag": etag}

    def _complete(self, bucket, key, upload_id, body):
        upload = self.uploads.get(upload_id)
        if upload is None or (upload["bucket"], upload["key"]) != (bucket, key):
            return 404, error_xml("NoSuchUpload", "The specified upload does not exist."), "application/xml"
        if self.fail_complete:
            return 500, error_xml("InternalError", "configured completion failure"), "application/xml"
        try:
            root = ET.fromstring(body)
            listed = [(int(p.findtext("PartNumber")), p.findtext("ETag")) for p in root.iter("Part")]
        except (ET.ParseError, TypeError, ValueError):
            return 400, error_xml("MalformedXML", "The XML you provided was not well-formed."), "application/xml"
        numbers = [n for n, _ in listed]
        if not listed or numbers != sorted(set(numbers)):
            return 400, error_xml("InvalidPartOrder", "parts must be listed in ascending order"), "application/xml"
        data = b""
        for n, etag in listed:
            part = upload["parts"].get(n)
            if part is None or etag != '"%s"' % hashlib.md5(part).hexdigest().upper():
                return 400, error_xml("InvalidPart", "part %d is missing or its ETag differs" % n), "application/xml"
            data += part
        self.objects[(bucket, key)] = data
        del self.uploads[upload_id]
        return 200, ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUploadResult>"
                     "<Bucket>%s</Bucket><Key>%s</Key><ETag>\"%s-%d\"</ETag>"
                     "</CompleteMultipartUploadResult>"
                     % (escape(bucket), escape(key), hashlib.md5(data).hexdigest().upper(),
                        len(listed))).encode(), "application/xml"

    def _list(self, bucket, query):
        try:
            max_keys = int(query.get("max-keys") or 1000)
        except ValueError:
            return 400, error_xml("InvalidArgument", "max-keys is not a number"), "application/xml"
        if not 1 <= max_keys <= 1000:
            return 400, error_xml("InvalidArgument", "max-keys must be 1 to 1000"), "application/xml"
        prefix = query.get("prefix", "")
        keys = sorted(k for b, k in self.objects if b == bucket and k.startswith(prefix))
        token = query.get("continuation-token")
        if token is not None:
            try:
                after = base64.b64decode(token.encode(), validate=True).decode()
            except ValueError:
                return 400, error_xml("InvalidArgument", "invalid continuation-token"), "application/xml"
            keys = [k for k in keys if k > after]
        page, truncated = keys[:max_keys], len(keys) > max_keys
        self.list_pages.append(len(page))
        out = ["<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ListBucketResult xmlns=\"http://doc.oss-cn-hangzhou.aliyuncs.com\">",
               "<Name>%s</Name><Prefix>%s</Prefix><MaxKeys>%d</MaxKeys><KeyCount>%d</KeyCount>"
               % (escape(bucket), escape(prefix), max_keys, len(page)),
               "<IsTruncated>%s</IsTruncated>" % ("true" if truncated else "false")]
        if truncated:
            # Standard base64 of the last key: "+", "/" and "=" must survive the address.
            out.append("<NextContinuationToken>%s</NextContinuationToken>"
                       % base64.b64encode(page[-1].encode()).decode())
        for k in page:
            out.append("<Contents><Key>%s</Key><Size>%d</Size></Contents>"
                       % (escape(k), len(self.objects[(bucket, k)])))
        out.append("</ListBucketResult>")
        return 200, "".join(out).encode(), "application/xml"

    def _delete(self, bucket, body, headers):
        md5 = headers.get("Content-MD5") or ""
        if md5 != base64.b64encode(hashlib.md5(body).digest()).decode():
            return 400, error_xml("InvalidDigest", "The Content-MD5 you specified is not valid."), "application/xml"
        try:
            root = ET.fromstring(body)
        except ET.ParseError:
            return 400, error_xml("MalformedXML", "The XML you provided was not well-formed."), "application/xml"
        keys = [o.findtext("Key") for o in root.findall("Object")]
        if root.tag != "Delete" or not keys or len(keys) > 1000 or None in keys:
            return 400, error_xml("MalformedXML", "1 to 1000 objects with a key each"), "application/xml"
        if root.findtext("Quiet") != "true":
            return 400, error_xml("InvalidArgument", "the fake answers only quiet deletes"), "application/xml"
        self._delete_requests += 1
        if self.fail_delete_batch == self._delete_requests:
            return 500, error_xml("InternalError", "configured delete failure"), "application/xml"
        for k in keys:
            self.objects.pop((bucket, k), None)
        self.delete_batches.append(keys)
        return 200, b"", "application/xml"

    @staticmethod
    def _send(h, status, body, content_type, extra=None):
        h.send_response(status)
        for k, v in (extra or {}).items():
            h.send_header(k, v)
        h.send_header("Content-Type", content_type)
        h.send_header("Content-Length", str(len(body)))
        h.send_header("x-oss-request-id", "fake-request")
        h.end_headers()
        if body and h.command != "HEAD":
            h.wfile.write(body)
