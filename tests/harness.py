"""Starts the tamrel executable in a scratch working directory and talks to it over HTTP.

Used by the end-to-end tests in this folder; nothing here knows about a feature but the
first administrator's sign-in, which most suites begin with. PeerServer is the base of the
stand-ins for the peers the program calls.
"""
import http.client
import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

BIN = os.path.abspath(os.environ.get("TAMREL_BIN") or os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "build", "backend", "cmd", "server", "tamrel"))


def built_with_address_sanitizer(path=BIN):
    """Whether the program was built with AddressSanitizer, whose allocator keeps freed
    memory aside for a while and starts with hundreds of MB of its own: what such a program
    gives back to the system says nothing about the program. Told by the build folder the
    program stands in (backend/cmd/server/ below it); a program outside one is taken as a
    plain build."""
    build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(path)))))
    try:
        with open(os.path.join(build, "CMakeCache.txt"), encoding="utf-8") as f:
            m = re.search(r"^TAMREL_SANITIZE:STRING=(.*)$", f.read(), re.M)
    except OSError:
        return False
    return bool(m and "address" in m.group(1))


# The line in which the first start gives the first administrator's password.
PASSWORD_LINE = re.compile(r"account: admin password: (\S+)")

# How often Server.start tries another port when the one it chose was taken meanwhile.
START_ATTEMPTS = 5

# What AddressSanitizer, LeakSanitizer, UBSan and ThreadSanitizer write when they find a
# fault. A build without sanitizers never writes it; one with them may go on running after
# a report (UBSan without halt_on_error, ThreadSanitizer) or report only at its exit (leaks).
SANITIZER_REPORT = re.compile(
    r"^==\d+==ERROR: \w+Sanitizer|^WARNING: ThreadSanitizer:|: runtime error: |^SUMMARY: \w+Sanitizer:",
    re.M)


def sanitizer_report(text):
    """The sanitizer report in a program's standard error, from its first line; None when
    there is none."""
    m = SANITIZER_REPORT.search(text)
    if not m:
        return None
    return text[text.rfind("\n", 0, m.start()) + 1:]


class ProgramFailed(AssertionError):
    """A program of the build ended badly: an exit nobody expected, or a sanitizer report."""


def describe_exit(code):
    if code is not None and code < 0:
        try:
            return "signal " + signal.Signals(-code).name
        except ValueError:
            return "signal %d" % -code
    return "exit code %s" % code


def kernel_tcp_bytes():
    """The memory the kernel holds for TCP sockets (their buffers), machine-wide, from
    /proc/net/sockstat: what the streams of a server cost beyond its own memory."""
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                fields = line.split()
                return int(fields[fields.index("mem") + 1]) * os.sysconf("SC_PAGE_SIZE")
    return 0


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
    """Runs a tool command; returns (exit code, stdout, stderr) as text. The caller judges the
    exit code; a sanitizer report in the standard error fails at once."""
    e = dict(os.environ)
    e.update(env or {})
    p = subprocess.run([BIN] + args, cwd=cwd, env=e, capture_output=True, timeout=timeout)
    err = p.stderr.decode(errors="replace")
    report = sanitizer_report(err)
    if report:
        raise ProgramFailed("%s %s (%s) wrote a sanitizer report:\n%s"
                            % (BIN, " ".join(args), describe_exit(p.returncode), report[:8000]))
    return p.returncode, p.stdout.decode(), err


def at_once(n, call):
    """Runs call(0) ... call(n - 1), each on a thread of its own, all released together once
    every thread has started; what each returned, in that order (what one raised stands in
    its place)."""
    results = [None] * n
    go = threading.Barrier(n)

    def run(i):
        go.wait()
        try:
            results[i] = call(i)
        except Exception as e:  # noqa: BLE001 - the caller judges it with the other results
            results[i] = e

    threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


class ServerExited(RuntimeError):
    """The server ended before it answered /health."""


