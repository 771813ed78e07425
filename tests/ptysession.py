"""Drives the interpreter on a pseudo-terminal, as a person at a terminal would.

A Session starts the program with the pty as its controlling terminal and
standard input (standard output on the pty too, or on a pipe), sends keys,
and waits for text to appear in what it wrote. Every wait is for a pattern,
with a generous deadline, so a loaded machine makes the test slower, never
wrong.
"""
import fcntl
import os
import re
import select
import signal
import subprocess
import termios
import time

WAIT = float(os.environ.get("ZOT_PTY_WAIT", "90"))   # seconds for one expected text

LEFT, RIGHT, UP, DOWN = b"\x1b[D", b"\x1b[C", b"\x1b[A", b"\x1b[B"
ENTER, TAB, CTRL_C, CTRL_D = b"\r", b"\t", b"\x03", b"\x04"


class Failure(Exception):
    pass


class Session:
    def __init__(self, argv, env=None, cwd=None, stdout_on_pty=True):
        master, slave = os.openpty()
        # A sane terminal of a usual size.
        fcntl.ioctl(slave, termios.TIOCSWINSZ, b"\x18\x00\x50\x00\x00\x00\x00\x00")   # 24 x 80

        def child_setup():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.pipe = not stdout_on_pty
        self.proc = subprocess.Popen(
            argv, stdin=slave, stdout=subprocess.PIPE if self.pipe else slave,
            stderr=subprocess.STDOUT if self.pipe else slave, env=env, cwd=cwd,
            preexec_fn=child_setup, close_fds=True)
        os.close(slave)
        self.master = master
        self.out_fd = self.proc.stdout.fileno() if self.pipe else master
        self.output = b""
        self.pos = 0   # where the next expect starts looking

    def send(self, data):
        os.write(self.master, data)

    def _read(self, until):
        """True when output came, False at its end, None when nothing came in time."""
        fds = [self.out_fd] + ([self.master] if self.pipe else [])
        r, _, _ = select.select(fds, [], [], max(0.0, min(0.2, until - time.time())))
        got = None
        for fd in r:
            try:
                data = os.read(fd, 65536)
            except OSError:   # the pty's other end closed
                data = b""
            if fd == self.out_fd:
                if not data:
                    return False
                self.output += data
                got = True
        return got

    def expect(self, pattern, wait=WAIT):
        """Waits for the regular expression (bytes) after the previous match."""
        regex = re.compile(pattern)
        until = time.time() + wait
        while True:
            m = regex.search(self.output, self.pos)
            if m:
                self.pos = m.end()
                return m
            if time.time() > until:
                raise Failure("no %r within %d s; output after the last match:\n%r"
                              % (pattern, wait, self.output[self.pos:]))
            if self._read(until) is False or self.proc.poll() is not None:
                while self._read(time.time() + 0.5):
                    pass
                m = regex.search(self.output, self.pos)
                if m:
                    self.pos = m.end()
                    return m
                raise Failure("the program ended (status %s) before %r; output after the last match:\n%r"
                              % (self.proc.returncode, pattern, self.output[self.pos:]))

    def interrupt_until(self, pattern, wait=WAIT):
        """Sends ^C, again every few seconds, until the pattern shows: a ^C
        that came before the statement started running is taken as one at
        the prompt."""
        until = time.time() + wait
        while True:
            self.send(CTRL_C)
            try:
                return self.expect(pattern, wait=min(5.0, max(0.1, until - time.time())))
            except Failure:
                if time.time() > until:
                    raise

    def finish(self, wait=WAIT):
        """Reads to the end and answers the exit status (negative: the signal)."""
        until = time.time() + wait
        while self.proc.poll() is None:
            if time.time() > until:
                self.kill()
                raise Failure("the program did not end; output after the last match:\n%r"
                              % self.output[self.pos:])
            self._read(until)
        while self._read(time.time() + 0.5):
            pass
        if b"Sanitizer" in self.output or b"runtime error" in self.output:
            raise Failure("the sanitizers reported:\n%s" % self.output.decode(errors="replace"))
        return self.proc.returncode

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()

    def close(self):
        self.kill()
        os.close(self.master)
        if self.pipe:
            self.proc.stdout.close()


def check(condition, message):
    if not condition:
        raise Failure(message)
