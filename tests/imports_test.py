"""Every import route over HTTP on the running server refuses a cell longer than a
spreadsheet keeps (32,767 characters), naming the row and the column's heading, and
stores nothing of the file; a file that is no readable workbook is refused as the user's
mistake on every import, and an id that names no record as not found on every route that
changes a record by id."""
import io
import json
import os
import re
import struct
import unittest
import uuid
import zipfile
import zlib
from xml.etree import ElementTree
from xml.sax.saxutils import escape

from auth_test import YEAR, Client, admin_token, db
from harness import Server

ORG = 947
LIMIT = 32767
NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
RNS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"


def package(sheet, strings=None, compression=zipfile.ZIP_DEFLATED):
    """The .xlsx package of one sheet named S holding the XML `sheet`, with the shared
    strings `strings` when given."""
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", compression) as z:
        z.writestr("xl/workbook.xml", '<workbook xmlns="%s" xmlns:r="%s"><sheets>'
                   '<sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>' % (NS, RNS))
        z.writestr("xl/_rels/workbook.xml.rels", '<Relationships><Relationship Id="rId1" '
                   'Target="worksheets/sheet1.xml"/></Relationships>')
        if strings is not None:
            z.writestr("xl/sharedStrings.xml", '<sst xmlns="%s">%s</sst>' % (
                NS, "".join("<si><t>%s</t></si>" % escape(t) for t in strings)))
        z.writestr("xl/worksheets/sheet1.xml", sheet)
    return b.getvalue()


def workbook(rows):
    """An .xlsx of {sheet row number: [texts]}, every text a shared string, as spreadsheet
    programs write them; rows not given are not stored."""
    strings, cells = [], []
    for r in sorted(rows):
        out = []
        for c, text in enumerate(rows[r]):
            ref = chr(ord("A") + c) + str(r)
            out.append('<c r="%s" t="s"><v>%d</v></c>' % (ref, len(strings)))
            strings.append(text)
        cells.append('<row r="%d">%s</row>' % (r, "".join(out)))
    return package('<worksheet xmlns="%s"><sheetData>%s</sheetData></worksheet>' % (NS, "".join(cells)),
                   strings=strings)


def encrypted_workbook():
    """A workbook as office programs save it with a password to open it: no zip, but an
    OLE compound file (512-byte sectors) holding the streams EncryptionInfo and
    EncryptedPackage, whose content no reader gets past without the password."""
    free, end, fat_sector = 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFD
    header = (b"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1" + bytes(16)
              + struct.pack("<HHHHH6xIIIIIIIII", 0x3E, 3, 0xFFFE, 9, 6, 0, 1, 1, 0, 4096, end, 0, end, 0)
              + struct.pack("<I", 0) + struct.pack("<I", free) * 108)
    fat = struct.pack("<III", fat_sector, end, end).ljust(512, b"\xff")

    def entry(name, kind, child, right, start, size):
        raw = name.encode("utf-16-le")
        return (raw.ljust(64, b"\0") + struct.pack("<HBB", len(raw) + 2 if name else 0, kind, 1)
                + struct.pack("<III", free, right, child) + bytes(36) + struct.pack("<III", start, size, 0))

    directory = (entry("Root Entry", 5, 1, free, end, 0) + entry("EncryptionInfo", 2, free, 2, 2, 8)
                 + entry("EncryptedPackage", 2, free, free, 2, 8) + entry("", 0, free, free, 0, 0))
    return header + fat + directory + b"\x08".ljust(512, b"\0")


def broken_workbook():
    """A zip whose workbook part does not unpack: one byte of its stored data is changed, so
    its checksum fails."""
    data = bytearray(package('<worksheet xmlns="%s"><sheetData/></worksheet>' % NS, compression=zipfile.ZIP_STORED))
    data[data.index(b'name="S"') + 6] ^= 0x07  # name="T": still good markup, but not what was stored
    return bytes(data)


