#!/usr/bin/env python3
"""Long statement lists and long blocks parse and run: the parser's fixed
stack does not grow per statement. An operator chain too deep to evaluate
on the native stack ends with the stack report, not a crash. Generates the
sources, runs them and checks the exact output and exit code."""
import os
import subprocess
import sys
import tempfile

zot = sys.argv[1]
tail = 'x_trace(3);\n"done";\n'
done = b'x_trace:3 => 0;\n"done" => "done";\n'
chain = "1" + " + 1" * 200000
# name: (source, expected output, exit code)
cases = {
    "statements": ("1;\n" * 100000 + tail, done, 0),
    "block": ("{" + "1;\n" * 10000 + "2};\n" + tail, done, 0),
    "nested_blocks": ("{" * 300 + "1" + "}" * 300 + ";\n" + tail, done, 0),
    # Kept unevaluated, the deep tree is stored and released without recursion.
    "chain_kept": ("q = deval(" + chain + ");\nq = 0;\n" + tail, done, 0),
    "chain_evaluated": ('x_trace(3);\n"before";\nx = ' + chain + ';\n"after";\n',
                        b'x_trace:3 => 0;\n"before" => "before";\nFatal: XStack overflow!\n', 1),
}
failed = 0
with tempfile.TemporaryDirectory() as tmp:
    for name, (text, expected, code) in cases.items():
        path = os.path.join(tmp, name + ".zot")
        with open(path, "w") as f:
            f.write(text)
        run = subprocess.run([zot, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        if run.stdout != expected or run.returncode != code:
            failed += 1
            print(f"{name}: exit {run.returncode}\n{run.stdout[:2000]!r}\n{run.stderr[:2000]!r}")
        else:
            print(f"{name}: ok")
sys.exit(1 if failed else 0)
