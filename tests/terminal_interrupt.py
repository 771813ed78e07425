#!/usr/bin/env python3
"""^C and ^D on a terminal when the session's lines are read as they come.

Usage: terminal_interrupt.py ZOT

Standard input is a pseudo-terminal and standard output a pipe, so the line
editor stays out of it (built in or not): ^C stops an endless loop and the
session answers the next statement with what it had, ^C while a line is being
typed drops it, ^D at an empty line ends the session. A script run on the
terminal is still ended by ^C, with the status of SIGINT.
"""
import os
import re
import signal
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ptysession import CTRL_C, CTRL_D, Failure, Session, check   # noqa: E402


def session(zot, env):
    s = Session([zot], env=env, stdout_on_pty=False)
    try:
        s.expect(re.escape(b"(Interactive mode: ^D to quit session.)"))
        s.expect(re.escape(b"[1]: "))
        s.send(b"kept = 21;\n")
        s.expect(re.escape(b"set:(kept, 21) => 21;"))
        s.expect(re.escape(b"[2]: "))
        # The loop says when it runs: a ^C before that would find the line
        # still unread, and the terminal drops it.
        s.send(b"{f_put(f_out(), 'looping\\n'); f_sync(f_out()); 1 ?? 1};\n")
        s.expect(re.escape(b"looping\n"))
        s.interrupt_until(re.escape(b"!1 <> #") + rb"\d+" + re.escape(b" / [2]:Interrupted\n"))
        s.expect(re.escape(b"[3]: "))
        s.send(b"kept * 2;\n")
        s.expect(re.escape(b"mul:(kept, 2) => 42;"))
        s.expect(re.escape(b"[4]: "))
        # The terminal drops the line being typed at ^C.
        s.send(b"garbage" + CTRL_C + b"7 - 4;\n")
        s.expect(re.escape(b"sub:(7, 4) => 3;"))
        check(b"garbage" not in s.output, "the line dropped by ^C was read: %r" % s.output)
        s.expect(re.escape(b"[5]: "))
        s.send(CTRL_D)
        s.expect(re.escape(b"Runtime: active: "))
        status = s.finish()
        check(status == 0, "the session ended with status %s" % status)
        check(s.output.count(b"Interrupted") == 1, "not one report of the interrupt:\n%r" % s.output)
    finally:
        s.close()


def script(zot, env, folder):
    path = os.path.join(folder, "endless.zot")
    with open(path, "w") as f:
        f.write("f_put(f_out(), 'looping\\n'); f_sync(f_out()); 1 ?? 1;\n")
    s = Session([zot, path], env=env, stdout_on_pty=False)
    try:
        s.expect(re.escape(b"looping\n"))
        s.send(CTRL_C)
        status = s.finish()
        check(status == -signal.SIGINT, "^C left the script with status %s, not ended by SIGINT" % status)
    finally:
        s.close()


def main():
    zot = sys.argv[1]
    with tempfile.TemporaryDirectory() as folder:
        env = dict(os.environ, HOME=folder, TERM="xterm")
        try:
            session(zot, env)
            script(zot, env, folder)
        except Failure as e:
            print("FAILED:", e)
            return 1
    print("ok: ^C and ^D on a terminal read line by line; ^C ends a script")
    return 0


if __name__ == "__main__":
    sys.exit(main())