def garbled_workbook():
    """A workbook as a damaged copy holds it: one byte of its sheet's deflated data is
    changed where the data still inflates, to as many other bytes that are no XML, so that
    only the sheet's checksum tells."""
    sheet = ('<worksheet xmlns="%s"><sheetData>%s</sheetData></worksheet>' % (NS, "".join(
        '<row r="%d"><c r="A%d" t="inlineStr"><is><t>第%d行</t></is></c></row>' % (i, i, i)
        for i in range(1, 301)))).encode()
    data = bytearray(package(sheet))
    info = zipfile.ZipFile(io.BytesIO(bytes(data))).getinfo("xl/worksheets/sheet1.xml")
    name_len, extra_len = struct.unpack("<HH", data[info.header_offset + 26:info.header_offset + 30])
    start = info.header_offset + 30 + name_len + extra_len
    for at in range(start + info.compress_size // 3, start + info.compress_size):
        changed = bytearray(data[start:start + info.compress_size])
        changed[at - start] ^= 0x5A
        try:
            out = zlib.decompressobj(-15).decompress(bytes(changed))
            ElementTree.fromstring(out)
            continue  # still XML
        except zlib.error:
            continue
        except ElementTree.ParseError:
            if len(out) != len(sheet) or out == sheet:
                continue
        data[at] ^= 0x5A
        return bytes(data)
    raise AssertionError("no byte of the deflated sheet changes it and still inflates")


def not_xml_workbook():
    """A workbook whose sheet, stored as written, is no well-formed XML."""
    return package('<worksheet xmlns="%s"><sheetData><row></sheetData>' % NS)


# The headings of each import's file.
MEMBER_HEADER = ["成员编码", "姓名", "类别", "身份证号码", "职称", "岗位", "学历", "入职日期",
                 "第一次合同签订日期", "合同签订次数", "合同到期日期", "离职日期"]
CODE_RULE_HEADER = ["业务类型", "编号前缀", "日期格式", "生成方式", "流水号长度", "重置周期", "启用状态", "备注"]
PROJECT_HEADER = ["项目名称", "项目描述"]
HR_HEADER = ["姓名", "日期", "工作时长", "备注"]
MATERIAL_HEADER = ["物料编码", "物料名称", "规格", "单位", "分类"]
EQUIPMENT_HEADER = ["设备编码", "名称", "型号", "资产编号"]
PROCESS_HEADER = ["工序编号", "工序名称", "所用设备号", "基础用时(分)"]
JOURNAL_HEADER = ["凭证号码", "日期", "科目", "项目名称", "借方", "摘要"]
RECEIVE_HEADER = ["凭证编号", "日期", "物料描述", "总计数量", "CO对象名称"]
WORKLOG_HEADER = ["工作日期", "责任人", "操作人员", "工时"]
# What the attendance import is sent beside its file.
HR_FIELDS = (("record_type", "attendance"),)


def import_routes(project, long):
    """The ten import routes, each as: path, extra form fields, the table it writes, a
    header, a good row, a row holding `long`, and the heading of the column that holds it.
    `project` is one the importing user may access, for the work-log import."""
    return [
        ("/projects/import", (), "projects", PROJECT_HEADER, ["新项目", "描述"],
         ["另一项目", long], "项目描述"),
        ("/members/import", (), "members", MEMBER_HEADER, ["", "李四"] + [""] * 10,
         ["", long] + [""] * 10, "姓名"),
        ("/hr-records/import", HR_FIELDS, "hr_monthly_records",
         HR_HEADER, ["张三", "2024-03-01", "8", ""],
         ["张三", "2024-03-02", "8", long], "备注"),
        ("/materials/import", (), "materials", MATERIAL_HEADER,
         ["M-1", "钢板", "", "张", ""], ["M-2", "钢管", long, "根", ""], "规格"),
        ("/equipments/import", (), "equipments", EQUIPMENT_HEADER,
         ["E-1", "车床", "", ""], ["E-2", "铣床", long, ""], "型号"),
        ("/processes/import", (), "processes", PROCESS_HEADER,
         ["P-1", "切割", "", "5"], ["P-2", long, "", "5"], "工序名称"),
        ("/code-rules/import", (), "code_rules", CODE_RULE_HEADER,
         ["project", "PX", "YYYY", "auto", "4", "year", "启用", ""],
         ["inspection_doc", "JC", "YYYY", "auto", "4", "year", "启用", long], "备注"),
        ("/journal-entries/import", (), "journal_entries", JOURNAL_HEADER,
         ["V1", "2024-03-01", "研发支出", "导入项目", "10", ""],
         ["V2", "2024-03-02", "研发支出", "导入项目", "10", long], "摘要"),
        ("/material-docs/receive/import", (), "material_docs", RECEIVE_HEADER,
         ["V1", "2024-03-01", "钢板", "1", "导入项目"], ["V2", "2024-03-02", long, "1", "导入项目"], "物料描述"),
        ("/projects/%d/worklogs/import" % project, (), "work_logs", WORKLOG_HEADER,
         ["2024-03-01", "张三", "张三", "8"], ["2024-03-02", long, "张三", "8"], "责任人"),
    ]


def prepare(srv):
    """Signs in as the administrator and gives it the organisation ORG, a project it may
    access and a member 张三; the token and the project's id."""
    token = admin_token(Client(srv), srv)
    with db(srv) as con:
        admin_id = con.execute("SELECT id FROM users WHERE account = 'admin'").fetchone()[0]
        con.execute("INSERT INTO organizations (id, code, name) VALUES (?, 'ORG-IMP', '导入公司')", (ORG,))
        con.execute("INSERT INTO organization_users (org_id, user_id) VALUES (?, ?)", (ORG, admin_id))
        project = con.execute("INSERT INTO projects (code, name, org_id) VALUES ('PRJ-IMP-1', '导入项目', ?)",
                              (ORG,)).lastrowid
        con.execute("INSERT INTO user_project_permissions (user_id, project_id, authorized) VALUES (?, ?, 1)",
                    (admin_id, project))
        con.execute("INSERT INTO members (code, org_id, name, user_id) VALUES ('MBR-IMP-1', ?, '张三', ?)",
                    (ORG, admin_id))
    return token, project


def post_import(srv, token, path, data, name="import.xlsx", fields=(), timeout=60, method="POST"):
    """POSTs the file (and the form fields) to the route as ORG; the HTTP status and the
    reply's envelope."""
    boundary = uuid.uuid4().hex
    body = b"".join(("--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n"
                     % (boundary, k, v)).encode() for k, v in fields)
    body += (("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"%s\"\r\n"
              "Content-Type: application/octet-stream\r\n\r\n" % (boundary, name)).encode()
             + data + ("\r\n--%s--\r\n" % boundary).encode())
    st, _, raw = srv.request(method, "/api/v1" + path, body=body, timeout=timeout, headers={
        "Authorization": "Bearer " + token, "X-Org-ID": str(ORG),
        "Content-Type": "multipart/form-data; boundary=" + boundary})
    return st, json.loads(raw)


ROUTE_TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "backend", "internal",
                           "container", "route_table_test.cpp")


