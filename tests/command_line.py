#!/usr/bin/env python3
"""The command line around the interpreter.

Usage: command_line.py ZOT

--help and --version (alone) inform; with another word, or spelt otherwise,
they are script paths as any word there is. A script whose first line is
"#!/usr/bin/env zot", made executable, runs directly: its arguments arrive,
and its lines are numbered counting the "#!" line.
"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile

failures = []


def run(argv, **kw):
    return subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=120, **kw)


def expect(what, got, wanted):
    if got != wanted:
        failures.append("%s:\n  got    %r\n  wanted %r" % (what, got, wanted))


def main():
    zot = os.path.abspath(sys.argv[1])

    r = run([zot, "--help"])
    expect("--help status", r.returncode, 0)
    expect("--help first line", r.stdout.split(b"\n")[0], b"Usage: zot                      an interactive session on standard input")
    for form in (b"zot SCRIPT [WORD...]", b"zot = SCRIPT", b"zot --help | --version", b"^D", b"^C"):
        if form not in r.stdout:
            failures.append("--help does not mention %r:\n%s" % (form, r.stdout.decode()))

    r = run([zot, "--version"])
    expect("--version", (r.returncode, r.stdout), (0, b"zot 0.8.0 (Sep 19 2023)\n"))

    # Anything else is what it always was: a script path and its words.
    for argv in (["--help", "x"], ["--version", "--help"], ["--helpx"], ["-h"]):
        r = run([zot] + argv)
        expect("%s" % argv, (r.returncode, r.stdout), (255, argv[0].encode() + b": can't read file!\n"))

    with tempfile.TemporaryDirectory() as folder:
        bin_dir = os.path.join(folder, "bin")
        os.mkdir(bin_dir)
        shutil.copy(zot, os.path.join(bin_dir, "zot"))
        script = os.path.join(folder, "hello.zot")
        with open(script, "w") as f:
            f.write("#!/usr/bin/env zot\n"
                    "f_put(f_out(), 'hello ', _arguments(), '\\n');\n"
                    "undefined_here(1);\n")
        os.chmod(script, os.stat(script).st_mode | stat.S_IXUSR)
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))
        r = run([script, "a", "b"], env=env, cwd=folder)
        expect("the script run directly", (r.returncode, r.stdout),
               (0, b"hello ab\n!1 <" + script.encode() + b"> #3 / [2]:Undefined functor: undefined_here\n"))

        # A first line longer than the reading buffer is skipped all the same.
        long_line = os.path.join(folder, "long.zot")
        with open(long_line, "w") as f:
            f.write("#!" + "x" * 40000 + "\nf_put(f_out(), 'long\\n');\nundefined_here(1);\n")
        r = run([zot, long_line])
        expect("a long \"#!\" line", (r.returncode, r.stdout),
               (0, b"long\n!1 <" + long_line.encode() + b"> #3 / [2]:Undefined functor: undefined_here\n"))

        # Only a first line that begins with "#!" is skipped.
        other = os.path.join(folder, "other.zot")
        with open(other, "w") as f:
            f.write("1;\n#!/usr/bin/env zot\n")
        r = run([zot, other])
        if b"#2 / [2]:Parser error: syntax error" not in r.stdout:
            failures.append("a \"#!\" after the first line was not a syntax error:\n%s" % r.stdout.decode())

    for f in failures:
        print("FAILED:", f)
    if not failures:
        print("ok: --help, --version, other words as paths, a script run through its \"#!\" line")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
