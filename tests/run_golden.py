#!/usr/bin/env python3
"""Runs one golden script test and compares its standard output and exit code.

A case is NAME.zot (a script) or NAME.in (an interactive session fed on
standard input), next to NAME.out (the exact expected output). Optional:
NAME.args holds the command-line words (default: the script's own name, or
none for a session); NAME.code the expected exit code (default 0);
NAME.err the exact expected standard error (without it, standard error is
shown but not compared); NAME.mask one regular expression a line, whose
matches in the output are replaced by "<masked>" before the comparison
(addresses that differ from run to run); NAME.env lines NAME=VALUE added to
the environment of the run (TZ=UTC, ...); NAME.tmp (empty) runs a copy of
the case in a fresh temporary folder, removed afterwards, instead of the
case's own (for scripts that change the file system: runs at once never
meet).
In sessions the run-time and memory-usage reports vary from run to run and
are masked, and so is the builtin count of the banner, which every new
builtin changes: session_banner alone checks it. Nothing else is masked.
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

MASKS = [(re.compile(rb"Runtime: .*"), b"Runtime: <masked>"),
         (re.compile(rb"Memory usage: .*"), b"Memory usage: <masked>")]
BANNER_COUNT = (re.compile(rb"; \d+ builtins\)\."), b"; <n> builtins).")


def read(path, default=None):
    if not os.path.exists(path):
        return default
    with open(path, "rb") as f:
        return f.read()


def main():
    zot, case = sys.argv[1], sys.argv[2]
    base, ext = os.path.splitext(case)
    interactive = ext == ".in"
    scratch = tempfile.TemporaryDirectory() if os.path.exists(base + ".tmp") else None
    cwd = scratch.name if scratch else os.path.dirname(os.path.abspath(case))
    words = read(base + ".args")
    if words is not None:
        args = shlex.split(words.decode())
    else:
        args = [] if interactive else [os.path.basename(case)]
    if scratch:
        shutil.copy(case, cwd)
    env = dict(os.environ)
    for line in (read(base + ".env", b"").decode().splitlines()):
        if "=" in line:
            name, value = line.split("=", 1)
            env[name.strip()] = value.strip()
    stdin = open(case, "rb") if interactive else subprocess.DEVNULL
    try:
        run = subprocess.run([zot] + args, stdin=stdin, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, timeout=120, env=env, cwd=cwd)
    finally:
        if interactive:
            stdin.close()
        if scratch:
            scratch.cleanup()
    output = run.stdout
    if interactive:
        for pattern, mask in MASKS:
            output = pattern.sub(mask, output)
        if os.path.basename(base) != "session_banner":
            output = BANNER_COUNT[0].sub(BANNER_COUNT[1], output, count=1)
    masks = read(base + ".mask")
    if masks is not None:
        for line in masks.splitlines():
            if line.strip():
                output = re.sub(line.strip(), b"<masked>", output)
    expected = read(base + ".out", b"")
    code = int((read(base + ".code", b"0").decode().strip() or "0"))
    ok = True
    if output != expected:
        ok = False
        sys.stdout.write("--- expected output\n")
        sys.stdout.write(expected.decode(errors="replace"))
        sys.stdout.write("\n--- actual output\n")
        sys.stdout.write(output.decode(errors="replace"))
        sys.stdout.write("\n")
    if run.returncode != code:
        ok = False
        print(f"exit code {run.returncode}, expected {code}")
    expected_err = read(base + ".err")
    if expected_err is not None and run.stderr != expected_err:
        ok = False
        sys.stdout.write("--- expected standard error\n" + expected_err.decode(errors="replace") + "\n")
    if run.stderr:
        sys.stdout.write("--- standard error\n" + run.stderr.decode(errors="replace") + "\n")
        if b"Sanitizer" in run.stderr or b"runtime error" in run.stderr:
            ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
