#!/usr/bin/env python3
"""Every example of the language guide, run and compared with what the guide
shows, so that the guide cannot go stale.

Usage: guide_examples.py ZOT GUIDE.md

Two kinds of example:
- a ```zot block followed by an ```output block: the script, run as
  example.zot in a folder of its own (with the words after "```zot" on
  the command line; one that starts with "#!" made executable and run as
  a command), must print exactly the output (and end with status 0);
- a ```session block: a session as it looks on a terminal. A line that
  begins with a prompt "[n]: " (or the continuation prompt "... ") holds
  what was typed after it; the other lines are what the session printed.
  The typed lines are fed to a session and its output, without the banner
  and the end-of-run reports, must be exactly the prompts and printed lines
  of the block (a prompt shown again, as a terminal does after a statement
  that printed none, is printed once).
Every ```zot block must have its output block.
"""
import os
import re
import subprocess
import sys
import tempfile

PROMPT = re.compile(r"^(\[\d+\]: )(.*)$")
CONTINUATION = "... "
BANNER_LINES = 4   # "ZOT interpreter", the version, the keys, an empty line
REPORTS = re.compile(r"(\[\d+\]: )?(Memory usage: [^\n]*\n)?Runtime: [^\n]*\n\Z")


def blocks(text):
    """(kind, first line number, lines) of each fenced block."""
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        m = re.match(r"^```(\w*)(.*)$", lines[i])
        if not m:
            i += 1
            continue
        start, kind, body = i + 1, m.group(1), []
        words = m.group(2).split()
        i += 1
        while i < len(lines) and lines[i] != "```":
            body.append(lines[i])
            i += 1
        if i == len(lines):
            raise SystemExit("guide line %d: a block that does not end" % start)
        yield kind, start, body, words
        i += 1


def run_script(zot, source, words, folder):
    path = os.path.join(folder, "example.zot")
    with open(path, "w") as f:
        f.write(source)
    command, env = [zot, "example.zot"] + words, None
    if source.startswith("#!"):
        # Run as a command of its own, through its first line.
        os.chmod(path, 0o755)
        command = ["./example.zot"] + words
        env = dict(os.environ, PATH=os.path.dirname(zot) + os.pathsep + os.environ.get("PATH", ""))
    r = subprocess.run(command, cwd=folder, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=120)
    return r.returncode, r.stdout.decode(errors="replace")


def session_parts(body):
    """The typed text and the output the session must print."""
    typed, expected, last = [], "", None
    for line in body:
        m = PROMPT.match(line)
        if m:
            typed.append(m.group(2))
            # A terminal shows the prompt again after a statement that
            # printed none (a syntax error, a definition without a value);
            # the session prints each prompt once.
            if m.group(1) != last:
                expected += m.group(1)
            last = m.group(1)
        elif line.startswith(CONTINUATION):
            typed.append(line[len(CONTINUATION):])
        else:
            expected += line + "\n"
    return "\n".join(typed) + "\n", expected


def run_session(zot, typed, folder):
    r = subprocess.run([zot], cwd=folder, input=typed.encode(), stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=120)
    out = r.stdout.decode(errors="replace")
    body = out.split("\n", BANNER_LINES)[-1]
    return r.returncode, REPORTS.sub("", body), out


def main():
    zot, guide = os.path.abspath(sys.argv[1]), sys.argv[2]
    with open(guide) as f:
        found = list(blocks(f.read()))
    failures, examples = [], 0
    i = 0
    with tempfile.TemporaryDirectory() as root:
        while i < len(found):
            kind, line, body, words = found[i]
            folder = tempfile.mkdtemp(dir=root)
            if kind == "zot":
                if i + 1 >= len(found) or found[i + 1][0] != "output":
                    failures.append("guide line %d: a zot block without its output block" % line)
                    i += 1
                    continue
                examples += 1
                wanted = "\n".join(found[i + 1][2]) + "\n"
                status, out = run_script(zot, "\n".join(body) + "\n", words, folder)
                if (status, out) != (0, wanted):
                    failures.append("guide line %d: the script printed (status %d):\n%s\n--- the guide shows:\n%s"
                                    % (line, status, out, wanted))
                i += 2
                continue
            if kind == "session":
                examples += 1
                typed, wanted = session_parts(body)
                status, out, whole = run_session(zot, typed, folder)
                if status != 0 or out != wanted:
                    failures.append("guide line %d: the session printed (status %d):\n%s\n--- the guide shows:\n%s"
                                    % (line, status, whole, wanted))
            elif kind == "output":
                failures.append("guide line %d: an output block without its script" % line)
            i += 1
    for f in failures:
        print("FAILED:", f)
    if not failures:
        print("ok: the %d examples of the guide print what it shows" % examples)
    return 1 if failures or not examples else 0


if __name__ == "__main__":
    sys.exit(main())
