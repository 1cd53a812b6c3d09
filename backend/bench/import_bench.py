#!/usr/bin/env python3
"""The ten spreadsheet imports at two sizes (see README.md, "Imports at scale").

For each import route and each size in ROWS it starts a fresh server (tests/harness.py)
on its own SQLite database, signs in as the seeded administrator (the organisation, the
project it may access and the member 张三 of tests/imports_test.py), posts a workbook of
that many data rows written by tests/imports_test.workbook and times the reply. Then,
for the catalogues (materials, equipment, processes, members), it posts the same file
once more, so every row updates a stored one. The reference of the same run is
openpyxl's read-only reader going through every cell of the same file: it grows with
the rows and nothing else, so "import ratio / reference ratio" near 1 means the import
grows no faster than its rows.

The code rules hold one rule per business type, so their file repeats the types and the
import stops at the first repeat (the reply is the refusal): the figure is what reading
and checking that file costs.

Usage: TAMREL_BIN=build/backend/cmd/server/tamrel /usr/bin/python3 backend/bench/import_bench.py
Knobs: ROWS (3000,30000), ROUTES (all: a comma list of the names below), AGAIN (1: the
update pass of the catalogues), TIMEOUT (seconds per reply, 900).
"""
import io
import os
import sys
import time

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(root, "tests"))
from harness import Server  # noqa: E402
from imports_test import CODE_RULE_HEADER, MEMBER_HEADER, post_import, prepare  # noqa: E402

ROWS = [int(n) for n in os.environ.get("ROWS", "3000,30000").split(",")]
ROUTES = os.environ.get("ROUTES", "all")
AGAIN = os.environ.get("AGAIN", "1") == "1"
TIMEOUT = int(os.environ.get("TIMEOUT", "900"))


def day(i):
    """The i-th day from 2000-01-01 as YYYY-MM-DD."""
    import datetime
    return (datetime.date(2000, 1, 1) + datetime.timedelta(days=i)).isoformat()


# Each import: name, path (with %d for the project), form fields, header, the data rows
# for n, and whether a second pass updates what the first created.
def projects(n):
    return [["项目%06d" % i, "", "张三", "实施中", "描述%d" % i] for i in range(n)]


def members(n):
    return [["MB-%06d" % i, "人员%06d" % i, "员工", "", "工程师", "研发", "本科", "2020-01-01", "", "", "", ""]
            for i in range(n)]


