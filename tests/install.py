#!/usr/bin/env python3
"""What `make install PREFIX=... DESTDIR=...` puts in place, staged in a
fresh folder: the list of installed files is printed; the interpreter runs
from there, the manual page formats without a warning, the guide, reference
and examples are the tree's own.

    install.py BUILD_DIR SOURCE_DIR
"""
import filecmp
import os
import shutil
import subprocess
import sys
import tempfile

build, source = (os.path.abspath(a) for a in sys.argv[1:3])
PREFIX = "/usr/local"
failures = []


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300, **kw)


with tempfile.TemporaryDirectory() as stage:
    done = run(["cmake", "--install", build, "--prefix", PREFIX], env=dict(os.environ, DESTDIR=stage))
    if done.returncode != 0:
        print("cmake --install failed:\n" + done.stdout.decode(errors="replace"))
        sys.exit(1)
    root = stage + PREFIX
    installed = sorted(os.path.relpath(os.path.join(d, f), stage)
                       for d, _, files in os.walk(stage) for f in files)
    print("installed under DESTDIR:")
    for path in installed:
        print("  /" + path)

    examples = sorted(os.path.relpath(os.path.join(d, f), os.path.join(source, "examples"))
                      for d, _, files in os.walk(os.path.join(source, "examples")) for f in files)
    wanted = (["bin/zot", "share/man/man1/zot.1", "share/doc/zot/guide.md", "share/doc/zot/reference.md"]
              + ["share/doc/zot/examples/" + e for e in examples])
    for need in wanted:
        if os.path.relpath(os.path.join(root, need), stage) not in installed:
            failures.append("not installed: " + need)

    zot = os.path.join(root, "bin", "zot")
    if os.path.exists(zot):
        if not os.access(zot, os.X_OK):
            failures.append("the installed interpreter is not executable")
        out = run([zot, "--version"]).stdout
        if out != b"zot 0.8.0 (Sep 19 2023)\n":
            failures.append("the installed interpreter answers --version with %r" % out)
        tour = os.path.join(root, "share", "doc", "zot", "examples", "tour.zot")
        if os.path.exists(tour) and run([zot, tour], cwd=stage).returncode != 0:
            failures.append("the installed tour does not run")

    for name, tree in (("share/doc/zot/guide.md", "docs/guide.md"), ("share/doc/zot/reference.md", "docs/reference.md"),
                       ("share/man/man1/zot.1", "docs/zot.1")):
        path = os.path.join(root, name)
        if os.path.exists(path) and not filecmp.cmp(path, os.path.join(source, tree), shallow=False):
            failures.append(name + " differs from " + tree)

    page = os.path.join(root, "share", "man", "man1", "zot.1")
    if os.path.exists(page) and shutil.which("groff"):
        done = run(["groff", "-man", "-Tutf8", "-ww", "-z", page])
        if done.returncode != 0 or done.stdout:
            failures.append("the manual page does not format cleanly:\n" + done.stdout.decode(errors="replace"))

for f in failures:
    print("FAILED:", f)
if not failures:
    print("ok: %d files installed" % len(installed))
sys.exit(1 if failures else 0)
