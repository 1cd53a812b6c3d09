#!/usr/bin/python3
"""The xlsx export of ROWS x 10 cells through POST /api/v1/exports/xlsx of a running
server, against openpyxl's write-only mode writing the same rows, in one run.

Usage: export_bench.py API TOKEN OUT_DIR [ROWS] [ROUNDS]
Prints one line per measurement as "name seconds", the best of ROUNDS for each, and
leaves the last files in OUT_DIR (ours.xlsx, openpyxl.xlsx) for the readers to check."""
import io
import json
import sys
import time
import urllib.request

import openpyxl

api, token, out_dir = sys.argv[1], sys.argv[2], sys.argv[3]
rows_n = int(sys.argv[4]) if len(sys.argv) > 4 else 50000
rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 3

# No header row: 50,000 rows of 10 values are exactly the most values one export takes.
rows = []
for i in range(rows_n):
    rows.append([
        f"WL-2026-{i:06d}", f"研发材料{i % 977}", f"项目{i % 37}", f"部门{i % 11}",
        f"note {i * 7919 % 100003}", i % 500, round(i * 0.37 % 1000, 2), round(i * 1.25, 2),
        (i % 24) + 0.5, round((i % 100) / 100, 2),
    ])
body = json.dumps({"sheet_name": "导出", "rows": rows}, ensure_ascii=False).encode()


def ours():
    req = urllib.request.Request(f"{api}/exports/xlsx", data=body, method="POST", headers={
        "Authorization": f"Bearer {token}", "Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=120) as r:
        data = r.read()
    if not data.startswith(b"PK"):
        raise SystemExit(f"export failed: {data[:200]!r}")
    return data


def theirs():
    wb = openpyxl.Workbook(write_only=True)
    ws = wb.create_sheet("导出")
    for r in rows:
        ws.append(r)
    buf = io.BytesIO()
    wb.save(buf)
    return buf.getvalue()


def best(fn):
    times, data = [], b""
    for _ in range(rounds):
        t = time.perf_counter()
        data = fn()
        times.append(time.perf_counter() - t)
    return min(times), data


t_ours, ours_data = best(ours)
t_theirs, theirs_data = best(theirs)
open(f"{out_dir}/ours.xlsx", "wb").write(ours_data)
open(f"{out_dir}/openpyxl.xlsx", "wb").write(theirs_data)

# openpyxl reads every row of ours back.
wb = openpyxl.load_workbook(f"{out_dir}/ours.xlsx", read_only=True)
got = list(wb.active.iter_rows(values_only=True))
if len(got) != rows_n or list(got[-1])[:2] != rows[-1][:2]:
    raise SystemExit(f"openpyxl read {len(got)} rows, last {got[-1]!r}")
print(f"ours {t_ours:.3f} {len(ours_data)}")
print(f"openpyxl {t_theirs:.3f} {len(theirs_data)}")
