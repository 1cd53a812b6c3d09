"""The web client's browser tests against the real server on a fresh database."""
import os
import subprocess
import tempfile
import unittest
import zipfile

import openpyxl

from auth_test import add_user, db, initial_password
from harness import Server

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
WEB = os.path.join(ROOT, "web")
# The browser tests' screenshots, kept after the run beside the build.
SCREENSHOTS = os.path.join(ROOT, "build", "web-e2e-screenshots")


def big_code_rule_workbook(folder):
    """A code-rule workbook of one row, made about 5 MB large by an extra part that no
    sheet refers to (random bytes, stored uncompressed), as a workbook with pictures is."""
    path = os.path.join(folder, "编码规则-大文件.xlsx")
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "编码规则"
    ws.append(["业务类型", "编号前缀", "日期格式", "生成方式", "流水号长度", "重置周期", "启用状态", "备注"])
    ws.append(["研发预估编号", "YG", "年", "流水号", 4, "按年重置", "启用", "大文件导入"])
    wb.save(path)
    with zipfile.ZipFile(path, "a", compression=zipfile.ZIP_STORED) as z:
        z.writestr("xl/media/padding.bin", os.urandom(5 * 1024 * 1024))
    return path


def journal_workbook(folder):
    """Three journal lines of the browser test's project: 100 before 2024-02-01, then 30 and -150."""
    path = os.path.join(folder, "序时账.xlsx")
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.append(["凭证号", "日期", "摘要", "科目", "订单号", "借方", "贷方"])
    ws.append(["记-001", "2024-01-05", "工资", "研发支出/费用化支出/人员人工费用", "JR-1", 100, 0])
    ws.append(["记-002", "2024-02-01", "加班", "研发支出/费用化支出/人员人工费用/加班费", "jr 1", 30, 0])
    ws.append(["记-003", "2024-02-02", "结转", "研发支出-费用化支出-结转", "JR-1", 0, 150])
    wb.save(path)
    return path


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
        # The journal and subject-mapping pages: finance and the mapping key, one granted project.
        journal_uid = add_user(srv, "journal", "Journal-pass-135", orgs=(95,))
        add_role(srv, journal_uid, "ROL-WEB-JOURNAL", ("finance", "master_data", "master_data_subject_mappings"))
        with db(srv) as con:
            pid = con.execute("INSERT INTO projects (code, org_id, name, order_numbers) VALUES (?, 95, ?, ?)",
                              ("PRJ-WEB-JOURNAL", "序时账浏览器项目", "JR-1")).lastrowid
            con.execute("INSERT INTO user_project_permissions (user_id, project_id, authorized) VALUES (?, ?, 1)",
                        (journal_uid, pid))
        scratch = tempfile.mkdtemp(prefix="tamrel-web-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", scratch]))
        env = dict(os.environ, E2E_BIG_IMPORT=big_code_rule_workbook(scratch), E2E_OUT=SCREENSHOTS,
                   E2E_JOURNAL_ACCOUNT="journal", E2E_JOURNAL_PASSWORD="Journal-pass-135",
                   E2E_JOURNAL_FILE=journal_workbook(scratch),
                   TAMREL_URL="http://127.0.0.1:%d" % srv.port, E2E_ACCOUNT="admin",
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
        shots = sorted(l.split(None, 1)[1] for l in out.splitlines() if l.startswith("  screenshot "))
        print("\nscreenshots of the shared page parts (%d, 1440x900 and 390x844):" % len(shots))
        for path in shots:
            print("  " + path)
        for name in FORM_SCENARIOS + PROJECT_SCENARIOS + SHEET_SCENARIOS + SHARED_SCENARIOS + JOURNAL_SCENARIOS:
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

# The journal page and the subject-mapping pages.
JOURNAL_SCENARIOS = (
    "a journal imported on its page shows 期初余额 and running balances under 费用化支出",
    "a full-width subject mapping is saved and shown normalised",
)

# The page parts every administration page shares.
SHARED_SCENARIOS = (
    "administration lists and details show local times only, every page has its heading, and time columns fit",
    "a malformed record id shows the not-found state without asking the server",
    "a long value on each detail page wraps in its cell and keeps the label column",
    "on every form an empty save shows and focuses the first invalid field, marks required fields, and filling it"
    " clears its message",
    "error messages never cover the import dialog's title or buttons",
    "a code-rule import of a 5 MB file shows its progress, then a busy state, then its result",
    "an administrator without an organisation sees the notice on 单据配置 and no failed request",
    "the password page offers 返回 when opened from the menu, none when forced, and confirms the change",
)


if __name__ == "__main__":
    unittest.main(verbosity=1)
