"""Starts the tamrel executable in a scratch working directory and talks to it over HTTP.

Used by the end-to-end tests in this folder; nothing here knows about a feature.
"""
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

BIN = os.path.abspath(os.environ.get("TAMREL_BIN") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "build", "backend", "cmd", "server", "tamrel"))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_cli(args, cwd=None, env=None, timeout=30):
    """Runs a tool command; returns (exit code, stdout, stderr) as text."""
    e = dict(os.environ)
    e.update(env or {})
    p = subprocess.run([BIN] + args, cwd=cwd, env=e, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


class Server:
    """One server process on a free port, in its own working directory."""

    def __init__(self, config=None, env=None, workdir=None, port=None, preexec=None):
        self.dir = workdir or tempfile.mkdtemp(prefix="tamrel-e2e-")
        self.port = port or free_port()
        # "{port}" in the text stands for the server's port; without a server section
        # one is added.
        cfg = config if config is not None else ""
        if "server:" not in cfg:
            cfg = 'server:\n  port: "{port}"\n' + cfg
        cfg = cfg.replace("{port}", str(self.port))
        with open(os.path.join(self.dir, "config.yaml"), "w") as f:
            f.write(cfg)
        self.env = dict(os.environ)
        self.env["TAMREL_NO_LAUNCHER"] = "1"
        self.env.update(env or {})
        self.lines = []
        self.stderr = []
        self.proc = None
        self.preexec = preexec  # run in the child before the program (limits, say)
        self.program = BIN  # what start runs, relative to the working folder when not absolute

    def start(self, wait=True, args=("serve",), timeout=30):
        self.proc = subprocess.Popen([self.program] + list(args), cwd=self.dir, env=self.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=self.preexec)
        self._readers = [
            threading.Thread(target=self._read, args=(self.proc.stdout, self.lines), daemon=True),
            threading.Thread(target=self._read, args=(self.proc.stderr, self.stderr), daemon=True),
        ]
        for t in self._readers:
            t.start()
        if wait:
            self.wait_ready(timeout=timeout)
        return self

    @staticmethod
    def _read(stream, sink):
        for raw in stream:
            sink.append(raw.decode(errors="replace"))

    def wait_ready(self, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("server exited with %s:\n%s%s" % (
                    self.proc.returncode, "".join(self.lines), "".join(self.stderr)))
            try:
                st, _, _ = self.request("GET", "/health")
                if st == 200:
                    return
            except OSError:
                pass
            time.sleep(0.05)
        raise RuntimeError("server did not become ready")

    def request(self, method, path, body=None, headers=None, timeout=30):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            h = dict(headers or {})
            if isinstance(body, (dict, list)):
                body = json.dumps(body).encode()
                h.setdefault("Content-Type", "application/json")
            conn.request(method, path, body=body, headers=h)
            r = conn.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
        finally:
            conn.close()

    def logs(self):
        out = []
        for l in self.lines:
            try:
                out.append(json.loads(l))
            except ValueError:
                pass
        return out

    def wait_log(self, pred, timeout=10):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for e in self.logs():
                if pred(e):
                    return e
            time.sleep(0.05)
        raise AssertionError("no matching log entry in:\n" + "".join(self.lines))

    def signal(self, sig=signal.SIGINT):
        self.proc.send_signal(sig)

    def wait_exit(self, timeout=30):
        code = self.proc.wait(timeout=timeout)
        for t in self._readers:
            t.join(timeout=5)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return code

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            for s in (self.proc.stdout, self.proc.stderr):
                if not s.closed:
                    s.close()

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)
