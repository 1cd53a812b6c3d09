#!/usr/bin/env python3
"""Memory of the server under parallel spreadsheet bombs (see README.md, "Spreadsheet
bombs" and "One long cell").

Starts the server (tests/harness.py), signs in as the seeded administrator, and posts
to the code-rule import small .xlsx archives that unpack to just under the reader's
limits (a 128 MiB worksheet of white space and a 128 MiB entry of zeros, about 270 KB
packed): first one alone, the reference, then PARALLEL at once. Meanwhile it samples
the server's resident memory and the latency of GET /health.

Then it posts a file of about 100 KB whose one cell holds CELL_MIB MiB of text (a
shared string, as spreadsheet programs store text) to each of the ten import routes in
turn, and PARALLEL copies at once to the project import, reading the server's peak
resident memory (VmHWM, reset before each step through /proc/<pid>/clear_refs) against
its resident memory just before.

Then (README.md, "Hostile tokens") it posts files of about 100 KB whose sheet holds one
token of TOKEN_MIB MiB (an attribute, a comment, a processing instruction, a tag name)
and one whose shared strings are 20 million empty items to each import route, reading
the time of each reply and the peak memory above the resident memory before; and the
time to refuse a sheet attribute of 4, 8, 16 and 32 MiB, against an ordinary one-row
import of the same run.

Usage: TAMREL_BIN=build/backend/cmd/server/tamrel backend/bench/xlsx_bombs.py
Knobs: PARALLEL (16), CELL_MIB (100), TOKEN_MIB (100), EMPTY_STRINGS (20000000),
PARTS (bombs,cells,tokens: which of the three to run).
"""
import io
import json
import os
import sys
import threading
import time
import uuid
import zipfile

root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(root, "tests"))
from harness import Server  # noqa: E402
from imports_test import NS, ORG, RNS, import_routes, post_import, prepare  # noqa: E402

from benchproc import status_kib  # noqa: E402

PARALLEL = int(os.environ.get("PARALLEL", "16"))
CELL_MIB = int(os.environ.get("CELL_MIB", "100"))
TOKEN_MIB = int(os.environ.get("TOKEN_MIB", "100"))
EMPTY_STRINGS = int(os.environ.get("EMPTY_STRINGS", "20000000"))
PARTS = os.environ.get("PARTS", "bombs,cells,tokens").split(",")
MIB = 1 << 20


def one_sheet_book(z):
    """The workbook part and its relations for one sheet, xl/worksheets/sheet1.xml."""
    z.writestr("xl/workbook.xml", '<workbook xmlns="%s" xmlns:r="%s"><sheets>'
               '<sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>' % (NS, RNS))
    z.writestr("xl/_rels/workbook.xml.rels", '<Relationships><Relationship Id="rId1" '
               'Target="worksheets/sheet1.xml"/></Relationships>')


def bomb():
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        one_sheet_book(z)
        head, tail = "<worksheet><sheetData>", "</sheetData></worksheet>"
        z.writestr("xl/worksheets/sheet1.xml", head + " " * (128 * MIB - 64 - len(head) - len(tail)) + tail)
        z.writestr("xl/media/junk.bin", b"\0" * (128 * MIB - 1024))
    return b.getvalue()


def multipart(data):
    boundary = uuid.uuid4().hex
    body = ("--%s\r\nContent-Disposition: form-data; name=\"file\"; filename=\"bomb.xlsx\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" % boundary).encode() + data + \
        ("\r\n--%s--\r\n" % boundary).encode()
    return body, "multipart/form-data; boundary=" + boundary


