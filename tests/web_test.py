"""The web client's browser tests against the real server on a fresh database."""
import datetime
import json
import os
import re
import subprocess
import tempfile
import unittest
import zipfile

import openpyxl

from ai_test import review_config
from auth_test import add_role, add_user, db, initial_password
from fake_review import FakeReview
from harness import Server
from project_documents_test import APPLICATION_KEY, FakeDocServer, enable_templates, onlyoffice_config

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


def catalog_workbooks(folder):
    """The import files of the catalogue pages' test: one new piece of equipment, a process
    that lists the equipment SB-<year>-01 twice, and materials updating M-1 and adding one."""
    year = datetime.date.today().year
    for name, rows in (
            ("equipments.xlsx", [["设备编码", "名称", "型号", "资产编号"], ["E-2", "天平", "TP-1", "ZC-2"]]),
            ("processes.xlsx", [["工序编号", "工序名称", "所用设备号", "基础用时(分)"],
                                ["P-1", "烘干", "SB-%d-01,SB-%d-01" % (year, year), 30]]),
            ("materials.xlsx", [["物料编码", "物料名称", "规格", "单位", "分类"],
                                ["M-1", "螺栓", "M8", "个", "标准件"], ["M-3", "垫片", "", "个", ""]])):
        wb = openpyxl.Workbook()
        for row in rows:
            wb.active.append(row)
        wb.save(os.path.join(folder, name))
    return folder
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


def hr_attendance_fixture(srv, folder):
    """The HR page's account "hrclerk" in organisation 87, a work log there of 张三 on
    2024-03-05 (by name), and an attendance workbook of 张三 on that day and the next."""
    add_role(srv, add_user(srv, "hrclerk", "Hr-pass-135", orgs=(87,)), "ROL-WEB-HR", ("hr", "dashboard"))
    with db(srv) as con:
        pid = con.execute("INSERT INTO projects (code, name, org_id) VALUES ('PRJ-WEB-HR', '人事浏览器项目', 87)").lastrowid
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


def worklog_fixture(srv):
    """The work-log pages' account "worklogger" in organisation 101 with a granted project
    (order number WL-1); 日志张三 of its register attended 8 h on 2025-01-10 and has 5.5 h
    booked that day in another project's log; a log of the account dated 2024-12-05, a
    month closed by a stored labour-cost summary. Gives the project's and that log's ids."""
    uid = add_user(srv, "worklogger", "Worklog-pass-135", orgs=(101,))
    add_role(srv, uid, "ROL-WEB-WORKLOG", ("project", "dashboard"))
    with db(srv) as con:
        pid = con.execute("INSERT INTO projects (code, name, org_id, order_numbers) VALUES"
                          " ('PRJ-WEB-WL', '日志浏览器项目', 101, 'WL-1')").lastrowid
        other = con.execute("INSERT INTO projects (code, name, org_id) VALUES ('PRJ-WEB-WL2', '日志另一项目', 101)").lastrowid
        con.execute("INSERT INTO user_project_permissions (user_id, project_id, authorized) VALUES (?, ?, 1)", (uid, pid))
        con.execute("INSERT INTO members (id, code, org_id, name) VALUES (10101, 'MBR-WEB-WL1', 101, '日志张三')")
        con.execute("INSERT INTO hr_monthly_records (org_id, member_id, record_type, name, month, work_date, start_time,"
                    " end_time, work_hours) VALUES (101, 10101, 'attendance', '日志张三', '2025-01', '2025-01-10', '08:00',"
                    " '17:00', 8)")
        booked = con.execute("INSERT INTO work_logs (project_id, code, work_date, status, order_numbers) VALUES"
                             " (?, 'RZ-2025-90', '2025-01-10', 'draft', 'X')", (other,)).lastrowid
        con.execute("INSERT INTO work_log_tasks (work_log_id, seq, hours, operator_member_id, operator, duty_type)"
                    " VALUES (?, 1, 5.5, 10101, '日志张三', 'principal')", (booked,))
        con.execute("INSERT INTO aggregate_reports (org_id, report_type, report_no, period_value, generated_by)"
                    " VALUES (101, 'rd_labor_cost_summary', 'WEB-WL-LOCK', '2024-12', '浏览器')")
        locked = con.execute("INSERT INTO work_logs (project_id, creator_user_id, code, work_date, status, order_numbers,"
                             " template_key) VALUES (?, ?, 'RZ-2024-90', '2024-12-05', 'draft', 'WL-1', 'work_log_v1')",
                             (pid, uid)).lastrowid
        con.execute("INSERT INTO work_log_tasks (work_log_id, seq, hours, operator_member_id, operator, duty_type)"
                    " VALUES (?, 1, 3, 10101, '日志张三', 'principal')", (locked,))
    return pid, locked