class Server:
    """One server process on a free port, in its own working directory.

    stop() (and so cleanup()) fails with ProgramFailed when the server's standard error holds
    a sanitizer report, or when its exit was not a clean one that nobody looked at: the server
    must end with 0 on the SIGINT that stop sends, or, if it ended before, must have been
    awaited by the test (wait_exit, or the ServerExited of start). A test that ends a server
    on purpose says so: signal(SIGKILL) through this object, or expect_exit(code) for another
    way.
    """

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
        # How long stop waits after SIGINT: a server still running then is killed and the stop
        # fails. Only a hang is caught here; sanitizer builds end slowly on a busy machine.
        self.stop_timeout = 120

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
        # What stop judges is this run's alone.
        self._stderr_from = len(self.stderr)
        self._expected_exits = {0}
        self._exit_seen = False
        self._judged = False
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
                self._exit_seen = True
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
        """Sends `sig` to the server. SIGKILL says the test ends the server on purpose."""
        if sig == signal.SIGKILL:
            self.expect_exit(-signal.SIGKILL)
        self.proc.send_signal(sig)

    def expect_exit(self, *codes):
        """Lets this run of the server end with one of `codes` (a signal as its negative
        number, as subprocess gives it) without failing the stop."""
        self._expected_exits.update(int(c) for c in codes)

    def wait_exit(self, timeout=30):
        """Waits for the server to end and returns its exit code, which the caller judges."""
        code = self.proc.wait(timeout=timeout)
        self._exit_seen = True
        self._close_output()
        return code

    def _close_output(self):
        # The readers end at the end of the output; a report written at exit is read whole.
        for t in self._readers:
            t.join(timeout=10)
        for s in (self.proc.stdout, self.proc.stderr):
            if not s.closed:
                s.close()

    def stop(self):
        """Ends the server with SIGINT and judges how it ended (see the class)."""
        if not self.proc or self._judged:
            return
        self._judged = True
        problems = []
        judge_code = not self._exit_seen
        if self.proc.poll() is None:
            judge_code = True
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(timeout=self.stop_timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                problems.append("still running %d s after SIGINT, killed" % self.stop_timeout)
        self._close_output()
        code = self.proc.returncode
        if judge_code and not problems and code not in self._expected_exits:
            problems.append("ended with %s" % describe_exit(code))
        err = "".join(self.stderr[self._stderr_from:])
        report = sanitizer_report(err)
        if report:
            problems.append("its standard error holds a sanitizer report")
        if problems:
            raise ProgramFailed("server in %s: %s\n--- standard error:\n%s" % (
                self.dir, "; ".join(problems), report[:8000] if report else err[-4000:]))

    def cleanup(self):
        try:
            self.stop()
        finally:
            shutil.rmtree(self.dir, ignore_errors=True)


class Client:
    """JSON calls against one server; replies as (status, envelope)."""

    def __init__(self, srv):
        self.srv = srv

    def call(self, method, path, body=None, token=None, headers=None):
        h = dict(headers or {})
        if token is not None:
            h["Authorization"] = "Bearer " + token
        st, _, raw = self.srv.request(method, "/api/v1" + path, body=body, headers=h)
        return st, json.loads(raw)

    def login(self, account, password, headers=None):
        return self.call("POST", "/auth/login", {"account": account, "password": password}, headers=headers)

    def token(self, account, password):
        st, env = self.login(account, password)
        assert st == 200, env
        return env["data"]["token"]


def initial_password(srv, timeout=5):
    """The first administrator's password, from the server's standard error; once it is
    there, the first start's seed data is stored."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        m = PASSWORD_LINE.search("".join(srv.stderr))
        if m:
            return m.group(1)
        time.sleep(0.05)
    raise AssertionError("no password line in:\n" + "".join(srv.stderr))


def admin_token(c, srv, new_password="Admin-pass-123"):
    """Signs in as the first administrator and makes the forced password change; the new token."""
    first = c.token("admin", initial_password(srv))
    st, env = c.call("PUT", "/auth/me/password",
                     {"old_password": initial_password(srv), "new_password": new_password}, token=first)
    assert st == 200, env
    return env["data"]["token"]


class PeerServer:
    """A stand-in for a peer that the program calls: a threaded HTTP server on a free port
    of 127.0.0.1 that logs nothing. listen() binds it (`port` and `base` are known from
    then on), start() begins to answer and stop() ends it."""
    httpd = None

    def listen(self, handlers, protocol="HTTP/1.1"):
        """Binds the port; each request will go to handlers[its method](the request's
        handler), in a thread of its own."""
        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = protocol

            def log_message(self, *args):
                pass

        for method, handle in handlers.items():
            setattr(Handler, "do_" + method, lambda request, handle=handle: handle(request))
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.httpd.server_address[1]
        self.base = "http://127.0.0.1:%d" % self.port
        return self

    def start(self):
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        return self

    def stop(self):
        if self.httpd:
            self.httpd.shutdown()
            self.httpd.server_close()
