"""The web client's browser tests against the real server on a fresh database."""
import os
import subprocess
import unittest

from auth_test import initial_password
from harness import Server

WEB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "web")


class Browser(unittest.TestCase):
    def test_client_against_the_server(self):
        srv = Server().start()
        self.addCleanup(srv.cleanup)
        env = dict(os.environ, TAMREL_URL="http://127.0.0.1:%d" % srv.port, E2E_ACCOUNT="admin",
                   E2E_PASSWORD=initial_password(srv), E2E_NEW_PASSWORD="Browser-pass-789")
        p = subprocess.run(["npm", "run", "e2e", "--silent"], cwd=WEB, env=env, capture_output=True,
                           timeout=600)
        out = p.stdout.decode() + p.stderr.decode()
        self.assertEqual(p.returncode, 0, out[-3000:])
        self.assertNotIn("skipped", out.strip().splitlines()[-1], out[-1000:])


if __name__ == "__main__":
    unittest.main(verbosity=1)