REPORTS_MONTH = "2025-03"
FINANCE_MONTH = "2025-03"


def granted_project(con, uid, org, code, name, **cols):
    """A project of organisation `org` (with further columns `cols`) that user `uid` is
    granted; gives its id."""
    names = ["code", "name", "org_id", *cols]
    pid = con.execute("INSERT INTO projects (%s) VALUES (%s)" % (", ".join(names), ", ".join("?" * len(names))),
                      (code, name, org, *cols.values())).lastrowid
    con.execute("INSERT INTO user_project_permissions (user_id, project_id, authorized) VALUES (?, ?, 1)", (uid, pid))
    return pid


def finance_pages_fixture(srv):
    """The finance forms' account "financeweb" in organisation 151 with one granted project."""
    uid = add_user(srv, "financeweb", "Finance-pass-135", orgs=(151,))
    add_role(srv, uid, "ROL-WEB-FINANCE", ("finance",))
    with db(srv) as con:
        granted_project(con, uid, 151, "PRJ-WEB-EQ", "设备费浏览器项目")
    # The fuel-and-power report's account "burnweb" in organisation 152 with one equipment task.
    add_role(srv, add_user(srv, "burnweb", "Burn-pass-135", orgs=(152,)), "ROL-WEB-BURN", ("finance",))
    with db(srv) as con:
        pid = con.execute("INSERT INTO projects (code, name, org_id) VALUES ('PRJ-WEB-RB', '燃动浏览器项目', 152)").lastrowid
        wl = con.execute("INSERT INTO work_logs (project_id, code, work_date, status) VALUES (?, 'RZ-WEB-RB', ?,"
                         " 'effective')", (pid, FINANCE_MONTH + "-05")).lastrowid
        con.execute("INSERT INTO work_log_tasks (work_log_id, seq, hours, equipment) VALUES (?, 1, 50, '燃气锅炉')", (wl,))
    # The pass-rate report's account "productweb" in organisation 153 with a granted project
    # whose three 拉伸试验 results hold two qualified.
    uid = add_user(srv, "productweb", "Product-pass-135", orgs=(153,))
    add_role(srv, uid, "ROL-WEB-PRODUCTS", ("report", "report_rd_product_trial_pass_rate"))
    with db(srv) as con:
        pid = granted_project(con, uid, 153, "PRJ-WEB-RQ", "合格率浏览器项目")
        doc = con.execute("INSERT INTO inspection_docs (org_id, project_id, code) VALUES (153, ?, 'JC-WEB-RQ')",
                          (pid,)).lastrowid
        for seq, conclusion in enumerate(("qualified", "unqualified", "qualified")):
            con.execute("INSERT INTO inspection_doc_items (doc_id, seq, test_item, test_standard, conclusion)"
                        " VALUES (?, ?, '拉伸试验', 'GB/T 228.1', ?)", (doc, seq + 1, conclusion))


def form_export_fixture(srv, folder):
    """The form-export dialog's account "formexporter" in organisation 181 with one granted
    project; gives the path where the test leaves the downloaded workbook."""
    uid = add_user(srv, "formexporter", "Formexport-pass-135", orgs=(181,))
    add_role(srv, uid, "ROL-WEB-FORMEXPORT", ("project",))
    with db(srv) as con:
        granted_project(con, uid, 181, "PRJ-WEB-FX", "表单导出项目", budget="88.5", status="implementing")
    return os.path.join(folder, "form-export.xlsx")


def check_form_export_download(test, path):
    """The workbook the dialog downloaded, as openpyxl reads it."""
    ws = openpyxl.load_workbook(path).active
    test.assertEqual(ws.title, "立项申请表")
    rows = list(ws.iter_rows(values_only=True))
    test.assertEqual((rows[0][0], rows[0][9]), ("项目编码", "项目总预算"))
    test.assertEqual([(r[0], r[9], r[12]) for r in rows[1:]], [("PRJ-WEB-FX", 88.5, "实施中")])


