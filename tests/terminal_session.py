#!/usr/bin/env python3
"""The interactive session on a terminal, through the line editor.

Usage: terminal_session.py ZOT EDITOR   (EDITOR: ON when libedit is built in)

Two sessions on a pseudo-terminal with a home folder of their own: editing
a line with the arrow keys, recalling the previous statement, Tab completion
of a builtin and of a session variable, the continuation prompt, ^C stopping
a loop and the session going on with what it had, ^C clearing the line being
typed, ^D ending the session; then the history file and the recall of the
first session's last line in the second. Skipped (exit 77) where the
interpreter is built without the line editor.
"""
import os
import re
import stat
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ptysession import (CTRL_C, CTRL_D, ENTER, LEFT, TAB, UP, Failure, Session, check)   # noqa: E402


def prompt(n):
    return re.escape(b"[%d]: " % n)


def first_session(zot, env):
    s = Session([zot], env=env)
    try:
        s.expect(re.escape(b"(Interactive mode: ^D to quit session.)"))
        s.expect(prompt(1))

        # Editing: the cursor goes back over "3;" and a 4 goes in before the 3.
        s.send(b"1 + 3;" + LEFT + LEFT + b"4" + ENTER)
        s.expect(re.escape(b"add:(1, 43) => 44;"))
        s.expect(prompt(2))

        # The previous statement comes back with the up arrow.
        s.send(UP + ENTER)
        s.expect(re.escape(b"add:(1, 43) => 44;"))
        s.expect(prompt(3))

        # Tab completes a builtin and a variable of the session.
        s.send(b"_versi" + TAB + b"();" + ENTER)
        s.expect(re.escape(b"_version:() => (0, 8, 0);"))
        s.expect(prompt(4))
        s.send(b"my_counter = 5;" + ENTER)
        s.expect(prompt(5))
        s.send(b"my_cou" + TAB + b" + 1;" + ENTER)
        s.expect(re.escape(b"add:(my_counter, 1) => 6;"))
        s.expect(prompt(6))

        # Bytes beyond ASCII reach the statement as they were typed.
        s.send("'d\u00e9j\u00e0';".encode() + ENTER)
        s.expect(re.escape(b'"d\\xC3\\xA9j\\xC3\\xA0" => "d\\xC3\\xA9j\\xC3\\xA0";'))
        s.expect(prompt(7))

        # A statement spread over two lines: the second line gets the
        # continuation prompt.
        s.send(b"(2 *" + ENTER)
        s.expect(re.escape(b"... "))
        s.send(b"21);" + ENTER)
        s.expect(re.escape(b"mul:(2, 21) => 42;"))
        s.expect(prompt(8))

        # ^C stops an endless loop; the session goes on with its variables.
        # The loop says when it runs: a ^C before that is one at the prompt.
        s.send(b"{f_put(f_out(), 'looping\\n'); f_sync(f_out()); 1 ?? 1};" + ENTER)
        s.expect(re.escape(b"looping\r\n"))
        s.interrupt_until(re.escape(b"!1 <> #") + rb"\d+" + re.escape(b" / [8]:Interrupted"))
        s.expect(prompt(9))
        s.send(b"my_counter * 2;" + ENTER)
        s.expect(re.escape(b"mul:(my_counter, 2) => 10;"))
        s.expect(prompt(10))

        # ^C at the prompt drops the line being typed.
        s.send(b"garbage")
        s.expect(b"garbage")
        s.send(CTRL_C)
        s.expect(prompt(10))
        s.send(b"7 - 4;" + ENTER)
        m = s.expect(re.escape(b"sub:(7, 4) => 3;"))
        check(b"garbage7" not in s.output and b"Parser error" not in s.output,
              "the line dropped by ^C came back: %r" % s.output)
        s.expect(prompt(11))

        # ^D at an empty line ends the session with its reports.
        s.send(CTRL_D)
        s.expect(rb"Runtime: active: ")
        status = s.finish()
        check(status == 0, "the session ended with status %s" % status)
        check(b"Memory usage: " in s.output, "no memory report at the end")
        check(b"memory leak" not in s.output, "a leak was reported:\n%r" % s.output)
        del m
    finally:
        s.close()


def second_session(zot, env, home):
    path = os.path.join(home, ".zot_history")
    check(os.path.isfile(path), "no history file %s" % path)
    mode = stat.S_IMODE(os.stat(path).st_mode)
    check(mode == 0o600, "the history file has mode %o, not 600" % mode)
    with open(path, "rb") as f:
        saved = f.read()
    for line in (b"1 + 43;", b"my_counter = 5;", b"7 - 4;"):
        check(line.replace(b" ", b"\\040") in saved or line in saved,
              "%r is not in the history file:\n%r" % (line, saved))
    check(b"garbage" not in saved, "a line dropped by ^C was kept in the history")

    s = Session([zot], env=env)
    try:
        s.expect(prompt(1))
        # The last line of the first session comes back, and the one before.
        s.send(UP + ENTER)
        s.expect(re.escape(b"sub:(7, 4) => 3;"))
        s.expect(prompt(2))
        s.send(UP + UP + ENTER)
        s.expect(re.escape(b"mul:(my_counter, 2) => ();"))
        s.expect(prompt(3))
        s.send(CTRL_D)
        status = s.finish()
        check(status == 0, "the second session ended with status %s" % status)
    finally:
        s.close()


def main():
    zot, editor = sys.argv[1], sys.argv[2].upper()
    if editor not in ("ON", "1", "TRUE", "YES"):
        print("skipped: the interpreter is built without the line editor (libedit)")
        return 77
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, TERM="xterm")
        try:
            first_session(zot, env)
            second_session(zot, env, home)
        except Failure as e:
            print("FAILED:", e)
            return 1
    print("ok: editing, history, completion, continuation, ^C and ^D on a terminal")
    return 0


if __name__ == "__main__":
    sys.exit(main())
