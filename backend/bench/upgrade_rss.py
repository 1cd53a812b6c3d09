#!/usr/bin/env python3
"""Peak memory of staging offline upgrade packages, measured from /proc.

    upgrade_rss.py [--bin BUILD/backend/cmd/server/tamrel_cli_testkey] [--ref OLD_BIN]
                   [--key BUILD/test-release-key.pem] [--gib 1] [--bomb-gib 3]

Each program given (the one under test, and with --ref one built from an older commit)
runs `upgrade --file` on three signed packages in an installation of its own:

- idle: a program of a few bytes, the reference of the same run;
- large: a program of --gib GiB that does not compress (a script, then random bytes it
  never reads), which stages;
- bomb: a program that inflates to --bomb-gib GiB of zeros from a few megabytes, which
  the size limit refuses.

For each: exit code, peak resident memory (VmHWM of /proc/<pid>/status, sampled every
20 ms, and the kernel's maximum from wait4) and the difference to idle.
"""
import argparse
import hashlib
import json
import os
import shutil
import sys
import tarfile
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests"))
from fake_update_source import sign  # noqa: E402

from benchproc import machine, run_sampled  # noqa: E402

CHUNK = 1 << 20
VERSION = "v99.0.0"


def program_file(path, size, fill):
    """A script that answers "version" and stops before the filler that pads it to size."""
    head = ("#!/bin/sh\nprintf '%%s\\n' '%s'\nexit 0\n" % VERSION).encode()
    with open(path, "wb") as f:
        f.write(head)
        left = size - len(head)
        while left > 0:
            n = min(left, CHUNK)
            f.write(os.urandom(n) if fill == "random" else bytes(n))
            left -= n


def sha256_file(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(CHUNK), b""):
            h.update(block)
    return h.hexdigest()


def package(work, name, size, fill, key):
    prog = os.path.join(work, name + ".prog")
    program_file(prog, size, fill)
    z = os.path.join(work, name + ".zip")
    with zipfile.ZipFile(z, "w", compression=zipfile.ZIP_DEFLATED, allowZip64=True) as zf:
        zf.write(prog, "tamrel")
    os.remove(prog)
    manifest = json.dumps({"version": VERSION, "released_at": "2026-12-01T08:00:00+08:00",
                           "artifacts": {"linux-amd64": {"url": "", "sha256": sha256_file(z),
                                                         "size": os.path.getsize(z)}}}).encode()
    pkg = os.path.join(work, name + ".upgrade")
    with tarfile.open(pkg, "w") as t:
        for entry, data in (("manifest.json", manifest), ("manifest.json.sig", sign(key, manifest))):
            info = tarfile.TarInfo(entry)
            info.size = len(data)
            t.addfile(info, __import__("io").BytesIO(data))
        t.add(z, "tamrel-linux-amd64.zip")
    os.remove(z)
    return pkg


def stage(binary, pkg, work):
    inst = tempfile.mkdtemp(prefix="inst-", dir=work)
    with open(os.path.join(inst, "config.yaml"), "w") as f:
        f.write('server:\n  port: ""\n')
    code, err, _, usage, peak = run_sampled([binary, "upgrade", "--file", pkg], inst)
    shutil.rmtree(inst, True)
    return code, err.strip(), peak, usage.ru_maxrss / 1024


def main():
    build = os.path.join(ROOT, "build")
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(build, "backend", "cmd", "server", "tamrel_cli_testkey"))
    ap.add_argument("--ref")
    ap.add_argument("--key", default=os.path.join(build, "test-release-key.pem"))
    ap.add_argument("--gib", type=int, default=1)
    ap.add_argument("--bomb-gib", type=int, default=3)
    ap.add_argument("--dir", default=tempfile.gettempdir())
    a = ap.parse_args()
    work = tempfile.mkdtemp(prefix="tamrel-upgrade-rss-", dir=a.dir)
    try:
        print(machine())
        pkgs = [("idle", package(work, "idle", 4096, "random", a.key)),
                ("large", package(work, "large", a.gib << 30, "random", a.key)),
                ("bomb", package(work, "bomb", a.bomb_gib << 30, "zeros", a.key))]
        for name, pkg in pkgs:
            print("package %s: %d bytes" % (name, os.path.getsize(pkg)))
        binaries = [("new", a.bin)] + ([("ref", a.ref)] if a.ref else [])
        for label, binary in binaries:
            idle = None
            for name, pkg in pkgs:
                code, err, hwm, maxrss = stage(binary, pkg, work)
                if name == "idle":
                    idle = hwm
                print("%-3s %-5s exit %d, peak RSS %.0f MiB (/proc), %.0f MiB (wait4), %+.0f MiB over idle%s"
                      % (label, name, code, hwm, maxrss, hwm - idle,
                         (": " + err.splitlines()[-1]) if code != 0 and err else ""))
    finally:
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