def report_pages_fixture(srv):
    """The report pages' account "reportweb" in organisation 121 with the salary
    allocation's key, and 张三's effective work log, attendance and pay of REPORTS_MONTH."""
    add_role(srv, add_user(srv, "reportweb", "Reports-pass-135", orgs=(121,)), "ROL-WEB-REPORTS",
             ("report", "report_rd_salary_allocation"))
    with db(srv) as con:
        pid = con.execute("INSERT INTO projects (code, name, org_id) VALUES ('PRJ-WEB-RS', '报表浏览器项目', 121)").lastrowid
        wl = con.execute("INSERT INTO work_logs (project_id, code, work_date, status) VALUES (?, 'RZ-WEB-RS', ?, 'effective')",
                         (pid, REPORTS_MONTH + "-03")).lastrowid
        con.execute("INSERT INTO work_log_tasks (work_log_id, seq, operator, hours) VALUES (?, 1, '张三', 6)", (wl,))
        con.execute("INSERT INTO hr_monthly_records (org_id, record_type, name, month, work_date, work_hours)"
                    " VALUES (121, 'attendance', '张三', ?, ?, 8)", (REPORTS_MONTH, REPORTS_MONTH + "-03"))
        con.execute("INSERT INTO hr_monthly_records (org_id, record_type, name, month, salary, social_insurance,"
                    " housing_fund) VALUES (121, 'social_security', '张三', ?, 8000, 1600, 800)", (REPORTS_MONTH,))


def final_budget_fixture(srv):
    """The 决算表 page's account "budgetweb" in organisation 145 with a granted project whose
    journal books 12,350 yuan of expensed and 5,000 yuan of capitalised 人员人工费用."""
    uid = add_user(srv, "budgetweb", "Budgetweb-pass-135", orgs=(145,))
    add_role(srv, uid, "ROL-WEB-FINAL-BUDGET", ("project",))
    with db(srv) as con:
        pid = granted_project(con, uid, 145, "PRJ-WEB-FB", "决算浏览器项目")
        for code, debit in (("43010201", "12350"), ("43010101", "5000")):
            con.execute("INSERT INTO journal_entries (org_id, project_id, account_code, entry_date, debit, credit)"
                        " VALUES (145, ?, ?, '2025-03-01', ?, '0')", (pid, code, debit))
    return pid


def project_documents_fixture(srv):
    """The project-document pages' account "projdocs" in organisation 171 with a granted
    project (code PRJ-WEB-DOC) whose company has enabled 项目立项书. Gives the project id."""
    uid = add_user(srv, "projdocs", "Projdocs-pass-135", orgs=(171,))
    add_role(srv, uid, "ROL-WEB-PROJDOCS", ("project",))
    with db(srv) as con:
        pid = granted_project(con, uid, 171, "PRJ-WEB-DOC", "文档浏览器项目")
    enable_templates(srv, 171, [APPLICATION_KEY])
    return pid


LEDGER_YEAR = "2024"


def ledger_pages_fixture(srv):
    """The ledger page's account "ledgerweb" in organisation 141 with the ledger's key and
    a granted project with capitalised and expensed journal lines of LEDGER_YEAR, among
    them one voucher line of two capitalised accounts."""
    uid = add_user(srv, "ledgerweb", "Ledger-pass-135", orgs=(141,))
    add_role(srv, uid, "ROL-WEB-LEDGER", ("report", "report_rd_aux"))
    with db(srv) as con:
        pid = granted_project(con, uid, 141, "PRJ-WEB-RX", "辅助账浏览器项目")
        for code, voucher, debit in (("43010201", "记-L1", 80), ("43010101", "记-L2", 1000), ("43010102", "记-L2", 500)):
            con.execute("INSERT INTO journal_entries (org_id, project_id, account_code, entry_date, voucher_no, summary,"
                        " debit, credit) VALUES (141, ?, ?, ?, ?, '研发投入', ?, 0)",
                        (pid, code, LEDGER_YEAR + "-05-06", voucher, debit))


def dashboard_fixture(srv):
    """The dashboard and project-overview pages' account "dashweb" in organisation 191 with a
    granted project of budget 0.05 (万元) that spent 612.5 on R&D, and an effective work log
    whose signer 甲 has not signed."""
    uid = add_user(srv, "dashweb", "Dashweb-pass-135", orgs=(191,))
    add_role(srv, uid, "ROL-WEB-DASHBOARD", ("dashboard", "project"))
    with db(srv) as con:
        pid = granted_project(con, uid, 191, "PRJ-WEB-DASH", "仪表盘浏览器项目", budget=0.05, status="implementing")
        con.execute("INSERT INTO journal_entries (org_id, project_id, account_code, entry_date, debit, credit)"
                    " VALUES (191, ?, '43010201', ?, 612.5, 0)", (pid, "%d-02-01" % datetime.date.today().year))
        wl = con.execute("INSERT INTO work_logs (project_id, code, work_date, status) VALUES"
                         " (?, 'RZ-WEB-DASH', ?, 'effective')", (pid, "%d-02-03" % datetime.date.today().year)).lastrowid
        con.execute("INSERT INTO work_log_tasks (work_log_id, seq, operator, hours, duty_type)"
                    " VALUES (?, 1, '仪表盘甲', 300, 'principal')", (wl,))
    return pid