class Sampler(threading.Thread):
    def __init__(self, srv):
        super().__init__(daemon=True)
        self.srv, self.stop, self.peak_rss, self.worst_health = srv, False, 0, 0.0

    def run(self):
        while not self.stop:
            self.peak_rss = max(self.peak_rss, status_kib(self.srv.proc.pid, "VmRSS") // 1024)
            t = time.time()
            st, _, _ = self.srv.request("GET", "/health", timeout=30)
            self.worst_health = max(self.worst_health, time.time() - t)
            assert st == 200
            time.sleep(0.02)


def run(srv, token, body, ctype, n):
    replies = []

    def one():
        t = time.time()
        st, _, raw = srv.request("POST", "/api/v1/code-rules/import", body=body, timeout=120,
                                 headers={"Authorization": "Bearer " + token, "Content-Type": ctype,
                                          "X-Org-ID": str(ORG)})
        env = json.loads(raw)
        replies.append((st, env["code"], env["message"], round(time.time() - t, 2)))

    s = Sampler(srv)
    s.start()
    ts = [threading.Thread(target=one) for _ in range(n)]
    t0 = time.time()
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    wall = time.time() - t0
    time.sleep(0.3)
    s.stop = True
    s.join()
    return replies, s.peak_rss, s.worst_health, wall


def long_cell_workbook(header, row, long_text, heading):
    """Header row 1 and `row` as row 2, all texts shared strings; the cell under `heading`
    holds `long_text` (written to the archive in pieces, never as one more copy)."""
    row = list(row)
    row[header.index(heading)] = None  # the long one
    texts = header + row
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        one_sheet_book(z)
        with z.open("xl/sharedStrings.xml", "w") as f:
            f.write(('<sst xmlns="%s">' % NS).encode())
            for t in texts:
                f.write(b"<si><t>")
                if t is None:
                    for i in range(0, len(long_text), MIB):
                        f.write(long_text[i:i + MIB].encode())
                else:
                    f.write(t.encode())
                f.write(b"</t></si>")
            f.write(b"</sst>")
        cells = []
        for r, n in ((1, 0), (2, len(header))):
            cells.append('<row r="%d">%s</row>' % (r, "".join(
                '<c r="%s%d" t="s"><v>%d</v></c>' % (chr(ord("A") + c), r, n + c) for c in range(len(header)))))
        z.writestr("xl/worksheets/sheet1.xml", '<worksheet xmlns="%s"><sheetData>%s</sheetData></worksheet>'
                   % (NS, "".join(cells)))
    return b.getvalue()


def peak_above(srv, step):
    """Runs step(); the server's peak resident memory above its resident memory before, MiB."""
    pid = srv.proc.pid
    before = status_kib(pid, "VmRSS")
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")  # resets VmHWM to the current resident size
    result = step()
    return (status_kib(pid, "VmHWM") - before) / 1024, before / 1024, result


def long_cells(srv, token, project):
    long_text = "x" * (CELL_MIB * MIB)
    print("\none cell of %d MiB (%d characters); cores: %d; load: %s" % (
        CELL_MIB, len(long_text), os.cpu_count(), open("/proc/loadavg").read().split()[0]))
    print("| route | file KiB | idle MiB | peak above idle MiB | above idle / cell | reply |")
    print("|---|---|---|---|---|---|")
    files = {}
    for path, fields, _, header, _, bad, heading in import_routes(project, long_text):
        data = long_cell_workbook(header, bad, long_text, heading)
        files[path] = (data, fields)
        grow, idle, (st, env) = peak_above(srv, lambda: post_import(srv, token, path, data, fields=fields,
                                                                  timeout=300))
        print("| %s | %d | %.0f | %.1f | %.3f | %d %d %s |" % (
            path, len(data) >> 10, idle, grow, grow / CELL_MIB, st, env["code"], env["message"]))

    data, fields = files["/projects/import"]
    replies = []

    def one():
        st, env = post_import(srv, token, "/projects/import", data, fields=fields, timeout=300)
        replies.append((st, env["code"], env["message"]))

    def parallel():
        ts = [threading.Thread(target=one) for _ in range(PARALLEL)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()

    t0 = time.time()
    grow, idle, _ = peak_above(srv, parallel)
    kinds = {}
    for r in replies:
        kinds[r] = kinds.get(r, 0) + 1
    print("%d at once to /projects/import: idle %.0f MiB, peak above idle %.1f MiB (%.3f of one cell "
          "per import), %.1f s; replies %s" % (PARALLEL, idle, grow, grow / CELL_MIB / PARALLEL,
                                               time.time() - t0, sorted(kinds.items())))


def streamed_workbook(pieces, shared=None):
    """A one-sheet .xlsx whose sheet part is the concatenation of `pieces` (texts, or
    (text, count) for a text repeated), written to the archive piece by piece; `shared`
    likewise for xl/sharedStrings.xml."""
    def write(z, name, parts):
        with z.open(name, "w") as f:
            for p in parts:
                text, count = (p, 1) if isinstance(p, str) else p
                block = text.encode()
                # Repeat in blocks of about 1 MiB so that no copy of the whole is made.
                per = max(1, MIB // max(1, len(block)))
                while count > 0:
                    n = min(per, count)
                    f.write(block * n)
                    count -= n
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        one_sheet_book(z)
        write(z, "xl/worksheets/sheet1.xml", pieces)
        if shared is not None:
            write(z, "xl/sharedStrings.xml", shared)
    return b.getvalue()


def token_file(kind, mib):
    """A sheet holding one token of `mib` MiB of the kind."""
    head = '<worksheet xmlns="%s">' % NS
    x = ("x", int(mib * MIB))
    return streamed_workbook({
        "attribute": [head, '<sheetData><row r="1" spans="', x, '"/></sheetData></worksheet>'],
        "comment": [head, "<!--", x, "--><sheetData/></worksheet>"],
        "instruction": [head, "<?pi ", x, "?><sheetData/></worksheet>"],
        "tag name": [head, "<sheetData><x", x, "/></sheetData></worksheet>"],
    }[kind])


def empty_strings_file(n):
    return streamed_workbook(['<worksheet xmlns="%s"><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c></row>'
                              '</sheetData></worksheet>' % NS],
                             ['<sst xmlns="%s">' % NS, ("<si/>", n), "</sst>"])


def timed_post(srv, token, path, data, fields):
    t = time.time()
    st, env = post_import(srv, token, path, data, fields=fields, timeout=600)
    return round(time.time() - t, 3), st, env


def hostile_tokens(srv, token, project):
    from imports_test import workbook
    print("\nhostile tokens; %s" % machine_line())
    routes = [(path, fields) for path, fields, _, _, _, _, _ in import_routes(project, "x")]
    # The reference: an ordinary import of a header and one row, the same route.
    _, _, _, header, good, _, _ = import_routes(project, "x")[6]
    ref_data = workbook({1: header, 2: good})
    ref = sorted(timed_post(srv, token, "/code-rules/import", ref_data, ())[0] for _ in range(3))[1]
    print("reference: one-row code-rule import %.3f s" % ref)

    files = [("%d MiB %s" % (TOKEN_MIB, k), token_file(k, TOKEN_MIB))
             for k in ("attribute", "comment", "instruction", "tag name")]
    files.append(("%d empty shared strings" % EMPTY_STRINGS, empty_strings_file(EMPTY_STRINGS)))
    files.append(("1000000 attributes on one element", streamed_workbook(
        ['<worksheet xmlns="%s"><sheetData><row r="1"><c r="A1"' % NS]
        + [" a%d=\"\"" % i for i in range(1000000)] + ["/></row></sheetData></worksheet>"])))
    print("| file | KiB | route | s | s / reference | peak above idle MiB | reply |")
    print("|---|---|---|---|---|---|---|")
    worst = {}
    for name, data in files:
        for path, fields in routes:
            grow, _, (secs, st, env) = peak_above(srv, lambda: timed_post(srv, token, path, data, fields))
            w = worst.setdefault(name, [0, 0])
            w[0], w[1] = max(w[0], secs), max(w[1], grow)
            print("| %s | %d | %s | %.3f | %.1f | %.1f | %d %d %s |" % (
                name, len(data) >> 10, path, secs, secs / ref, grow, st, env["code"], env["message"][:60]))
    for name, (secs, grow) in worst.items():
        print("worst over the routes, %s: %.3f s, +%.1f MiB" % (name, secs, grow))

    print("\nsheet attribute, /code-rules/import (median of 3); below 1 MiB the sheet is read")
    print("| MiB | KiB packed | s | s / reference | s / MiB | reply |")
    print("|---|---|---|---|---|---|")
    for mib in (0.25, 0.5, 0.99, 4, 8, 16, 32):
        data = token_file("attribute", mib)
        runs = sorted(timed_post(srv, token, "/code-rules/import", data, ()) for _ in range(3))
        secs, st, env = runs[1]
        print("| %g | %d | %.3f | %.1f | %.4f | %d %d %s |" % (mib, len(data) >> 10, secs, secs / ref, secs / mib,
                                                            st, env["code"], env["message"]))


def machine_line():
    return "nproc %d, load average %s" % (os.cpu_count(), " ".join("%.1f" % x for x in os.getloadavg()))


def main():
    srv = Server().start()
    try:
        token, project = prepare(srv)
        if "tokens" in PARTS:
            hostile_tokens(srv, token, project)
        if "bombs" in PARTS:
            data = bomb()
            body, ctype = multipart(data)
            print("archive: %d KiB packed, %d MiB unpacked; cores: %d" % (len(data) >> 10, 256, os.cpu_count()))
            for n in (1, PARALLEL):
                replies, peak, health, wall = run(srv, token, body, ctype, n)
                kinds = {}
                for st, code, msg, _ in replies:
                    kinds[(st, code, msg)] = kinds.get((st, code, msg), 0) + 1
                print("%2d at once: peak RSS %4d MiB, slowest /health %.3f s, %.1f s in all; replies %s"
                      % (n, peak, health, wall, sorted(kinds.items())))
        if "cells" in PARTS:
            long_cells(srv, token, project)
    finally:
        srv.cleanup()


if __name__ == "__main__":
    main()
