#!/usr/bin/env python3
"""Long statement lists and long blocks parse and run: the parser's fixed
stack does not grow per statement. Generates the sources, runs them and
checks the exact output and exit code."""
import os
import subprocess
import sys
import tempfile

zot = sys.argv[1]
tail = 'x_trace(3);\n"done";\n'
expected = b'x_trace:3 => 0;\n"done" => "done";\n'
cases = {
    "statements": "1;\n" * 100000 + tail,
    "block": "{" + "1;\n" * 10000 + "2};\n" + tail,
    "nested_blocks": "{" * 300 + "1" + "}" * 300 + ";\n" + tail,
}
failed = 0
with tempfile.TemporaryDirectory() as tmp:
    for name, text in cases.items():
        path = os.path.join(tmp, name + ".zot")
        with open(path, "w") as f:
            f.write(text)
        run = subprocess.run([zot, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        if run.stdout != expected or run.returncode != 0:
            failed += 1
            print(f"{name}: exit {run.returncode}\n{run.stdout[:2000]!r}\n{run.stderr[:2000]!r}")
        else:
            print(f"{name}: ok")
sys.exit(1 if failed else 0)