def backup_config(folder):
    """数据备份 of the suite's server: one local target in `folder` keeping three copies,
    encrypted, and a schedule that fires only on 29 February."""
    return ('backup:\n  enabled: true\n  schedule: "0 3 29 2 *"\n  passphrase: "web-backup-pass"\n'
            '  targets:\n    - type: local\n      path: "%s"\n      keep: 3\n' % folder)


def org_leaver_fixture(srv):
    """The account "orgleaver" (named so) in organisations 221 to 224, holding
    system_config and permission_management, for leaving the current organisation in
    each of the three ways."""
    uid = add_user(srv, "orgleaver", "Orgleaver-pass-135", orgs=(221, 222, 223, 224))
    add_role(srv, uid, "ROL-WEB-ORGLEAVER", ("system_config", "permission_management"))
    return dict(E2E_ORGLEAVER_ACCOUNT="orgleaver", E2E_ORGLEAVER_PASSWORD="Orgleaver-pass-135",
                E2E_ORGLEAVER_ORGS="221,222,223,224")


def list_failure_fixture(srv):
    """The refused lists' account "listweb" in organisation 241, holding the modules of the
    member, material, project, work-log and user lists, with one row in each: the member
    列表张三, the material 列表螺栓, and a granted project 列表浏览器项目 whose work log
    RZ-WEB-LIST is of this year. The cut journal read's account "cutweb" in organisation
    242 with finance, whose password the test changes to end its session."""
    uid = add_user(srv, "listweb", "Listweb-pass-135", orgs=(241,))
    add_role(srv, uid, "ROL-WEB-LISTS", ("project", "master_data", "master_data_members", "master_data_materials",
                                         "permission_management"))
    with db(srv) as con:
        con.execute("INSERT INTO members (code, org_id, name) VALUES ('MBR-WEB-LIST', 241, '列表张三')")
        con.execute("INSERT INTO materials (org_id, code, name) VALUES (241, 'M-WEB-LIST', '列表螺栓')")
        pid = granted_project(con, uid, 241, "PRJ-WEB-LIST", "列表浏览器项目")
        con.execute("INSERT INTO work_logs (project_id, creator_user_id, code, work_date, status) VALUES"
                    " (?, ?, 'RZ-WEB-LIST', ?, 'draft')", (pid, uid, "%d-01-15" % datetime.date.today().year))
    add_role(srv, add_user(srv, "cutweb", "Cutweb-pass-135", orgs=(242,)), "ROL-WEB-CUT", ("finance",))
    return dict(E2E_LISTS_ACCOUNT="listweb", E2E_LISTS_PASSWORD="Listweb-pass-135", E2E_LISTS_PROJECT=str(pid),
                E2E_CUT_ACCOUNT="cutweb", E2E_CUT_PASSWORD="Cutweb-pass-135")


def backup_fixture(srv):
    """The backup page's account "backupweb" in organisation 201 with system_config."""
    add_role(srv, add_user(srv, "backupweb", "Backupweb-pass-135", orgs=(201,)), "ROL-WEB-BACKUP", ("system_config",))


