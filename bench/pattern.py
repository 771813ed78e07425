# The pattern benchmark in python3's re: every match of a word followed by
# digits, the pieces between single spaces, and every number replaced; the
# time of each in milliseconds and a count to compare.
import re
import sys
import time

text = open(sys.argv[1]).read()
for name, work in (("find", lambda: re.findall(r"[a-z]+[0-9]+", text)),
                   ("split", lambda: re.split(r" ", text)),
                   ("replace", lambda: [re.sub(r"[0-9]+", "#", text)])):
    start = time.perf_counter()
    result = work()
    ms = (time.perf_counter() - start) * 1000
    print(name, round(ms), len(result) if name != "replace" else len(result[0]))
    del result
