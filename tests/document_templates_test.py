"""The built-in .docx templates and the blank document, as files: intact archives that
real programs open (unzip, python-docx, LibreOffice when installed), reproducible from
their generator, and an application form whose headings the online filling can find."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import zipfile

import docx

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
TEMPLATES = os.path.join(ROOT, "backend", "templates")
APPLICATION = os.path.join(TEMPLATES, "project_documents", "立项管理", "立项报告", "项目立项书.docx")
W = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"
KEYS = [
    "实施管理/检测测试报告/试制作业单.docx",
    "实施管理/检测测试报告/试制记录表.docx",
    "实施管理/阶段性小结/阶段性研发小结报告.docx",
    "立项管理/立项报告/项目立项书.docx",
    "立项管理/项目变更/研发项目变更申请表.docx",
    "项目验收/验收报告/科研项目验收总结报告.docx",
    "项目验收/验收申请/结题申请.docx",
]


def all_files():
    return [os.path.join(TEMPLATES, "blank.docx")] + [
        os.path.join(TEMPLATES, "project_documents", k) for k in KEYS]


def text_of(el):
    return "".join(t.text or "" for t in el.iter(W + "t"))


class Files(unittest.TestCase):
    def test_exactly_the_built_ins_and_the_blank_document(self):
        found = sorted(os.path.relpath(os.path.join(d, f), TEMPLATES)
                       for d, _, fs in os.walk(TEMPLATES) for f in fs)
        self.assertEqual(found, sorted(["blank.docx"] + ["project_documents/" + k for k in KEYS]))

    def test_archives_open_in_real_programs(self):
        for path in all_files():
            with self.subTest(path=os.path.relpath(path, TEMPLATES)):
                r = subprocess.run(["unzip", "-tq", path], capture_output=True, text=True)
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                d = docx.Document(path)
                s = d.sections[0]
                self.assertEqual((s.page_width.twips, s.page_height.twips), (11906, 16838))
                self.assertEqual((s.left_margin.twips, s.right_margin.twips), (1800, 1800))

    def test_blank_document_has_its_five_parts(self):
        with zipfile.ZipFile(os.path.join(TEMPLATES, "blank.docx")) as z:
            self.assertEqual(z.namelist(), ["[Content_Types].xml", "_rels/.rels",
                                            "word/_rels/document.xml.rels", "word/document.xml",
                                            "word/styles.xml"])
        d = docx.Document(os.path.join(TEMPLATES, "blank.docx"))
        self.assertEqual([p.text for p in d.paragraphs], [""])
        self.assertEqual(d.tables, [])

    @unittest.skipUnless(shutil.which("soffice"), "LibreOffice is not installed")
    def test_libreoffice_converts_each_to_pdf(self):
        with tempfile.TemporaryDirectory() as tmp:
            names = []
            for i, path in enumerate(all_files()):
                name = os.path.join(tmp, f"t{i}.docx")
                shutil.copy(path, name)
                names.append(name)
            r = subprocess.run(["soffice", f"-env:UserInstallation=file://{tmp}/profile", "--headless",
                                "--convert-to", "pdf", "--outdir", tmp] + names,
                               capture_output=True, text=True, timeout=300)
            self.assertEqual(r.returncode, 0, r.stderr)
            for name in names:
                pdf = name[:-5] + ".pdf"
                self.assertTrue(os.path.exists(pdf), name)
                with open(pdf, "rb") as f:
                    self.assertEqual(f.read(5), b"%PDF-")

    def test_generator_reproduces_the_committed_files(self):
        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run(["/usr/bin/python3", os.path.join(ROOT, "scripts", "make-document-templates"), tmp],
                           check=True)
            for path in all_files():
                rel = os.path.relpath(path, TEMPLATES)
                with open(path, "rb") as a, open(os.path.join(tmp, rel), "rb") as b:
                    self.assertEqual(a.read(), b.read(), rel)


class ApplicationForm(unittest.TestCase):
    def test_numbered_headings_and_their_tables(self):
        body = docx.Document(APPLICATION).element.body
        numbered = re.compile(r"^[一二三四五六七八九十百]+、")
        headings, tables_under, current = [], {}, None
        for el in body.iterchildren():
            tag = el.tag[len(W):]
            self.assertNotEqual(tag, "sdt", "no content controls at the top level")
            if tag == "p":
                text = re.sub(r"\s", "", text_of(el))
                if numbered.match(text):
                    self.assertEqual(list(el.iter(W + "hyperlink")), [], text)
                    headings.append(text)
                    current = text
                    tables_under[current] = 0
            elif tag == "tbl" and current:
                tables_under[current] += 1
        self.assertEqual([h[:h.index("、") + 1] for h in headings],
                         ["一、", "二、", "三、", "四、", "五、", "六、", "七、", "八、", "九、"])
        for start in ("一、项目信息表", "四、主要任务及研究目标", "六、预期成果及考核指标", "七、经费预算",
                      "八、项目经理及主要参加人员"):
            self.assertTrue(any(h.startswith(start) for h in headings), start)
        counts = {h[:2]: n for h, n in tables_under.items()}
        for h in ("一、", "四、", "七、", "八、"):
            self.assertEqual(counts[h], 1, h)
        self.assertEqual(counts["六、"], 0)
        # Sub-headings are numbered otherwise, so that they never end a section.
        for p in docx.Document(APPLICATION).paragraphs:
            if p.style.name == "heading 2":
                self.assertFalse(numbered.match(p.text.strip()), p.text)


if __name__ == "__main__":
    unittest.main()