class Browser(unittest.TestCase):
    def test_client_against_the_server(self):
        # The AI page talks to a stand-in review service.
        fake = FakeReview().start()
        self.addCleanup(fake.stop)
        # The project-document pages talk to a stand-in document-server gateway.
        docserver = FakeDocServer().start()
        self.addCleanup(docserver.stop)
        # 数据备份 writes its copies into a folder of its own.
        backup_dir = tempfile.mkdtemp(prefix="tamrel-web-backups-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", backup_dir]))
        srv = Server(config=review_config(fake) + onlyoffice_config(docserver.base) + backup_config(backup_dir)).start()
        self.addCleanup(srv.cleanup)
        password = initial_password(srv)
        # Only the report centre with two of its reports.
        add_role(srv, add_user(srv, "reporter", "Report-pass-123", orgs=(71,)), "ROL-WEB-REPORT",
                 ("report", "report_worktime", "report_rd_aux"))
        add_role(srv, add_user(srv, "twoorgs", "Orgs-pass-456", orgs=(72, 73)), "ROL-WEB-ORGS", ("dashboard",))
        add_user(srv, "elsewhere", "Else-pass-789", orgs=(74,))
        # One account in two organisations: a form switched off in one leaves the other plain.
        add_role(srv, add_user(srv, "formsadmin", "Forms-pass-246", orgs=(81, 82)), "ROL-WEB-FORMS",
                 ("system_config", "project", "permission_management", "master_data", "master_data_code_rules",
                  "master_data_members"))
        # The project pages: an organisation of its own, still without projects.
        add_role(srv, add_user(srv, "projects", "Projects-pass-135", orgs=(91,)), "ROL-WEB-PROJECTS", ("project",))
        # One organisation's project user for the sheet pages.
        add_role(srv, add_user(srv, "sheeter", "Sheets-pass-135", orgs=(83,)), "ROL-WEB-SHEETS", ("project", "dashboard"))
        # A person of that organisation's R&D register for the members sheet.
        with db(srv) as con:
            con.execute("INSERT INTO members (id, code, org_id, name, gender, phone, id_card, title)"
                        " VALUES (8301, 'MBR-WEB-01', 83, '浏览器成员', '女', '13800008301', '110101199001018301', '工程师')")
        # The personnel pages: an organisation of its own.
        add_role(srv, add_user(srv, "memberkeeper", "Members-pass-135", orgs=(84,)), "ROL-WEB-MEMBERS",
                 ("master_data", "master_data_members"))
        # The intangible-asset register and the order numbers of the application sheet.
        add_role(srv, add_user(srv, "assets", "Assets-pass-135", orgs=(85,)), "ROL-WEB-ASSETS", ("project", "finance"))
        add_role(srv, add_user(srv, "aiweb", "Aiweb-pass-135", orgs=(95,)), "ROL-WEB-AI", ("ai",))
        # The catalogue pages: an organisation of its own with empty catalogues.
        add_role(srv, add_user(srv, "catalogs", "Catalogs-pass-135", orgs=(86,)), "ROL-WEB-CATALOGS",
                 ("master_data", "master_data_materials", "master_data_equipments", "master_data_processes"))
        # The journal and subject-mapping pages: finance and the mapping key, one granted project.
        journal_uid = add_user(srv, "journal", "Journal-pass-135", orgs=(96,))
        add_role(srv, journal_uid, "ROL-WEB-JOURNAL", ("finance", "master_data", "master_data_subject_mappings"))
        with db(srv) as con:
            pid = con.execute("INSERT INTO projects (code, org_id, name, order_numbers) VALUES (?, 96, ?, ?)",
                              ("PRJ-WEB-JOURNAL", "序时账浏览器项目", "JR-1")).lastrowid
            con.execute("INSERT INTO user_project_permissions (user_id, project_id, authorized) VALUES (?, ?, 1)",
                        (journal_uid, pid))
        # The estimate page: organisation 115, one granted project with a draft issue of M9.
        materials_uid = add_user(srv, "materials", "Materials-pass-135", orgs=(115,))
        add_role(srv, materials_uid, "ROL-WEB-MATERIALS", ("project",))
        with db(srv) as con:
            materials_pid = con.execute("INSERT INTO projects (code, org_id, name) VALUES (?, 115, ?)",
                                        ("PRJ-WEB-ESTIMATE", "研发预估浏览器项目")).lastrowid
            con.execute("INSERT INTO user_project_permissions (user_id, project_id, authorized) VALUES (?, ?, 1)",
                        (materials_uid, materials_pid))
            issue = con.execute("INSERT INTO material_docs (org_id, project_id, creator_user_id, doc_type, code,"
                                " doc_date, status) VALUES (115, ?, ?, 'issue', 'DJ-WEB-01', '2024-05-01', 'draft')",
                                (materials_pid, materials_uid)).lastrowid
            con.execute("INSERT INTO material_doc_items (doc_id, seq, material_code, material_name, unit, qty)"
                        " VALUES (?, 1, 'M9', '焊丝', 'kg', 2)", (issue,))
        # The material-document and inspection pages: an organisation of its own.
        add_role(srv, add_user(srv, "matdocs", "Matdocs-pass-135", orgs=(111,)), "ROL-WEB-MATDOCS", ("project",))
        # Attachments and archives: organisation 131, one member without attachments.
        add_role(srv, add_user(srv, "archivist", "Archive-pass-135", orgs=(131,)), "ROL-WEB-ARCHIVE",
                 ("archive", "master_data", "master_data_members"))
        with db(srv) as con:
            con.execute("INSERT INTO members (id, code, org_id, name, position, hire_date)"
                        " VALUES (13101, 'MBR-WEB-ARC', 131, '档案成员', '工程师', '2023-04-01')")
        # 模板配置: organisation 161 with an untouched template library.
        add_role(srv, add_user(srv, "templater", "Templates-pass-135", orgs=(161,)), "ROL-WEB-TEMPLATES",
                 ("system_config",))
        scratch = tempfile.mkdtemp(prefix="tamrel-web-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", scratch]))
        catalog_files = catalog_workbooks(tempfile.mkdtemp(dir=scratch))
        hr_import = hr_attendance_fixture(srv, scratch)
        worklog_project, worklog_locked = worklog_fixture(srv)
        report_pages_fixture(srv)
        final_budget_project = final_budget_fixture(srv)
        form_export_file = form_export_fixture(srv, scratch)
        finance_pages_fixture(srv)
        projdocs_project = project_documents_fixture(srv)
        ledger_pages_fixture(srv)
        dashboard_project = dashboard_fixture(srv)
        env = dict(os.environ, E2E_FORMEXPORT_ACCOUNT="formexporter", E2E_FORMEXPORT_PASSWORD="Formexport-pass-135",
                   E2E_FORMEXPORT_FILE=form_export_file, E2E_BIG_IMPORT=big_code_rule_workbook(scratch), E2E_OUT=SCREENSHOTS,
                   E2E_JOURNAL_ACCOUNT="journal", E2E_JOURNAL_PASSWORD="Journal-pass-135",
                   E2E_JOURNAL_FILE=journal_workbook(scratch),
                   TAMREL_URL="http://127.0.0.1:%d" % srv.port, E2E_ACCOUNT="admin",
                   E2E_PASSWORD=password, E2E_NEW_PASSWORD="Browser-pass-789",
                   E2E_REPORT_ACCOUNT="reporter", E2E_REPORT_PASSWORD="Report-pass-123",
                   E2E_ORGS_ACCOUNT="twoorgs", E2E_ORGS_PASSWORD="Orgs-pass-456", E2E_FOREIGN_ORG_ID="74",
                   E2E_FORMS_ACCOUNT="formsadmin", E2E_FORMS_PASSWORD="Forms-pass-246",
                   E2E_SHEETS_ACCOUNT="sheeter", E2E_SHEETS_PASSWORD="Sheets-pass-135", E2E_SHEETS_MEMBER_ID="8301",
                   E2E_PROJECT_ACCOUNT="projects", E2E_PROJECT_PASSWORD="Projects-pass-135",
                   E2E_MEMBERS_ACCOUNT="memberkeeper", E2E_MEMBERS_PASSWORD="Members-pass-135",
                   E2E_ASSETS_ACCOUNT="assets", E2E_ASSETS_PASSWORD="Assets-pass-135",
                   E2E_AI_ACCOUNT="aiweb", E2E_AI_PASSWORD="Aiweb-pass-135",
                   E2E_CATALOG_ACCOUNT="catalogs", E2E_CATALOG_PASSWORD="Catalogs-pass-135",
                   E2E_CATALOG_FILES=catalog_files,
                   E2E_HR_ACCOUNT="hrclerk", E2E_HR_PASSWORD="Hr-pass-135", E2E_HR_IMPORT=hr_import,
                   E2E_MATERIALS_ACCOUNT="materials", E2E_MATERIALS_PASSWORD="Materials-pass-135",
                   E2E_MATERIALS_PROJECT=str(materials_pid),
                   E2E_WORKLOG_ACCOUNT="worklogger", E2E_WORKLOG_PASSWORD="Worklog-pass-135",
                   E2E_WORKLOG_PROJECT_ID=str(worklog_project), E2E_WORKLOG_LOCKED_ID=str(worklog_locked),
                   E2E_MATDOCS_ACCOUNT="matdocs", E2E_MATDOCS_PASSWORD="Matdocs-pass-135",
                   E2E_REPORTS_ACCOUNT="reportweb", E2E_REPORTS_PASSWORD="Reports-pass-135",
                   E2E_REPORTS_MONTH=REPORTS_MONTH,
                   E2E_FINANCE_ACCOUNT="financeweb", E2E_FINANCE_PASSWORD="Finance-pass-135",
                   E2E_FINANCE_MONTH=FINANCE_MONTH, E2E_BURN_ACCOUNT="burnweb", E2E_BURN_PASSWORD="Burn-pass-135",
                   E2E_PRODUCTS_ACCOUNT="productweb", E2E_PRODUCTS_PASSWORD="Product-pass-135",
                   E2E_LEDGER_ACCOUNT="ledgerweb", E2E_LEDGER_PASSWORD="Ledger-pass-135", E2E_LEDGER_YEAR=LEDGER_YEAR,
                   E2E_ARCHIVE_ACCOUNT="archivist", E2E_ARCHIVE_PASSWORD="Archive-pass-135",
                   E2E_ARCHIVE_MEMBER_ID="13101",
                   E2E_FINAL_BUDGET_ACCOUNT="budgetweb", E2E_FINAL_BUDGET_PASSWORD="Budgetweb-pass-135",
                   E2E_FINAL_BUDGET_PROJECT=str(final_budget_project),
                   E2E_TEMPLATES_ACCOUNT="templater", E2E_TEMPLATES_PASSWORD="Templates-pass-135",
                   E2E_PROJDOCS_ACCOUNT="projdocs", E2E_PROJDOCS_PASSWORD="Projdocs-pass-135",
                   E2E_PROJDOCS_PROJECT_ID=str(projdocs_project), E2E_PROJDOCS_CODE="PRJ-WEB-DOC",
                   E2E_DASHBOARD_ACCOUNT="dashweb", E2E_DASHBOARD_PASSWORD="Dashweb-pass-135",
                   E2E_DASHBOARD_PROJECT=str(dashboard_project))
        backup_fixture(srv)
        env.update(E2E_BACKUP_ACCOUNT="backupweb", E2E_BACKUP_PASSWORD="Backupweb-pass-135", E2E_BACKUP_DIR=backup_dir)
        env.update(org_leaver_fixture(srv))
        env.update(list_failure_fixture(srv))
        # The bound only stops a hung run: a busy machine takes several times as long.
        p = subprocess.run(["npm", "run", "e2e", "--silent"], cwd=WEB, env=env, capture_output=True,
                           timeout=3600)
        out = p.stdout.decode() + p.stderr.decode()
        self.assertEqual(p.returncode, 0, out[-3000:])
        self.assertNotIn("skipped", out.strip().splitlines()[-1], out[-1000:])
        shots = sorted(l.split(None, 1)[1] for l in out.splitlines() if l.startswith("  screenshot "))
        print("\nscreenshots of the shared page parts (%d, 1440x900 and 390x844):" % len(shots))
        for path in shots:
            print("  " + path)
        scenarios = (FORM_SCENARIOS + PROJECT_SCENARIOS + SHEET_SCENARIOS + SHARED_SCENARIOS + MEMBER_SCENARIOS
                     + ASSET_SCENARIOS + AI_SCENARIOS + CATALOG_SCENARIOS + JOURNAL_SCENARIOS
                     + HR_SCENARIOS + MATERIAL_SCENARIOS + WORKLOG_SCENARIOS + MATERIAL_DOC_SCENARIOS
                     + REPORT_SCENARIOS + ARCHIVE_SCENARIOS
                     + FINAL_BUDGET_SCENARIOS + FORM_EXPORT_SCENARIOS + FINANCE_SCENARIOS + TEMPLATE_SCENARIOS
                     + PROJECT_DOCUMENT_SCENARIOS + LEDGER_SCENARIOS + DASHBOARD_SCENARIOS)
        scenarios += BACKUP_SCENARIOS
        scenarios += ORGANIZATION_SCENARIOS
        scenarios += LIST_FAILURE_SCENARIOS
        for name in scenarios:
            self.assertIn("ok - " + name, out.splitlines(), out[-2000:])
        check_form_export_download(self, form_export_file)
        # The editor page handed the gateway's configuration of the online document to the
        # document server's script.
        self.assertTrue(any("PRJ-WEB-DOC-项目立项书" in json.dumps(c, ensure_ascii=False)
                            for c in docserver.stub_configs), docserver.stub_configs)
        # The page sent a fresh request id, which reached the service in the idempotency key.
        keys = [r["headers"].get("Idempotency-Key", "") for r in fake.submissions()]
        self.assertTrue(keys and all(re.fullmatch(
            r"org-95:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", k) for k in keys), keys)


