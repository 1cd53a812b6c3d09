"""A stand-in for the release update source on 127.0.0.1, and helpers that build signed
releases: a manifest with its detached Ed25519 signature (made by the openssl tool), the
package zip holding the program, and offline ".upgrade" packages.

    key = "build/test-release-key.pem"       # the key pair the test program trusts
    rel = Release("v0.1.0", program_bytes)    # zip + manifest
    src = FakeUpdateSource(rel, key).start()
    src.source                                # the manifest address for upgrade.source
    src.status["/manifest.json.sig"] = 404    # answer a path with another status
    write_package(path, rel, key)             # an offline package of the same release
"""
import base64
import hashlib
import io
import json
import os
import subprocess
import tarfile
import tempfile
import zipfile

from harness import PeerServer


def fake_program(version_output, exit_code=0):
    """A shell script that answers "version" with the given text."""
    return ("#!/bin/sh\nif [ \"$1\" = version ]; then printf '%%s' '%s'; exit %d; fi\nexit 0\n"
            % (version_output, exit_code)).encode()


def make_zip(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data in entries:
            info = zipfile.ZipInfo(name)
            info.external_attr = 0o755 << 16
            z.writestr(info, data)
    return buf.getvalue()


def sign(key_path, data):
    """Base64 of the Ed25519 signature over the exact bytes, as published beside them."""
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key_path, "-in", f.name],
                             check=True, capture_output=True).stdout
    return base64.b64encode(sig)


class Release:
    """One release: the package zip and its manifest (bytes as published)."""

    def __init__(self, version, program, url="", platform="linux-amd64", zip_bytes=None,
                 min_upgrade_from=None, released_at="2026-03-01T08:00:00+08:00"):
        self.version = version
        self.zip = zip_bytes if zip_bytes is not None else make_zip([("tamrel", program)])
        self.platform = platform
        self.min_upgrade_from = min_upgrade_from
        self.released_at = released_at
        self.url = url

    def manifest(self):
        m = {"version": self.version, "released_at": self.released_at,
             "artifacts": {self.platform: {"url": self.url, "sha256": hashlib.sha256(self.zip).hexdigest(),
                                           "size": len(self.zip)}}}
        if self.min_upgrade_from:
            m["min_upgrade_from"] = self.min_upgrade_from
        return json.dumps(m, indent=2).encode()


def write_package(path, release, key_path, entries=None):
    """An offline package: manifest.json, manifest.json.sig and the zip (or `entries`)."""
    manifest = release.manifest()
    if entries is None:
        entries = [("manifest.json", manifest), ("manifest.json.sig", sign(key_path, manifest)),
                   ("tamrel-linux-amd64.zip", release.zip)]
    with tarfile.open(path, "w") as t:
        for name, data in entries:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    return path


class FakeUpdateSource(PeerServer):
    """Serves /manifest.json, /manifest.json.sig and /package.zip of one release."""

    def __init__(self, release, key_path):
        self.release = release
        self.key_path = key_path
        self.status = {}  # path -> status answered instead of 200
        self.extra = b""  # bytes sent after the package
        self.requests = []

    def _get(self, h):
        self.requests.append(h.path)
        manifest = self.release.manifest()
        bodies = {"/manifest.json": manifest,
                  "/manifest.json.sig": sign(self.key_path, manifest),
                  "/package.zip": self.release.zip + self.extra}
        status = self.status.get(h.path, 200 if h.path in bodies else 404)
        body = bodies.get(h.path, b"") if status == 200 else b"no"
        h.send_response(status)
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        h.wfile.write(body)

    def start(self):
        self.listen({"GET": self._get}, protocol="HTTP/1.0")
        self.source = self.base + "/manifest.json"
        if not self.release.url:
            self.release.url = self.base + "/package.zip"
        return PeerServer.start(self)
