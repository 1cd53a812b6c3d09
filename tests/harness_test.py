"""The test harness itself: a server whose port another process takes between the harness's
choice and the server's bind still starts, on another port, as if on the first try; a
server that ends badly, or writes a sanitizer report, fails the test that ran it; and the
SQLite back end of the suites on every back end answers statements as the server clients
do."""
import os
import shutil
import signal
import socket
import sys
import tempfile
import textwrap
import types
import unittest

import harness
from auth_test import Client, initial_password
from dbservers import SQLiteDatabase
from harness import Server


class LostPort(unittest.TestCase):
    def taken_port_first(self):
        """Makes the harness's next choice a port that a listener on every address holds,
        as when another process takes the free port before the server binds it."""
        taker = socket.socket()
        self.addCleanup(taker.close)
        taker.bind(("0.0.0.0", 0))
        taker.listen()
        taken = taker.getsockname()[1]
        real = harness.free_port
        picks = iter([taken])
        harness.free_port = lambda: next(picks, None) or real()
        self.addCleanup(setattr, harness, "free_port", real)
        return taken

    def test_a_server_whose_port_is_taken_starts_on_another(self):
        # A fresh folder, and one that already holds a file of the caller's (a launcher's
        # program link, say): the failed start leaves nothing behind but what was there.
        for kept in ((), ("program",)):
            with self.subTest(kept=kept):
                taken = self.taken_port_first()
                srv = Server()
                self.addCleanup(srv.cleanup)
                for name in kept:
                    with open(os.path.join(srv.dir, name), "w") as f:
                        f.write("x")
                self.assertEqual(srv.port, taken)
                srv.start()
                self.assertNotEqual(srv.port, taken)
                st, _, _ = srv.request("GET", "/health")
                self.assertEqual(st, 200)
                with open(os.path.join(srv.dir, "config.yaml")) as f:
                    self.assertIn('port: "%d"' % srv.port, f.read())
                # The output is the running server's alone: no fatal entry of the failed
                # start, and the first administrator's password is the one that signs in.
                self.assertFalse([e for e in srv.logs() if e.get("level") == "fatal"])
                self.assertTrue(Client(srv).token("admin", initial_password(srv)))
                self.assertEqual(sorted(os.listdir(srv.dir)), sorted(("config.yaml", "data") + kept))

    def test_a_port_the_caller_gave_is_not_replaced(self):
        with socket.socket() as taker:
            taker.bind(("0.0.0.0", 0))
            taker.listen()
            srv = Server(port=taker.getsockname()[1])
            self.addCleanup(srv.cleanup)
            with self.assertRaises(harness.ServerExited) as cm:
                srv.start()
            self.assertIn("bind: address already in use", str(cm.exception))
            self.assertEqual(srv.port, taker.getsockname()[1])


# A stand-in for the server: says it is ready once its SIGINT handler is in place, then does
# what its argument says, at once or on SIGINT.
FAKE = textwrap.dedent("""\
    import os, signal, sys, time
    mode = sys.argv[1]
    LEAK = ("=================================================================\\n"
            "==4242==ERROR: LeakSanitizer: detected memory leaks\\n\\n"
            "Direct leak of 24 byte(s) in 1 object(s) allocated from:\\n"
            "    #0 0x4f2a in operator new(unsigned long)\\n\\n"
            "SUMMARY: AddressSanitizer: 24 byte(s) leaked in 1 allocation(s).\\n")
    RACE = ("==================\\nWARNING: ThreadSanitizer: data race (pid=4242)\\n"
            "  Write of size 8 at 0x7b04 by thread T1:\\n")
    ASAN = ("==4242==ERROR: AddressSanitizer: heap-use-after-free on address 0x6020\\n"
            "READ of size 1 at 0x6020 thread T0\\n")
    UBSAN = "backend/platform/decimal/decimal.cpp:88:17: runtime error: signed integer overflow\\n"
    def on_int(*_):
        if mode == "leak at exit":
            sys.stderr.write(LEAK); sys.stderr.flush(); os._exit(23)
        if mode == "leak at exit, exit 0":
            sys.stderr.write(LEAK); sys.stderr.flush(); os._exit(0)
        if mode == "exit 3 on SIGINT":
            os._exit(3)
        if mode == "ignores SIGINT":
            return
        os._exit(0)
    signal.signal(signal.SIGINT, on_int)
    sys.stderr.write("a line of its own on standard error\\n")
    if mode == "race while running":
        sys.stderr.write(RACE)
    if mode == "use after free while running":
        sys.stderr.write(ASAN)
    if mode == "overflow while running":
        sys.stderr.write(UBSAN)
    sys.stderr.flush()
    print('{"msg": "ready", "pid": %d}' % os.getpid(), flush=True)
    if mode == "exit 1 by itself":
        os._exit(1)
    while True:
        time.sleep(60)
""")