# The pages of form settings, code rules and approval flows.
FORM_SCENARIOS = (
    "switching a form off in 单据配置 marks it （已停用） for that organisation only",
    "a two-step approval flow made on the page is listed with its steps",
    "a code rule is made, shown and listed; the import reports its result or its error",
)

# The project list, form and batch-number dialog (on the work-log list).
PROJECT_SCENARIOS = (
    "a project made in the form is listed as PRJ-<year>-01",
    "a filled import template is imported and listed",
    "a batch number is generated in the dialog of the work-log list",
    "a project name pasted longer than 255 characters is kept whole and refused by name; at 255 it saves",
)

# The project sheet pages.
SHEET_SCENARIOS = (
    "on 预算表 the details add up to 50.01, the sheet is saved and made effective with its snapshot",
    "the application sheet shows the project, and once effective its picture and no edit",
    "on 项目成员 a register person and an outside person are saved; the register's phone and ID card show",
    "on 验收功能目标 and 阶段目标 lines are added, saved and listed in table order",
)

# The R&D personnel pages and the phone page of a member's signature.
MEMBER_SCENARIOS = (
    "a member made in the form signs on a phone through the QR link and the signature shows valid",
)

# The AI page against the stand-in review service.
AI_SCENARIOS = (
    "an audit upload on /ai shows its progress until it completes, then the summary, the inline PDF and a docx"
    " export",
)

