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


# How often Server.start tries another port when the one it chose was taken meanwhile.
START_ATTEMPTS = 5


def _every_address(port, reuse=False):
    """A socket bound to `port` on every address, IPv6 and IPv4, as the server binds."""
    try:
        s = socket.socket(socket.AF_INET6)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        addr = ("::", port)
    except OSError:
        s = socket.socket()
        addr = ("0.0.0.0", port)
    try:
        if reuse:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind(addr)
    except OSError:
        s.close()
        raise
    return s


def free_port():
    """A port that no socket holds on any address at this moment."""
    with _every_address(0) as s:
        return s.getsockname()[1]


def hold_port(port):
    """A socket that keeps `port` while a server starts, or None when something already holds
    it. It never listens, and it asks for address reuse as the server does, so the server
    binds and listens alongside it; but neither a bind to port 0 (another test choosing its
    port) nor an outgoing connection's local port gets the port meanwhile."""
    try:
        return _every_address(port, reuse=True)
    except OSError:
        return None


def run_cli(args, cwd=None, env=None, timeout=30):
    """Runs a tool command; returns (exit code, stdout, stderr) as text."""
    e = dict(os.environ)
    e.update(env or {})
    p = subprocess.run([BIN] + args, cwd=cwd, env=e, capture_output=True, timeout=timeout)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


class ServerExited(RuntimeError):
    """The server ended before it answered /health."""


class Server:
    """One server process on a free port, in its own working directory."""

    def __init__(self, config=None, env=None, workdir=None, port=None, preexec=None):
        self.dir = workdir or tempfile.mkdtemp(prefix="tamrel-e2e-")
        # A port given by the caller is kept whatever happens; one chosen here is replaced
        # when another process takes it before the server binds it.
        self.chosen_port = port is None
        self.port = port or free_port()
        # "{port}" in the text stands for the server's port; without a server section
        # one is added.
        cfg = config if config is not None else ""
        if "server:" not in cfg:
            cfg = 'server:\n  port: "{port}"\n' + cfg
        self.config = cfg
        self._write_config()
        self.env = dict(os.environ)
        self.env["TAMREL_NO_LAUNCHER"] = "1"
        self.env.update(env or {})
        self.lines = []
        self.stderr = []
        self.proc = None
        self.preexec = preexec  # run in the child before the program (limits, say)
        self.program = BIN  # what start runs, relative to the working folder when not absolute

    def _write_config(self):
        with open(os.path.join(self.dir, "config.yaml"), "w") as f:
            f.write(self.config.replace("{port}", str(self.port)))

    def start(self, wait=True, args=("serve",), timeout=30):
        """Starts the program and, with `wait`, waits until it answers. A port chosen here is
        held (hold_port) until the server answers; when another process took it all the
        same, the server ends saying so: then what that start added to the working folder
        and its output are dropped, and the program starts again on another port."""
        before = set(os.listdir(self.dir))
        for attempt in range(1, START_ATTEMPTS + 1):
            hold = hold_port(self.port) if self.chosen_port else None
            try:
                self._spawn(args)
                if not wait:
                    return self
                try:
                    self.wait_ready(timeout=timeout)
                    return self
                except ServerExited:
                    if not (self.chosen_port and self.lost_port()) or attempt == START_ATTEMPTS:
                        raise
            finally:
                if hold:
                    hold.close()
            self.wait_exit()
            for name in set(os.listdir(self.dir)) - before:
                path = os.path.join(self.dir, name)
                if os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path)
                else:
                    os.remove(path)
            self.lines, self.stderr = [], []
            self.port = free_port()
            self._write_config()

    def lost_port(self):
        """Whether the server ended because another socket held its port."""
        return any(e.get("level") == "fatal" and e.get("msg") == "server exited"
                   and "bind: address already in use" in str(e.get("error", "")) for e in self.logs())

    def _spawn(self, args):
        self.proc = subprocess.Popen([self.program] + list(args), cwd=self.dir, env=self.env,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=self.preexec)
        self._readers = [
            threading.Thread(target=self._read, args=(self.proc.stdout, self.lines), daemon=True),
            threading.Thread(target=self._read, args=(self.proc.stderr, self.stderr), daemon=True),
        ]
        for t in self._readers:
            t.start()

    @staticmethod
    def _read(stream, sink):
        for raw in stream:
            sink.append(raw.decode(errors="replace"))

    def wait_ready(self, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.proc.poll() is not None:
                for t in self._readers:
                    t.join(timeout=5)
                raise ServerExited("server exited with %s:\n%s%s" % (
                    self.proc.returncode, "".join(self.lines), "".join(self.stderr)))
            try:
                # Briefly: what listens there may not be this server, nor answer at all.
                st, _, _ = self.request("GET", "/health", timeout=2)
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
