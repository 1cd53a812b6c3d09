"""The web client's browser tests against the real server on a fresh database."""
import os
import subprocess
import unittest

from auth_test import add_user, db, initial_password
from harness import Server

WEB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "web")


def add_role(srv, uid, code, modules):
    """A role holding `modules`, given to user `uid`."""
    with db(srv) as con:
        rid = con.execute("INSERT INTO roles (code, name) VALUES (?, ?)", (code, code)).lastrowid
        for module in modules:
            con.execute("INSERT INTO role_module_permissions (role_id, module, enabled) VALUES (?, ?, 1)",
                        (rid, module))
        con.execute("INSERT INTO user_roles (user_id, role_id) VALUES (?, ?)", (uid, rid))


class Browser(unittest.TestCase):
    def test_client_against_the_server(self):
        srv = Server().start()
        self.addCleanup(srv.cleanup)
        password = initial_password(srv)
        # Only the report centre with two of its reports.
        add_role(srv, add_user(srv, "reporter", "Report-pass-123", orgs=(71,)), "ROL-WEB-REPORT",
                 ("report", "report_worktime", "report_rd_aux"))
        add_role(srv, add_user(srv, "twoorgs", "Orgs-pass-456", orgs=(72, 73)), "ROL-WEB-ORGS", ("dashboard",))
        add_user(srv, "elsewhere", "Else-pass-789", orgs=(74,))
        # One account in two organisations: a form switched off in one leaves the other plain.
        add_role(srv, add_user(srv, "formsadmin", "Forms-pass-246", orgs=(81, 82)), "ROL-WEB-FORMS",
                 ("system_config", "project", "permission_management", "master_data", "master_data_code_rules"))
        # The project pages: an organisation of its own, still without projects.
        add_role(srv, add_user(srv, "projects", "Projects-pass-135", orgs=(91,)), "ROL-WEB-PROJECTS", ("project",))
        # One organisation's project user for the sheet pages.
        add_role(srv, add_user(srv, "sheeter", "Sheets-pass-135", orgs=(83,)), "ROL-WEB-SHEETS", ("project", "dashboard"))
        env = dict(os.environ, TAMREL_URL="http://127.0.0.1:%d" % srv.port, E2E_ACCOUNT="admin",
                   E2E_PASSWORD=password, E2E_NEW_PASSWORD="Browser-pass-789",
                   E2E_REPORT_ACCOUNT="reporter", E2E_REPORT_PASSWORD="Report-pass-123",
                   E2E_ORGS_ACCOUNT="twoorgs", E2E_ORGS_PASSWORD="Orgs-pass-456", E2E_FOREIGN_ORG_ID="74",
                   E2E_FORMS_ACCOUNT="formsadmin", E2E_FORMS_PASSWORD="Forms-pass-246",
                   E2E_SHEETS_ACCOUNT="sheeter", E2E_SHEETS_PASSWORD="Sheets-pass-135",
                   E2E_PROJECT_ACCOUNT="projects", E2E_PROJECT_PASSWORD="Projects-pass-135")
        p = subprocess.run(["npm", "run", "e2e", "--silent"], cwd=WEB, env=env, capture_output=True,
                           timeout=600)
        out = p.stdout.decode() + p.stderr.decode()
        self.assertEqual(p.returncode, 0, out[-3000:])
        self.assertNotIn("skipped", out.strip().splitlines()[-1], out[-1000:])
        for name in FORM_SCENARIOS + PROJECT_SCENARIOS + SHEET_SCENARIOS:
            self.assertIn("ok - " + name, out.splitlines(), out[-2000:])


# The pages of form settings, code rules and approval flows.
FORM_SCENARIOS = (
    "switching a form off in 单据配置 marks it （已停用） for that organisation only",
    "a two-step approval flow made on the page is listed with its steps",
    "a code rule is made, shown and listed; the import reports its result or its error",
)

# The project list, form and batch-number dialog.
PROJECT_SCENARIOS = (
    "a project made in the form is listed as PRJ-<year>-01",
    "a filled import template is imported and listed",
    "a batch number is generated in the dialog of the project head",
)

# The project sheet pages.
SHEET_SCENARIOS = (
    "on 预算表 the details add up to 50.01, the sheet is saved and made effective with its snapshot",
    "the application sheet shows the project, and once effective its picture and no edit",
)


if __name__ == "__main__":
    unittest.main(verbosity=1)