class EndOfAServer(unittest.TestCase):
    def fake(self, mode):
        srv = Server()
        self.addCleanup(shutil.rmtree, srv.dir, True)
        self.addCleanup(lambda: srv.proc.poll() is None and srv.proc.kill())
        with open(os.path.join(srv.dir, "fake.py"), "w") as f:
            f.write(FAKE)
        srv.program = sys.executable
        srv.start(wait=False, args=(os.path.join(srv.dir, "fake.py"), mode))
        srv.wait_log(lambda e: e.get("msg") == "ready" and e.get("pid") == srv.proc.pid, timeout=60)
        return srv

    def test_stop_fails_on_a_bad_end_or_a_sanitizer_report(self):
        # (what the server does, what the test does before stop, what the failure says)
        cases = [
            ("leak at exit", None, "sanitizer report"),
            ("leak at exit, exit 0", None, "LeakSanitizer: detected memory leaks"),
            ("race while running", None, "WARNING: ThreadSanitizer: data race"),
            ("use after free while running", None, "AddressSanitizer: heap-use-after-free"),
            ("overflow while running", None, "runtime error: signed integer overflow"),
            ("exit 3 on SIGINT", None, "ended with exit code 3"),
            ("exit 1 by itself", "wait for the end unseen", "ended with exit code 1"),
            ("runs", "os.kill SIGKILL", "ended with signal SIGKILL"),
            ("ignores SIGINT", "short stop time-out", "still running 2 s after SIGINT"),
            # A sanitizer report fails even where the test expects the end it got.
            ("leak at exit", "expect 23", "LeakSanitizer"),
            ("use after free while running", "signal SIGKILL", "heap-use-after-free"),
        ]
        for mode, before, said in cases:
            with self.subTest(mode=mode, before=before):
                srv = self.fake(mode)
                self.before_stop(srv, before)
                with self.assertRaises(harness.ProgramFailed) as cm:
                    srv.stop()
                self.assertIn(said, str(cm.exception))
                # Judged once: the cleanup after a failed stop does not fail again.
                srv.stop()

    def test_stop_passes_an_end_the_test_expected(self):
        cases = [
            ("runs", None),
            ("runs", "signal SIGKILL"),
            ("runs", "os.kill SIGKILL, expect -9"),
            ("exit 3 on SIGINT", "expect 3"),
            ("exit 1 by itself", "wait_exit"),
        ]
        for mode, before in cases:
            with self.subTest(mode=mode, before=before):
                srv = self.fake(mode)
                self.before_stop(srv, before)
                srv.stop()
                self.assertIn("a line of its own on standard error\n", srv.stderr)

    def test_each_start_is_judged_on_its_own_output(self):
        srv = self.fake("leak at exit")
        with self.assertRaises(harness.ProgramFailed):
            srv.stop()
        srv.start(wait=False, args=(os.path.join(srv.dir, "fake.py"), "runs"))
        srv.wait_log(lambda e: e.get("msg") == "ready" and e.get("pid") == srv.proc.pid, timeout=60)
        srv.stop()

    def test_a_command_with_a_sanitizer_report_fails(self):
        real = harness.BIN
        self.addCleanup(setattr, harness, "BIN", real)
        d = tempfile.mkdtemp(prefix="tamrel-e2e-")
        self.addCleanup(shutil.rmtree, d, True)
        script = os.path.join(d, "tool")
        with open(script, "w") as f:
            f.write("#!/bin/sh\necho \"==77==ERROR: AddressSanitizer: stack-buffer-overflow\" >&2\nexit \"$1\"\n")
        os.chmod(script, 0o755)
        harness.BIN = script
        for code in ("0", "1"):
            with self.subTest(code=code):
                with self.assertRaises(harness.ProgramFailed) as cm:
                    harness.run_cli([code])
                self.assertIn("stack-buffer-overflow", str(cm.exception))

    @staticmethod
    def before_stop(srv, before):
        if before is None:
            return
        if before == "wait for the end unseen":
            srv.proc.wait()
        elif before == "wait_exit":
            assert srv.wait_exit() == 1
        elif before == "os.kill SIGKILL":
            os.kill(srv.proc.pid, signal.SIGKILL)
        elif before == "os.kill SIGKILL, expect -9":
            srv.expect_exit(-signal.SIGKILL)
            os.kill(srv.proc.pid, signal.SIGKILL)
        elif before == "signal SIGKILL":
            srv.signal(signal.SIGKILL)
        elif before == "short stop time-out":
            srv.stop_timeout = 2
        elif before.startswith("expect "):
            srv.expect_exit(int(before.split()[1]))
        else:
            raise ValueError(before)


class SQLiteStatements(unittest.TestCase):
    def test_a_script_is_split_between_statements_and_rows_come_as_texts(self):
        folder = tempfile.mkdtemp(prefix="tamrel-sqlite-statements-")
        self.addCleanup(shutil.rmtree, folder, True)
        os.makedirs(os.path.join(folder, "data"))

        class Database(SQLiteDatabase):
            srv = types.SimpleNamespace(dir=folder)

        # A ";" inside a literal does not end a statement; the last needs no ";".
        self.assertEqual(Database.sql("CREATE TABLE t (a TEXT, b INTEGER, c REAL);\n"
                                      "INSERT INTO t VALUES ('x;y', 1, NULL);\n"
                                      "INSERT INTO t VALUES ('it''s; ok', 2, 2.5)"), [])
        # The rows of every statement, in order, as PostgreSQL's and MariaDB's clients give them.
        self.assertEqual(Database.sql("SELECT a, b, c FROM t ORDER BY b; SELECT COUNT(*) FROM t;"),
                         [("x;y", "1", ""), ("it's; ok", "2", "2.5"), ("2",)])
        with self.assertRaises(ValueError):
            Database.sql("INSERT INTO t VALUES ('open; 3, 3)")
        self.assertEqual(Database.sql("SELECT COUNT(*) FROM t"), [("2",)])


if __name__ == "__main__":
    unittest.main(verbosity=1)
