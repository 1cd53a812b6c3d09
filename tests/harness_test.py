"""The test harness itself: a server whose port another process takes between the harness's
choice and the server's bind still starts, on another port, as if on the first try."""
import os
import socket
import unittest

import harness
from auth_test import Client, initial_password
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


if __name__ == "__main__":
    unittest.main(verbosity=1)