def attendance(n):
    # 30 days of March for each of n/30 people, who the import creates as members.
    return [["考勤人员%05d" % (i // 30), "2024-03-%02d" % (i % 30 + 1), "8", ""] for i in range(n)]


def materials(n):
    return [["WM-%06d" % i, "物料%06d" % i, "规格%d" % (i % 50), "件", "原材料"] for i in range(n)]


def equipment(n):
    return [["EQ-%06d" % i, "设备%06d" % i, "型号%d" % (i % 50), "ZC-%d" % i] for i in range(n)]


def processes(n):
    return [["GX-%06d" % i, "工序%06d" % i, "", str(5 + i % 60)] for i in range(n)]


def code_rules(n):
    types = ["project", "inspection_doc"]
    return [[types[i % 2], "P%d" % i, "YYYY", "auto", "4", "year", "启用", ""] for i in range(n)]


def journal(n):
    # Ten lines a voucher.
    return [["V%06d" % (i // 10), day(i // 100), "研发支出", "导入项目", str(10 + i % 90), "摘要%d" % i]
            for i in range(n)]


def receipts(n):
    # Ten lines a document; a tenth of the lines name a new material.
    return [["R%06d" % (i // 10), day(i // 100), "收料物料%05d" % (i // 10), str(1 + i % 9), "导入项目"]
            for i in range(n)]


def worklogs(n):
    # Five task rows a log, one log a day of 张三 (date and owner on its first row only).
    return [[day(i // 5) if i % 5 == 0 else "", "张三" if i % 5 == 0 else "", "张三", "1.5"] for i in range(n)]


IMPORTS = [
    ("projects", "/projects/import", (), ["项目名称", "项目编号", "项目经理", "项目状态", "项目描述"], projects, False),
    ("members", "/members/import", (), MEMBER_HEADER, members, True),
    ("hr-records", "/hr-records/import", (("record_type", "attendance"),), ["姓名", "日期", "工作时长", "备注"],
     attendance, False),
    ("worklogs", "/projects/%d/worklogs/import", (), ["工作日期", "责任人", "操作人员", "工时"], worklogs, False),
    ("materials", "/materials/import", (), ["物料编码", "物料名称", "规格", "单位", "分类"], materials, True),
    ("equipment", "/equipments/import", (), ["设备编码", "名称", "型号", "资产编号"], equipment, True),
    ("processes", "/processes/import", (), ["工序编号", "工序名称", "所用设备号", "基础用时(分)"], processes, True),
    ("journal", "/journal-entries/import", (), ["凭证号码", "日期", "科目", "项目名称", "借方", "摘要"], journal, False),
    ("receipts", "/material-docs/receive/import", (), ["凭证编号", "日期", "物料描述", "总计数量", "CO对象名称"],
     receipts, False),
    ("code-rules", "/code-rules/import", (), CODE_RULE_HEADER, code_rules, False),
]


def workbook(header, rows):
    """The .xlsx file of the header and rows, as openpyxl writes it (texts as shared
    strings)."""
    import openpyxl
    wb = openpyxl.Workbook(write_only=True)
    ws = wb.create_sheet("导入")
    ws.append(header)
    for r in rows:
        ws.append(r)
    b = io.BytesIO()
    wb.save(b)
    return b.getvalue()


def reference(data):
    """Seconds for openpyxl to read every cell of the file."""
    import openpyxl
    t = time.time()
    wb = openpyxl.load_workbook(io.BytesIO(data), read_only=True)
    for row in wb.worksheets[0].iter_rows(values_only=True):
        for _ in row:
            pass
    wb.close()
    return time.time() - t


def run_one(path, fields, data):
    srv = Server().start()
    try:
        token, project = prepare(srv)
        if "%d" in path:
            path = path % project
        out = []
        for _ in range(2 if AGAIN else 1):
            t = time.time()
            st, env = post_import(srv, token, path, data, fields=fields, timeout=TIMEOUT)
            out.append((time.time() - t, st, env))
        return out
    finally:
        srv.cleanup()


def main():
    chosen = [i for i in IMPORTS if ROUTES == "all" or i[0] in ROUTES.split(",")]
    print("cores: %d; load: %s; server: %s" % (os.cpu_count(), open("/proc/loadavg").read().split()[0],
                                                os.environ.get("TAMREL_BIN", "build")))
    print("| import | rows | first s | again s | openpyxl s | reply |")
    print("|---|---|---|---|---|---|")
    results = {}
    for name, path, fields, header, rows_of, again in chosen:
        for n in ROWS:
            data = workbook(header, rows_of(n))
            ref = reference(data)
            global AGAIN
            keep, AGAIN = AGAIN, AGAIN and again
            runs = run_one(path, fields, data)
            AGAIN = keep
            first = runs[0]
            env = first[2]
            if env["code"] == 0:  # the counts; a list (the work dates) by its length
                reply = "0 " + ", ".join("%s %s" % (k, len(v) if isinstance(v, list) else v)
                                         for k, v in sorted(env["data"].items()))
            else:
                reply = "%d %s" % (env["code"], env["message"])
            second = "%.2f" % runs[1][0] if len(runs) > 1 else "-"
            if len(runs) > 1 and runs[1][2]["code"] != 0:
                second += " (%d %s)" % (runs[1][2]["code"], runs[1][2]["message"])
            print("| %s | %d | %.2f | %s | %.2f | %s |" % (name, n, first[0], second, ref, reply), flush=True)
            results[(name, n)] = (first[0], runs[1][0] if len(runs) > 1 else None, ref)
    if len(ROWS) == 2:
        small, big = ROWS
        print("\n| import | first %d/%d | again | openpyxl | first / openpyxl |" % (big, small))
        print("|---|---|---|---|---|")
        for name, *_ in chosen:
            a, b = results[(name, small)], results[(name, big)]
            again = "%.1f" % (b[1] / a[1]) if a[1] and b[1] else "-"
            print("| %s | %.1f | %s | %.1f | %.2f |" % (name, b[0] / a[0], again, b[2] / a[2],
                                                      (b[0] / a[0]) / (b[2] / a[2])))


if __name__ == "__main__":
    main()
