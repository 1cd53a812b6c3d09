#!/usr/bin/env python3
"""scripts/clang-check: a source that g++ accepts and clang refuses fails the check, a clang
warning does not, and the default run checks the sources changed in the last 30 commits and
in the working tree, or every source of a shorter history."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CLANG = os.environ.get("TAMREL_CLANG_CXX", "clang++-16")

# A vector of pairs of the type being defined: g++ 12 builds it, clang 16 does not.
REFUSED = """#include <string>
#include <utility>
#include <vector>
struct Element {
  int kind = 0;
  std::vector<std::pair<std::string, Element>> members;
};
int main() { return static_cast<int>(Element{}.members.size()); }
"""
# An unused variable: a warning under -Wall, and -Werror is the g++ build's alone.
WARNED = "int main() { int unused = 0; return 0; }\n"
FINE = "int main() { return 0; }\n"


@unittest.skipUnless(shutil.which(CLANG), CLANG + " is missing")
class ClangCheck(unittest.TestCase):
    def setUp(self):
        """A checkout of its own holding the script, and a build folder whose compile
        commands name its sources as CMake writes them."""
        self.repo = tempfile.mkdtemp(prefix="tamrel-clang-check-")
        self.addCleanup(shutil.rmtree, self.repo, True)
        os.makedirs(os.path.join(self.repo, "scripts"))
        shutil.copy(os.path.join(ROOT, "scripts", "clang-check"), os.path.join(self.repo, "scripts"))
        self.build = os.path.join(self.repo, "build")
        os.makedirs(self.build)
        with open(os.path.join(self.repo, ".gitignore"), "w") as f:
            f.write("build/\n")
        self.git("init", "-q")
        self.entries = []

    def git(self, *args):
        subprocess.run(["git", "-c", "user.name=t", "-c", "user.email=t@t", *args], cwd=self.repo,
                       check=True, capture_output=True)

    def sources(self, texts):
        for name, text in texts.items():
            path = os.path.join(self.repo, name)
            with open(path, "w") as f:
                f.write(text)
            self.entries.append({"directory": self.build, "file": path,
                            "command": "/usr/bin/c++ -Wall -Wextra -Werror -std=c++20 -o %s.o -c %s"
                                       % (name, path)})
        with open(os.path.join(self.build, "compile_commands.json"), "w") as f:
            json.dump(self.entries, f)

    def check(self, *args):
        p = subprocess.run([os.path.join(self.repo, "scripts", "clang-check"), self.build, *args],
                           capture_output=True, text=True, env=dict(os.environ, JOBS="2"), timeout=300)
        return p.returncode, p.stdout + p.stderr

    def test_a_refused_source_fails_and_is_named(self):
        self.sources({"refused.cpp": REFUSED, "warned.cpp": WARNED, "fine.cpp": FINE})
        for args in (("--all",), ("refused.cpp", "fine.cpp")):
            with self.subTest(args=args):
                code, out = self.check(*[os.path.join(self.repo, a) if a.endswith(".cpp") else a
                                         for a in args])
                self.assertEqual(code, 1, out)
                self.assertIn("incomplete type 'std::pair<std::basic_string<char>, Element>'", out)
                refused = [l for l in out.splitlines() if l.startswith("clang-check: refused: ")]
                self.assertEqual(refused, ["clang-check: refused: refused.cpp"])
        code, out = self.check(os.path.join(self.repo, "warned.cpp"), os.path.join(self.repo, "fine.cpp"))
        self.assertEqual(code, 0, out)
        self.assertIn("2 checked with %s, 0 refused" % CLANG, out)

    def test_the_default_checks_what_changed_in_the_last_30_commits(self):
        self.sources({"old.cpp": REFUSED, "new.cpp": FINE})
        self.git("add", "-A")
        self.git("commit", "-q", "-m", "first")
        # A history of 30 commits at most: everything in it is recent.
        code, out = self.check()
        self.assertEqual(code, 1, out)
        self.assertIn("2 checked", out)
        for i in range(29):
            self.git("commit", "-q", "--allow-empty", "-m", str(i))
        with open(os.path.join(self.repo, "new.cpp"), "a") as f:
            f.write("// changed\n")
        self.git("commit", "-q", "-am", "new.cpp changed")
        # old.cpp was last changed 31 commits back: left out.
        code, out = self.check()
        self.assertEqual((code, "1 checked" in out), (0, True), out)
        # Changed in the working tree only, or not yet added: checked.
        with open(os.path.join(self.repo, "old.cpp"), "a") as f:
            f.write("// edited\n")
        self.sources({"added.cpp": FINE})
        code, out = self.check()
        self.assertEqual(code, 1, out)
        self.assertIn("3 checked", out)
        self.assertIn("clang-check: refused: old.cpp", out)


if __name__ == "__main__":
    unittest.main()
