#!/usr/bin/env python3
"""The memory listing and the allocation trace of the debug module, whose
lines carry addresses and so cannot be golden: runs a script and checks the
listing's properties instead. Every line has the block form (tag, "[" eight
hex digits of size "]", sixteen of address); the answered count equals the
number of lines and the answered total their sizes; the record lists'
fields are listed under their tags; a pair made without a tag lists with an
empty one at the address "i_addr" gave (its low 32 bits); the trace shows
"+" and "-" lines while it is on and stops when switched off; and a trace
left on is switched off at shutdown, not kept through the teardown."""
import os
import re
import subprocess
import sys
import tempfile

zot = os.path.abspath(sys.argv[1])
SCRIPT = """st = f_stat(".");
d = utc_time(0);
loc = get_locale();
m1 = i_memdump();
<: ("=== first ", i_addr(m1), "\\n");
m2 = i_memdump();
(c, b) = m2;
<: ("=== second ", c, " ", b, "\\n");
i_memctl(1);
z = 100 + 200;
i_memctl(0);
<: "=== traced\\n";
i_memctl(1);
<: "=== end\\n";
"""
BLOCK = re.compile(r"^(.*)\[([0-9A-F]{8})\]([0-9A-F]{16})$")
TRACE = re.compile(r"^([+-])(.*)\[([0-9A-F]{8})\]([0-9A-F]{16})$")

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)


with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "listing.zot")
    with open(path, "w") as f:
        f.write(SCRIPT)
    run = subprocess.run([zot, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120, cwd=tmp)
lines = run.stdout.decode("latin-1").split("\n")
check(run.returncode == 0, f"exit code {run.returncode}")
check(not run.stderr, "standard error: " + run.stderr.decode("latin-1")[:500])
marks = {}
for i, line in enumerate(lines):
    if line.startswith("=== "):
        marks[line.split()[1]] = (i, line.split()[2:])
check(set(marks) == {"first", "second", "traced", "end"}, f"markers: {sorted(marks)}")
if not failures:
    first_at, (addr_low,) = marks["first"]
    second_at, (count, total) = marks["second"]
    traced_at, _ = marks["traced"]
    end_at, _ = marks["end"]
    listing = lines[first_at + 1:second_at]
    blocks = [BLOCK.match(line) for line in listing]
    check(all(blocks), "a listing line not of the block form: " + next(
        (line for line, m in zip(listing, blocks) if not m), ""))
    blocks = [m for m in blocks if m]
    check(len(listing) == int(count), f"{len(listing)} lines listed, the count answered is {count}")
    size_sum = sum(int(m.group(2), 16) for m in blocks)
    check(size_sum == int(total), f"sizes add up to {size_sum}, the total answered is {total}")
    check(len({m.group(3) for m in blocks}) == len(blocks), "an address listed twice")
    tags = [m.group(1) for m in blocks]
    # A record list of n fields: n value nodes and n - 1 pairs under the tags.
    for record in (["Stat.Device", "Stat.Inode", "Stat.RDev", "Stat.Mode", "Stat.Links", "Stat.UID",
                    "Stat.GID", "Stat.Size", "Stat.ATime", "Stat.MTime", "Stat.CTime"],
                   ["Date.Year", "Date.Month", "Date.Day", "Date.Hour", "Date.Min", "Date.Sec",
                    "Date.Weekday", "Date.Yearday", "Date.is_DST"],
                   ["Locale.PosSign", "Locale.NegSign", "Locale.FracDig", "Locale.Digits",
                    "Locale.Precedes", "Locale.Sep", "Locale.SignPos", "Locale.SignNeg"]):
        for k, tag in enumerate(record):
            want = 1 if k == len(record) - 1 else 2
            check(tags.count(tag) == want, f"{tag} listed {tags.count(tag)} times, not {want}")
    check(tags.count("MM_count") == 1 and tags.count("MM_size") == 1, "the first listing's answer is not listed")
    low = int(addr_low) & 0xFFFFFFFF
    pair = [m for m in blocks if m.group(1) == "" and int(m.group(3), 16) & 0xFFFFFFFF == low]
    check(len(pair) == 1, f"no untagged block at the address i_addr gave ({low:08X})")
    trace = lines[second_at + 1:traced_at]
    check(all(TRACE.match(line) for line in trace), "a trace line not of the block form")
    check(any(line.startswith("+Fixed/eval[") for line in trace), "the sum's node is not traced")
    check(any(line.startswith("-") for line in trace), "no release traced")
    # After the trace is switched on again: the releases of the last
    # statements and of the script's variables, but not of the teardown.
    tail = [line for line in lines[end_at + 1:] if line]
    check(all(TRACE.match(line) for line in tail), "a line after the end that is no trace line")
    check(len(tail) < int(count) // 4, f"{len(tail)} trace lines after the end: the teardown was traced")
for f in failures:
    print("FAILED:", f)
if failures:
    print("\n".join(lines[:40]))
print("ok" if not failures else f"{len(failures)} failures")
sys.exit(1 if failures else 0)