# The master-data catalogue pages.
CATALOG_SCENARIOS = (
    "the catalogue pages create and import records, and a delete refused by its guard shows why",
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

# The intangible-asset register and the application sheet's order numbers.
ASSET_SCENARIOS = (
    "order numbers saved on the application sheet are offered for a new intangible asset, whose use the sheet"
    " then lists",
)

# The report centre.
REPORT_SCENARIOS = (
    "a salary allocation generated in its dialog opens, shows a row's attendance and is deleted",
)
LEDGER_SCENARIOS = (
    "the ledger page regenerates and reopens the shown ledger, and drills from a line to its journal entries",
)

# The 决算表 filled from the journal.
FINAL_BUDGET_SCENARIOS = (
    "on 决算表 按序时账生成 fills 人员人工费用 with 1.74, stored only once saved",
)

# The finance forms and the product reports.
FINANCE_SCENARIOS = (
    "an equipment-fee form is created, filled and saved",
    "a fuel-and-power report generated in its dialog shares the fee by hours and shows its task",
    "a pass-rate report generated for the project chosen in its dialog shows the rate per standard",
)

# The dashboard and the project overview.
DASHBOARD_SCENARIOS = (
    "the dashboard shows the overrun alert and draws its charts",
    "a failed dashboard summary says so in its cards, shows none of its zeros, and 重新加载 brings its figures",
    "the project overview lists the unsigned signer of an effective log",
)

# 人事管理.
HR_SCENARIOS = (
    "attendance imported on 人事管理 is listed, and deleting it shows the delete check's message",
)

# The work-log pages and the phone signing of a log.
WORKLOG_SCENARIOS = (
    "a log filled with the day's figures is saved, made effective and signed on a phone; a closed month offers"
    " 「完善」",
)


# The estimate page.
MATERIAL_SCENARIOS = (
    "on 研发预估 a product with a two-level BOM fills 材料超领预警, the issued-only material first as 超领",
)

# 物料单据 and 检测单.
MATERIAL_DOC_SCENARIOS = (
    "a receipt is saved, made effective with its picture, and 领料 turns it into an issue shown on the receipt",
    "the inspection form ticks standards in the 4×4 grid, keeps a free one, and effect names the first gap",
)


# Attachments and archives.
ARCHIVE_SCENARIOS = (
    "a PDF attached to a member is bound into a personnel archive, shown in its preview, and the archive deleted",
)

# The form-export dialog on the project list.
FORM_EXPORT_SCENARIOS = (
    "the form-export dialog downloads the chosen form under the server name",
)


# 模板配置.
TEMPLATE_SCENARIOS = (
    "模板配置 enables a built-in template, uploads a .docx and downloads it again",
)

PROJECT_DOCUMENT_SCENARIOS = (
    "an application document is created online from 项目立项书 and opened in the editor; an upload is finalised and reverted",
)


# Leaving the current organisation.
ORGANIZATION_SCENARIOS = (
    'leaving the current organisation asks "me" without it and meets no refusal',
)

# A list read that fails: refused by the server, or cut because its session ended.
LIST_FAILURE_SCENARIOS = (
    "a refused list says 加载失败 with 重新加载 and keeps the rows it showed, on 研发人员, 物料信息, 自研项目, 工作日志"
    " and 用户",
    "a journal read cut off is a network error while the session holds, and once it has ended leads to the log-in"
    " page with [11002] 登录已失效",
)

# 数据备份.
BACKUP_SCENARIOS = (
    "立即备份 runs a backup shown while it runs and then in the history, and 下载 saves it by name",
)


if __name__ == "__main__":
    unittest.main(verbosity=1)
