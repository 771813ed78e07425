#!/usr/bin/env python3
"""Long subjects: a text of SCALE x 10 MB is built by replacing every
character of a file, split into SCALE million pieces, replaced in and
matched by a repetition of every piece, all with the default native stack.
Checks the exact results, and that the work grows linearly: the run at a
tenth of the scale must not take less than a thirtieth of the time.

    pattern_long.py ZOT [SCALE]     (SCALE defaults to 10: 100 MB)
"""
import os
import re
import subprocess
import sys
import tempfile

SCRIPT = """\
f = f_open("base.txt"); base = f_read(f, 20000000); f_close(f);
t0 = __clock();
big = rx_replace(rx_any(), base, "xxxxxxxxx,");
t1 = __clock();
pieces = rx_split(",", big);
t2 = __clock();
x_trace(3);
rx_findlast(",", big);
?? {count} : {(piece, pieces) = pieces};
piece; pieces;
x_trace(0);
t3 = __clock();
r = rx_replace(",", big, ";");
t4 = __clock();
x_trace(3);
rx_findlast(";", r);
rx_match(rx_rep(0.., 1, rx_any()), r);
rx_match(rx_rep(0.., 1, "xxxxxxxxx;") &$ rx_at_end(), r);
x_trace(0);
t5 = __clock();
<: ("times ", t1 - t0, " ", t2 - t1, " ", t4 - t3, " ", t5 - t4, "\\n");
"""


def run(zot, tmp, millions):
    count = millions * 1000000
    with open(os.path.join(tmp, "base.txt"), "w") as f:
        f.write("x" * count)
    with open(os.path.join(tmp, "long.zot"), "w") as f:
        f.write(SCRIPT.replace("{count}", str(count)))
    done = subprocess.run([zot, "long.zot"], cwd=tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=900)
    length = count * 10
    expected = (f'x_trace:3 => 0;\nrx_findlast:(",", big) => ({length - 1}, {length});\n'
                f'times:({count}, {{\n  set:((piece, pieces), pieces) }}) => ("xxxxxxxxx", "");\n'
                f'piece => "xxxxxxxxx";\npieces => "";\n'
                f'x_trace:3 => 0;\nrx_findlast:(";", r) => ({length - 1}, {length});\n'
                f'rx_match:(rx_rep:((0, ), 1, rx_any:()), r) => {length};\n'
                f'rx_match:(rx_cat:(rx_rep:((0, ), 1, "xxxxxxxxx;"), rx_at_end:()), r) => {length};\n')
    out = done.stdout.decode(errors="replace")
    times = re.search(r"^times (\d+) (\d+) (\d+) (\d+)$", out, re.M)
    body = re.sub(r"^times .*\n", "", out, flags=re.M)
    if done.returncode != 0 or body != expected or not times:
        print(f"{millions} million pieces: exit {done.returncode}\n{out[:3000]}\n{done.stderr[:2000]!r}")
        return None
    print(f"{millions} million pieces: ok (build, split, replace, repetitions: {times.group(0)[6:]} ms)")
    return [int(t) for t in times.groups()]


def main():
    zot = os.path.abspath(sys.argv[1])
    scale = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    with tempfile.TemporaryDirectory() as tmp:
        large = run(zot, tmp, scale)
        if large is None:
            return 1
        if scale < 10:
            return 0
        small = run(zot, tmp, scale // 10)
        if small is None:
            return 1
    # Ten times the work in at most thirty times the time, where quadratic
    # work would take a hundred times (a floor of 50 ms keeps the clock's
    # noise and a busy machine's out of the small run's times).
    slow = [i for i in range(4) if large[i] > 30 * max(small[i], 50)]
    if slow:
        print("not linear: steps", slow, "of", large, "against", small)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
