#!/usr/bin/env python3
"""The extension kit out of the tree. The interpreter is installed into a
fresh staging folder (as `make install DESTDIR=...` does), a copy of the
example extension is built against that prefix alone - with the installed
CMake package, and in one command with the installed pkg-config file - and
each build is loaded by the golden script ext_example.zot, run by the
installed interpreter with the same expected output (the script loads the
loader's test records too, from RECORDS_DIR).

    extension_kit.py BUILD_DIR SOURCE_DIR RECORDS_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile

build, source, records = (os.path.abspath(a) for a in sys.argv[1:4])
PREFIX = "/opt/zot"


def run(cmd, **kw):
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600, **kw)
    if done.returncode != 0:
        print(f"failed: {' '.join(cmd)}\n{done.stdout.decode(errors='replace')}")
        sys.exit(1)
    return done.stdout.decode(errors="replace")


with tempfile.TemporaryDirectory() as tmp:
    stage = os.path.join(tmp, "stage")
    run(["cmake", "--install", build, "--prefix", PREFIX], env=dict(os.environ, DESTDIR=stage))
    root = stage + PREFIX
    for need in ("bin/zot", "include/zot/program/extension.h", "lib/cmake/zot/zotConfig.cmake",
                 "lib/pkgconfig/zot.pc"):
        if not os.path.exists(os.path.join(root, need)):
            print(f"not installed: {need}")
            sys.exit(1)
    # A fresh folder: nothing of the source tree is reachable from it.
    src = os.path.join(tmp, "example")
    shutil.copytree(os.path.join(source, "examples", "extension"), src)

    builds = []
    with_cmake = os.path.join(tmp, "with_cmake")
    run(["cmake", "-S", src, "-B", with_cmake, "-DCMAKE_PREFIX_PATH=" + root])
    run(["cmake", "--build", with_cmake])
    builds.append(("cmake package", with_cmake))
    if shutil.which("pkg-config"):
        with_pc = os.path.join(tmp, "with_pkg_config")
        os.makedirs(with_pc)
        env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(root, "lib", "pkgconfig"))
        flags = run(["pkg-config", "--cflags", "--libs", "zot"], env=env).split()
        run(["g++"] + flags + [os.path.join(src, "example.cpp"), "-o",
                               os.path.join(with_pc, "libzot_example.so")])
        builds.append(("pkg-config", with_pc))

    failed = 0
    case = os.path.join(source, "tests", "golden", "ext_example.zot")
    for how, folder in builds:
        env = dict(os.environ, LD_LIBRARY_PATH=folder + ":" + records)
        done = subprocess.run([sys.executable, os.path.join(source, "tests", "run_golden.py"),
                               os.path.join(root, "bin", "zot"), case],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, timeout=120)
        print(f"{how}: {'ok' if done.returncode == 0 else 'FAILED'}")
        if done.returncode != 0:
            failed += 1
            print(done.stdout.decode(errors="replace"))
sys.exit(1 if failed else 0)