def routes_changing_by_id():
    """(method, path) of every landed route of the session gate that names a record in its
    path and writes (PUT, DELETE, POST), and of every import, from the server's route table."""
    with open(ROUTE_TABLE, encoding="utf-8") as f:
        text = f.read()
    out = set()
    for line in text.split('kRouteTable = R"(', 1)[1].split(')"', 1)[0].splitlines():
        f = line.split()
        if len(f) >= 4 and f[0] == "landed" and f[1] == "gated" and f[2] in ("PUT", "DELETE", "POST") \
                and (":" in f[3] or f[3].endswith("/import")):
            out.add((f[2], f[3]))
    return out


def unknown_id_routes():
    """Every route that changes a record named in its path, each as: method, path pattern,
    body (JSON, or None), and the code its refusal of an id that names nothing carries
    (HTTP 404): the code its record's read answers with, 10004 unless the record type has
    its own. The bodies are ones the route takes, so that only the id is wrong."""
    user, role, org, flow = 12000, 18001, 18000, 19000
    name = {"name": "x"}
    return [
        ("PUT", "/users/:id", name, user),
        ("DELETE", "/users/:id", None, user),
        ("POST", "/users/:id/reset-password", None, user),
        ("POST", "/users/:id/sign-tokens", None, user),
        ("PUT", "/roles/:id", name, role),
        ("DELETE", "/roles/:id", None, role),
        ("PUT", "/roles/:id/users", {"user_ids": [1]}, role),
        ("PUT", "/organizations/:id", name, org),
        ("DELETE", "/organizations/:id", None, org),
        ("PUT", "/organizations/:id/users", {"user_ids": [1]}, org),
        ("PUT", "/code-rules/:id", {"biz_type": "project", "prefix": "XM", "gen_mode": "seq",
                                    "serial_length": 3}, 10004),
        ("DELETE", "/code-rules/:id", None, 10004),
        ("PUT", "/form-settings/:formCode", {}, 10004),
        ("PUT", "/approval-flows/:id", {"name": "a", "doc_type": "b"}, flow),
        ("DELETE", "/approval-flows/:id", None, flow),
        ("POST", "/approvals/:instanceId/act", {"action": "approve"}, 10004),
        ("DELETE", "/archives/:id", None, 10004),
        ("DELETE", "/attachments/:id", None, 10004),
        ("PUT", "/projects/:id", name, 10004),
        ("PUT", "/projects/:id/status", {"status": "实施中"}, 10004),
        ("PUT", "/projects/:id/order-numbers", {"order_numbers": ""}, 10004),
        ("DELETE", "/projects/:id", None, 10004),
        ("POST", "/projects/:id/batches", {}, 10004),
        ("PUT", "/projects/:id/members", {}, 10004),
        ("PUT", "/projects/:id/budget-sheets/:sheetType", {}, 10004),
        ("PUT", "/projects/:id/goal-sheets/:sheetType", {}, 10004),
        ("PUT", "/projects/:id/stage-targets", {}, 10004),
        ("POST", "/projects/:id/sheet-states/:sheetType/effect", None, 10004),
        ("POST", "/projects/:id/sheet-states/:sheetType/uneffect", None, 10004),
        ("POST", "/projects/:id/sheet-states/:sheetType/snapshot", {}, 10004),
        ("PUT", "/members/:id", name, 10004),
        ("DELETE", "/members/:id", None, 10004),
        ("POST", "/members/:id/sign-tokens", None, 10004),
        ("POST", "/projects/:id/worklogs", {}, 10004),
        ("PUT", "/worklogs/:wlId", {}, 10004),
        ("PUT", "/worklogs/:wlId/improve", {}, 10004),
        ("DELETE", "/worklogs/:wlId", None, 10004),
        ("POST", "/worklogs/:wlId/effect", None, 10004),
        ("POST", "/worklogs/:wlId/uneffect", None, 10004),
        ("POST", "/worklogs/:wlId/sign-tasks", {"signer_name": "张三"}, 10004),
        ("POST", "/worklogs/:wlId/snapshot", {}, 10004),
        ("POST", "/projects/:id/material-docs", {}, 10004),
        ("PUT", "/projects/:id/estimate", {}, 10004),
        ("PUT", "/material-doc-items/:itemId/bom", {}, 10004),
        ("PUT", "/material-docs/:mdId", {}, 10004),
        ("POST", "/material-docs/:mdId/effect", None, 10004),
        ("POST", "/material-docs/:mdId/uneffect", None, 10004),
        ("POST", "/material-docs/:mdId/snapshot", {}, 10004),
        ("DELETE", "/material-docs/:mdId", None, 10004),
        ("POST", "/projects/:id/inspection-docs", {}, 10004),
        ("PUT", "/inspection-docs/:insId", {}, 10004),
        ("DELETE", "/inspection-docs/:insId", None, 10004),
        ("POST", "/inspection-docs/:insId/effect", None, 10004),
        ("POST", "/inspection-docs/:insId/uneffect", None, 10004),
        ("POST", "/inspection-docs/:insId/snapshot", {}, 10004),
        ("PUT", "/materials/:id", {"code": "M-X", "name": "x"}, 10004),
        ("DELETE", "/materials/:id", None, 10004),
        ("PUT", "/equipments/:id", {"code": "E-X", "name": "x"}, 10004),
        ("DELETE", "/equipments/:id", None, 10004),
        ("PUT", "/processes/:id", {"code": "P-X", "name": "x"}, 10004),
        ("DELETE", "/processes/:id", None, 10004),
        ("PUT", "/finance/intangible-assets/:id", name, 10004),
        ("DELETE", "/finance/intangible-assets/:id", None, 10004),
        ("PUT", "/finance/monthly-equipment-fee/:id", {"report_month": "2025-06", "items": []}, 10004),
        ("DELETE", "/reports/aggregate/:id", None, 10004),
        ("POST", "/projects/:id/documents", {}, 10004),
        ("PUT", "/documents/:docId", {}, 10004),
        ("DELETE", "/documents/:docId", None, 10004),
        ("POST", "/documents/:docId/finalize", None, 10004),
        ("POST", "/documents/:docId/unfinalize", None, 10004),
        ("POST", "/documents/:docId/export-pdf", None, 10004),
        ("PUT", "/document-templates/:id/file", "docx", 10004),
        ("PUT", "/document-templates/:id/remark", {"remark": "x"}, 10004),
        ("DELETE", "/document-templates/:id", None, 10004),
        ("POST", "/backups/files/:name/link", None, 10004),
    ]


