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


def add_role(srv, uid, code, modules):
    """A role holding `modules`, given to user `uid`."""
    with db(srv) as con:
        rid = con.execute("INSERT INTO roles (code, name) VALUES (?, ?)", (code, code)).lastrowid
        for module in modules:
            con.execute("INSERT INTO role_module_permissions (role_id, module, enabled) VALUES (?, ?, 1)",
                        (rid, module))
        con.execute("INSERT INTO user_roles (user_id, role_id) VALUES (?, ?)", (uid, rid))


def hr_attendance_fixture(srv, folder):
    """The HR page's account "hrclerk" in organisation 84, a work log there of 张三 on
    2024-03-05 (by name), and an attendance workbook of 张三 on that day and the next."""
    add_role(srv, add_user(srv, "hrclerk", "Hr-pass-135", orgs=(84,)), "ROL-WEB-HR", ("hr", "dashboard"))
    with db(srv) as con:
        pid = con.execute("INSERT INTO projects (code, name, org_id) VALUES ('PRJ-WEB-HR', '人事浏览器项目', 84)").lastrowid
        wl = con.execute("INSERT INTO work_logs (project_id, work_date) VALUES (?, '2024-03-05')", (pid,)).lastrowid
        con.execute("INSERT INTO work_log_tasks (work_log_id, seq, operator) VALUES (?, 1, '张三')", (wl,))
    path = os.path.join(folder, "考勤.xlsx")
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.append(["姓名", "日期", "上班时间", "下班时间", "工作时长", "备注"])
    ws.append(["张三", "2024-03-05", "8:30 AM", "8:30 PM", 8, ""])
    ws.append(["张三", "2024-03-06", "08:30", "17:30", 8, ""])
    wb.save(path)
    return path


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
        scratch = tempfile.mkdtemp(prefix="tamrel-web-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", scratch]))
        hr_import = hr_attendance_fixture(srv, scratch)
        env = dict(os.environ, E2E_BIG_IMPORT=big_code_rule_workbook(scratch), E2E_OUT=SCREENSHOTS,
                   TAMREL_URL="http://127.0.0.1:%d" % srv.port, E2E_ACCOUNT="admin",
                   E2E_PASSWORD=password, E2E_NEW_PASSWORD="Browser-pass-789",
                   E2E_REPORT_ACCOUNT="reporter", E2E_REPORT_PASSWORD="Report-pass-123",
                   E2E_ORGS_ACCOUNT="twoorgs", E2E_ORGS_PASSWORD="Orgs-pass-456", E2E_FOREIGN_ORG_ID="74",
                   E2E_FORMS_ACCOUNT="formsadmin", E2E_FORMS_PASSWORD="Forms-pass-246",
                   E2E_SHEETS_ACCOUNT="sheeter", E2E_SHEETS_PASSWORD="Sheets-pass-135",
                   E2E_PROJECT_ACCOUNT="projects", E2E_PROJECT_PASSWORD="Projects-pass-135",
                   E2E_HR_ACCOUNT="hrclerk", E2E_HR_PASSWORD="Hr-pass-135", E2E_HR_IMPORT=hr_import)
        p = subprocess.run(["npm", "run", "e2e", "--silent"], cwd=WEB, env=env, capture_output=True,
                           timeout=600)
        out = p.stdout.decode() + p.stderr.decode()
        self.assertEqual(p.returncode, 0, out[-3000:])
        self.assertNotIn("skipped", out.strip().splitlines()[-1], out[-1000:])
        shots = sorted(l.split(None, 1)[1] for l in out.splitlines() if l.startswith("  screenshot "))
        print("\nscreenshots of the shared page parts (%d, 1440x900 and 390x844):" % len(shots))
        for path in shots:
            print("  " + path)
        for name in FORM_SCENARIOS + PROJECT_SCENARIOS + SHEET_SCENARIOS + SHARED_SCENARIOS + HR_SCENARIOS:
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

# 人事管理.
HR_SCENARIOS = (
    "attendance imported on 人事管理 is listed, and deleting it shows the delete check's message",
)


if __name__ == "__main__":
    unittest.main(verbosity=1)