# Routes of the table above that are left out, with the reason.
NOT_BY_ID = {
    # Refused before the project is looked at while online documents are not configured.
    ("POST", "/projects/:id/documents/online"),
    # The path names the standard subject whose list of mapped subjects is written: one
    # that is not a mappable subject of the organisation, known or not, is refused with
    # 10001 "只能映射研发支出下的三级及以下费用科目", and clearing a list is done when it is empty.
    ("PUT", "/account-subject-mappings/:standardSubjectId"),
    ("DELETE", "/account-subject-mappings/:standardSubjectId"),
}


def table_names(con):
    """The tables of the server's SQLite file open on `con`."""
    return [r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]


def has_chinese(text):
    return re.search("[\u4e00-\u9fff]", text) is not None


class Refusals(unittest.TestCase):
    """Requests that the server refuses as the user's mistake, on one server: files that an
    import refuses as a whole, and ids that name no record."""

    @classmethod
    def setUpClass(cls):
        cls.srv = Server().start()
        cls.admin, cls.project = prepare(cls.srv)

    @classmethod
    def tearDownClass(cls):
        cls.srv.cleanup()

    def upload(self, path, data, name="import.xlsx", fields=()):
        return post_import(self.srv, self.admin, path, data, name, fields)[1]

    def request(self, method, path, body=None, headers=None):
        """Calls the route as the administrator in ORG; the HTTP status and the reply's
        envelope, which must be UTF-8."""
        h = {"Authorization": "Bearer " + self.admin, "X-Org-ID": str(ORG)}
        h.update(headers or {})
        st, _, raw = self.srv.request(method, "/api/v1" + path, body=body, headers=h)
        return st, json.loads(raw.decode("utf-8"))

    def count(self, table):
        with db(self.srv) as con:
            return con.execute("SELECT COUNT(*) FROM %s" % table).fetchone()[0]

    def test_every_import_refuses_a_too_long_cell_and_stores_nothing(self):
        long = "长" * (LIMIT + 1)  # characters are counted, not bytes
        cases = import_routes(self.project, long)
        self.assertEqual(len(cases), 10)
        for path, fields, table, header, good, bad, heading in cases:
            with self.subTest(path=path):
                before = self.count(table)
                env = self.upload(path, workbook({1: header, 2: good, 4: bad}), fields=fields)
                self.assertEqual((env["code"], env["message"]),
                                 (10001, "第4行%s超过 32767 个字符，不能导入" % heading), path)
                self.assertEqual(self.count(table), before, path)

    def test_every_import_refuses_a_text_longer_than_its_column_and_stores_nothing(self):
        over = "长" * 256  # one character more than the column holds (MySQL's varchar(255))
        # Dates and numbers no other test of this server imports, so that the length is
        # the row's only fault.
        cases = [
            ("/projects/import", (), "projects", PROJECT_HEADER, ["新项目", "描述"],
             [over, "描述"], "项目名称"),
            ("/members/import", (), "members", MEMBER_HEADER, ["", "李四"] + [""] * 10,
             ["", over] + [""] * 10, "姓名"),
            ("/hr-records/import", HR_FIELDS, "hr_monthly_records",
             HR_HEADER, ["张三", "2024-05-01", "8", ""],
             ["张三", "2024-05-02", "8", "长" * 501], "备注不能超过 500 个字符"),
            ("/materials/import", (), "materials", MATERIAL_HEADER,
             ["M-1", "钢板", "", "张", ""], ["M-2", "钢管", over, "根", ""], "规格"),
            ("/equipments/import", (), "equipments", EQUIPMENT_HEADER,
             ["E-1", "车床", "", ""], ["E-2", "铣床", over, ""], "型号"),
            ("/processes/import", (), "processes", PROCESS_HEADER,
             ["P-1", "切割", "", "5"], ["P-2", over, "", "5"], "工序名称"),
            ("/code-rules/import", (), "code_rules", CODE_RULE_HEADER,
             ["project", "PX", "YYYY", "auto", "4", "year", "启用", ""],
             ["inspection_doc", over, "YYYY", "auto", "4", "year", "启用", ""], "编号前缀"),
            ("/journal-entries/import", (), "journal_entries", JOURNAL_HEADER,
             ["V51", "2024-05-01", "研发支出", "导入项目", "10", ""],
             ["V52", "2024-05-02", "研发支出", "导入项目", "10", over], "摘要"),
            ("/material-docs/receive/import", (), "material_docs", RECEIVE_HEADER,
             ["V51", "2024-05-01", "钢板", "1", "导入项目"], ["V52", "2024-05-02", over, "1", "导入项目"], "物料名称"),
            ("/projects/%d/worklogs/import" % self.project, (), "work_logs",
             WORKLOG_HEADER + ["产品名称"], ["2024-05-01", "张三", "张三", "8", ""],
             ["2024-05-02", "张三", "张三", "8", over], "产品名称"),
        ]
        for path, fields, table, header, good, bad, refusal in cases:
            with self.subTest(path=path):
                if "不能超过" not in refusal:
                    refusal += "不能超过 255 个字符"
                before = self.count(table)
                env = self.upload(path, workbook({1: header, 2: good, 4: bad}), fields=fields)
                self.assertEqual((env["code"], env["message"]), (10001, "第4行" + refusal), path)
                self.assertEqual(self.count(table), before, path)

    def test_a_file_that_is_no_readable_workbook_is_the_users_mistake_on_every_import(self):
        # Each sent as an .xlsx: the user chose the wrong file, or one saved with a password.
        files = [
            ("text", "姓名,类别\n张三,员工\n".encode(),
             "读取 xlsx 文件失败: 文件不是有效的 xlsx 格式或已损坏，请另存为 .xlsx 后重新导入"),
            ("encrypted", encrypted_workbook(), "读取 xlsx 文件失败: 文件已加密（设有打开密码），请取消密码后重新保存"),
            ("part that does not unpack", broken_workbook(),
             "读取 xlsx 文件失败: 条目[xl/workbook.xml]已损坏，无法解压"),
            ("sheet that inflates to garbage", garbled_workbook(),
             "读取 xlsx 文件失败: 条目[xl/worksheets/sheet1.xml]已损坏，无法解压"),
            ("sheet that is no XML", not_xml_workbook(),
             "解析工作表失败: 内容不是有效的 XML，文件可能已损坏，请另存为 .xlsx 后重新导入"),
        ]
        routes = import_routes(self.project, "")
        self.assertEqual({("POST", r[0].replace("/%d/" % self.project, "/:id/")) for r in routes},
                         {r for r in routes_changing_by_id() if r[1].endswith("/import")})
        for path, fields, table, *_ in routes:
            for what, data, message in files:
                with self.subTest(path=path, file=what):
                    before = self.count(table)
                    st, env = post_import(self.srv, self.admin, path, data, name="m.xlsx", fields=fields)
                    self.assertEqual((st, env["code"], env["message"]), (400, 10001, message))
                    self.assertEqual(self.count(table), before)

    def test_an_id_that_names_no_record_is_not_found_on_every_route_that_changes_one(self):
        cases = unknown_id_routes()
        self.assertEqual({(m, p) for m, p, *_ in cases} | NOT_BY_ID,
                         {r for r in routes_changing_by_id() if not r[1].endswith("/import")})

        def rows():
            with db(self.srv) as con:
                tables = table_names(con)
                return {t: con.execute('SELECT COUNT(*) FROM "%s"' % t).fetchone()[0] for t in tables}

        docx = io.BytesIO()
        with zipfile.ZipFile(docx, "w") as z:
            z.writestr("[Content_Types].xml", '<Types xmlns="http://schemas.openxmlformats.org/package/2006/'
                       'content-types"/>')
            z.writestr("word/document.xml", '<w:document xmlns:w="http://schemas.openxmlformats.org/'
                       'wordprocessingml/2006/main"><w:body/></w:document>')
        before = rows()
        for method, pattern, body, code in cases:
            # Every id an unused number; a sheet type one that exists.
            parts = pattern.split("/")
            for i, part in enumerate(parts):
                if part == ":sheetType":
                    parts[i] = {"sheet-states": "application", "budget-sheets": "budget", "goal-sheets": "goal"}[parts[i - 1]]
                elif part.startswith(":"):
                    parts[i] = "999999"
            path = "/".join(parts)
            with self.subTest(method=method, path=path):
                if body == "docx":
                    st, env = post_import(self.srv, self.admin, path, docx.getvalue(), name="t.docx", method="PUT")
                else:
                    st, env = self.request(method, path, body)
                self.assertEqual((st, env["code"]), (404, code), env)
                self.assertTrue(has_chinese(env["message"]), env)
        self.assertEqual(rows(), before)

    def test_project_csv_counts_characters_of_each_field(self):
        def csv(description):
            return ("项目名称,项目描述\n甲项目,短\n乙项目,%s\n" % description).encode()

        before = self.count("projects")
        env = self.upload("/projects/import", csv("述" * (LIMIT + 1)), name="p.csv")
        self.assertEqual((env["code"], env["message"]), (10001, "第3行项目描述超过 32767 个字符，不能导入"))
        self.assertEqual(self.count("projects"), before)

        env = self.upload("/projects/import", csv("述" * LIMIT), name="p.csv")
        self.assertEqual(env["code"], 0, env)
        with db(self.srv) as con:
            stored = con.execute("SELECT description FROM projects WHERE name = '乙项目'").fetchone()[0]
        self.assertEqual(stored, "述" * LIMIT)

    def test_every_import_decodes_spreadsheet_escapes(self):
        """Shared strings as spreadsheet programs write a carriage return, a tab or an
        underscore that would begin an escape ("_x000D_", "_x0009_", "_x005F_") are read
        as the text typed on every route, and the 32,767 rule counts that text."""
        def stored(text):
            """Whether any stored row of any table holds the text as one of its values."""
            with db(self.srv) as con:
                tables = table_names(con)
                return any(text in row for t in tables for row in con.execute('SELECT * FROM "%s"' % t))

        breaks = "长" * (LIMIT - 10) + "\r\n" * 5  # 32,767 characters, as typed
        cases = [
            # (what the file holds, what it reads as)
            ("第二行_x000D_\n第三行 a_x0009_b _x005F_x0041_ snake_case", "第二行\r\n第三行 a\tb _x0041_ snake_case"),
            (breaks.replace("\r\n", "_x000D_\n"), breaks),
        ]
        routes = import_routes(self.project, "")
        self.assertEqual(len(routes), 10)
        for n, (path, fields, table, header, good, bad, heading) in enumerate(routes):
            column = header.index(heading)
            for k, (raw, text) in enumerate(cases):
                with self.subTest(path=path, case=k):
                    row = list(bad)
                    row[column] = raw
                    if path.endswith("/worklogs/import"):
                        # The cell names a member: "张_x4E09_" is 张三 once decoded.
                        row[column] = "张_x4E09_" if k == 0 else raw
                    env = self.upload(path, workbook({1: header, 4: row}), fields=fields)
                    self.assertNotEqual(env["message"], "第4行%s超过 32767 个字符，不能导入" % heading, path)
                    if k == 0:
                        self.assertEqual(env["code"], 0, env)
                        if not path.endswith("/worklogs/import"):
                            self.assertTrue(stored(text), path)
            # One more character than the rule allows, counted after decoding.
            with self.subTest(path=path, case="too long"):
                row = list(bad)
                row[column] = ("长" + breaks).replace("\r\n", "_x000D_\n")
                before = self.count(table)
                env = self.upload(path, workbook({1: header, 4: row}), fields=fields)
                self.assertEqual((env["code"], env["message"]),
                                 (10001, "第4行%s超过 32767 个字符，不能导入" % heading), path)
                self.assertEqual(self.count(table), before, path)


    def test_first_bad_row_in_sheet_order_whichever_rule_it_breaks(self):
        # Each import with a row of its own kind that is bad and a row with a cell longer
        # than a spreadsheet keeps: the earlier of the two is reported, whichever it is.
        long = "长" * (LIMIT + 1)
        members = lambda name, category="": ["", name, category] + [""] * 9  # noqa: E731
        cases = [
            # path, fields, table, header, bad row and its message, good row, long row and its heading
            ("/projects/import", (), "projects", ["项目名称", "项目描述", "项目状态"],
             ["坏项目", "", "未知"], "第%d行项目状态[未知]不合法，仅支持：立项中、实施中、验收中、已验收",
             ["好项目", "", ""], [long, "", ""], "项目名称"),
            ("/members/import", (), "members", MEMBER_HEADER, members("王五", "外星"),
             "第%d行成员类别仅支持 员工/外聘", members("赵六"), members(long), "姓名"),
            ("/hr-records/import", HR_FIELDS, "hr_monthly_records",
             HR_HEADER, ["张三", "2024-13-45", "8", ""], "第%d行日期格式不正确，不能导入",
             ["张三", "2024-03-03", "8", ""], ["张三", "2024-03-04", "8", long], "备注"),
            ("/materials/import", (), "materials", MATERIAL_HEADER,
             ["", "钢板", "", "张", ""], "第%d行物料编码为空，不能导入", ["M-3", "钢板", "", "张", ""],
             ["M-4", "钢管", long, "根", ""], "规格"),
            ("/equipments/import", (), "equipments", EQUIPMENT_HEADER,
             ["E-2", "", "", ""], "第%d行设备名称为空，不能导入", ["E-3", "车床", "", ""],
             ["E-4", "铣床", long, ""], "型号"),
            # checked in a later pass than the empty name the long cell would read as
            ("/processes/import", (), "processes", PROCESS_HEADER,
             ["P-2", "切割", "", "abc"], "第%d行基础用时(分)[abc]不是数字，不能导入", ["P-3", "切割", "", "5"],
             ["P-4", long, "", "5"], "工序名称"),
            ("/code-rules/import", (), "code_rules", CODE_RULE_HEADER,
             ["未知类型", "PX", "YYYY", "auto", "4", "year", "启用", ""], "第%d行业务类型不支持",
             ["project", "PX", "YYYY", "auto", "4", "year", "启用", ""],
             ["inspection_doc", "JC", "YYYY", "auto", "4", "year", "启用", long], "备注"),
            ("/journal-entries/import", (), "journal_entries", JOURNAL_HEADER,
             ["V2", "2024-03-01", "研发支出", "导入项目", "abc", ""], "第%d行借方[abc]不是有效数字，不能导入",
             ["V3", "2024-03-03", "研发支出", "导入项目", "10", ""],
             ["V4", "2024-03-04", "研发支出", "导入项目", "10", long], "摘要"),
            ("/material-docs/receive/import", (), "material_docs", RECEIVE_HEADER,
             ["V2", "", "钢板", "1", "导入项目"], "第%d行日期为空，不能导入", ["V3", "2024-03-03", "钢板", "1", "导入项目"],
             ["V4", "2024-03-04", long, "1", "导入项目"], "物料描述"),
            ("/projects/%d/worklogs/import" % self.project, (), "work_logs", WORKLOG_HEADER,
             ["2024-03-02", "张三", "张三", "abc"], "第%d行工时[abc]不是有效数字", ["2024-03-03", "张三", "张三", "8"],
             ["2024-03-04", long, "张三", "8"], "责任人"),
        ]
        self.assertEqual(len(cases), 10)

        def csv(rows):
            return "".join(",".join(r) + "\n" for r in rows).encode()

        for path, fields, table, header, bad, message, good, long_row, heading in cases:
            too_long = "第%d行" + heading + "超过 32767 个字符，不能导入"
            for first, second, want in ((bad, long_row, message % 2), (long_row, bad, too_long % 2)):
                files = [("import.xlsx", workbook({1: header, 2: first, 3: good, 4: second}))]
                if path == "/projects/import":
                    files.append(("import.csv", csv([header, first, good, second])))
                for name, data in files:
                    with self.subTest(path=path, file=name, first=want):
                        before = self.count(table)
                        env = self.upload(path, data, name=name, fields=fields)
                        self.assertEqual((env["code"], env["message"]), (10001, want))
                        self.assertEqual(self.count(table), before)

    def test_project_csv_that_is_not_utf8_names_its_first_row(self):
        # GBK, as a spreadsheet program's plain "CSV" on a Chinese system is written.
        gbk = lambda text: text.encode("gbk")  # noqa: E731
        message = "第%d行不是 UTF-8 编码的文字，请将文件另存为 CSV UTF-8 后再导入"
        cases = [
            ("whole file in GBK", gbk("项目名称,项目描述\r\n编码项目,描述\r\n"), 1),
            ("GBK after a UTF-8 header", "\ufeff项目名称,项目描述\n".encode() + gbk("编码项目,描述\n"), 2),
            ("GBK in a later row, the rows before it good",
             "项目名称,项目状态\n甲编码,\n\n".encode() + gbk("乙编码,\n") + "丙编码,\n".encode(), 3),
            ("a stray byte in a field over two lines", "项目名称,项目描述\n甲编码,\"多\n行".encode() + b"\xff\"\n", 2),
        ]
        for name, data, row in cases:
            with self.subTest(name):
                before = self.count("projects")
                env = self.upload("/projects/import", data, name="p.csv")
                self.assertEqual((env["code"], env["message"]), (10001, message % row))
                self.assertEqual(self.count("projects"), before)
        # Bytes stored by another program are listed as U+FFFD, in a reply that is UTF-8.
        with db(self.srv) as con:
            pid = con.execute("INSERT INTO projects (code, name, org_id) VALUES ('PRJ-GBK-1', CAST(? AS TEXT), ?)",
                              (gbk("编码") + b"\xff", ORG)).lastrowid
            con.execute("INSERT INTO user_project_permissions (user_id, project_id, authorized) "
                        "SELECT id, ?, 1 FROM users WHERE account = 'admin'", (pid,))
        st, env = self.request("GET", "/projects?page_size=200")
        self.assertEqual((st, env["code"]), (200, 0), env)
        names = [p["name"] for p in env["data"]["items"] if p["code"] == "PRJ-GBK-1"]
        self.assertEqual(names, ["\ufffd" * 5])

    def test_request_body_that_is_not_utf8_is_refused_as_malformed(self):
        def post(body):
            return self.request("POST", "/projects", body, headers={"Content-Type": "application/json"})

        before = self.count("projects")
        malformed = post(b'{"name":')
        self.assertNotEqual(malformed[1]["code"], 0)
        for body in (b'{"name":"\xb1\xe0\xc2\xeb"}', b'{"name":"\xed\xa0\x80"}', b'{"na\xffme":"x"}'):
            with self.subTest(body=body):
                self.assertEqual(post(body), malformed)
        self.assertEqual(self.count("projects"), before)

    def test_no_number_left_is_refused_in_chinese_and_stores_nothing(self):
        # Vouchers and new materials of their own: the other tests' files are stored here too.
        last = lambda prefix: "%s-%d-9223372036854775807" % (prefix, YEAR)  # noqa: E731
        cases = [
            ("/members/import", "members", MEMBER_HEADER,
             [last("MBR"), "甲"] + [""] * 10, ["", "乙"] + [""] * 10, "成员编码"),
            ("/projects/import", "projects", ["项目名称", "项目编号"], ["甲", last("PRJ")], ["乙", ""], "项目编码"),
            ("/material-docs/receive/import", "materials", ["凭证编号", "日期", "物料", "物料描述", "总计数量", "CO对象名称"],
             ["VN1", "2024-03-01", last("WL"), "号尽钢板", "1", "导入项目"],
             ["VN1", "2024-03-01", "", "号尽钢管", "1", "导入项目"], "物料编码"),
            ("/material-docs/receive/import", "material_docs", ["凭证编号", "单据号", "日期", "物料描述", "总计数量", "CO对象名称"],
             ["VN2", last("DJ"), "2024-03-01", "钢板", "1", "导入项目"],
             ["VN3", "", "2024-03-01", "钢板", "1", "导入项目"], "收料单编号"),
        ]
        for path, table, header, written, blank, label in cases:
            with self.subTest(path=path, label=label):
                before = self.count(table)
                _, env = post_import(self.srv, self.admin, path, workbook({1: header, 2: written, 3: blank}))
                self.assertEqual((env["code"], env["message"]), (10001, label + "可用流水号已耗尽，无法自动生成"))
                self.assertEqual(self.count(table), before)


if __name__ == "__main__":
    unittest.main()
