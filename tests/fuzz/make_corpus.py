#!/usr/bin/env python3
"""Builds the seed corpora and the dictionary of the fuzz targets.

    make_corpus.py SOURCE_TREE OUT_DIR

OUT_DIR/seeds/script and OUT_DIR/seeds/session get every golden script,
session and example; OUT_DIR/seeds/multi gets pairs and triples of them
joined by the 0x1E separator that the multi target splits at;
OUT_DIR/seeds/import gets the compiled modules of tests/fuzz/seeds/import
(written by tests/roundtrip.py --save from the golden scripts). Seeds are
named by their content hash, so rebuilding adds nothing twice.
OUT_DIR/seeds/pattern gets a few inputs of the pattern target (a subject and
the byte-code of its constructor calls, see pattern_fuzz.cpp).
OUT_DIR/seeds/gen gets fixed pseudo-random choice strings of several
lengths for the generator target, whose input is not source text.
OUT_DIR/zot.dict is tests/fuzz/zot.dict plus every builtin name registered
in the sources' registration tables.
"""
import hashlib
import os
import random
import re
import sys

SEPARATOR = b"\x1e"
MAX_SEED = 64 * 1024  # larger sources only slow the mutator down


def read(path):
    with open(path, "rb") as f:
        return f.read()


def sources(tree, folder, suffixes):
    base = os.path.join(tree, folder)
    if not os.path.isdir(base):
        return []
    names = sorted(n for n in os.listdir(base) if n.endswith(suffixes))
    return [read(os.path.join(base, n)) for n in names]


def put(folder, data):
    if len(data) > MAX_SEED:
        return False
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, hashlib.sha1(data).hexdigest())
    if os.path.exists(path):
        return False
    with open(path, "wb") as f:
        f.write(data)
    return True


def registered_names(tree):
    """Names of the `{"name", OP_CODE, make}` entries of the builtin tables."""
    entry = re.compile(rb'\{\s*"([A-Za-z_][A-Za-z0-9_]*)"\s*,\s*(?:\d+|OP_[A-Z0-9_]+)\s*,\s*[A-Za-z_\[]')
    found = set()
    for root, _, files in os.walk(os.path.join(tree, "src")):
        for n in files:
            if n.endswith(".cpp"):
                found.update(m.group(1) for m in entry.finditer(read(os.path.join(root, n))))
    return found


# Inputs of the pattern target: (subject, byte-code). Code bytes: 2 any,
# 3 char c, 4 string (n, bytes), 5 any_in p, 17 alt, 18 cat, 19 rep (lo, hi,
# form, greedy), 22 denull, 23 store s, 25 recall s, 26 eval, 27 shared, 29 text.
PATTERN_SEEDS = [
    (b"ab12 cd,x9", bytes([5, 1, 19, 1, 0, 1, 1, 5, 0, 19, 1, 0, 1, 1, 18, 1])),
    (b"a,b,,c", bytes([3, ord(","), 3, ord(";"), 17, 0])),
    (b"abab!", bytes([4, 2, ord("a"), ord("b"), 23, 3, 25, 3, 18, 1])),
    (b"aaa", bytes([0, 3, ord("a"), 17, 1, 19, 0, 0, 1, 1, 12, 0, 18, 0])),
    (b"xxb", bytes([3, ord("x"), 24, 1, 19, 1, 0, 1, 1, 26, 18, 1, 27, 0, 18, 0])),
    (b"foo boo", bytes([29, 1, ord("o"), 21, 1, 2, 2, 1, 7, 1, 18, 1])),
    (b"12ab3", bytes([6, 0, 20, 0, 3, 0, 0, 22, 13, 1, ord("a"), 18, 0])),
]


def pattern_seed(subject, code):
    return bytes([len(subject)]) + subject + code


def dict_entry(word):
    return '"' + word.decode().replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    tree, out = sys.argv[1], sys.argv[2]
    scripts = sources(tree, "tests/golden", (".zot",)) + sources(tree, "examples", (".zot",))
    sessions = sources(tree, "tests/golden", (".in",))
    includes = sources(tree, "tests/golden", (".inc", ".src"))
    seeds = os.path.join(out, "seeds")
    added = {"script": 0, "session": 0, "multi": 0, "pattern": 0, "gen": 0, "import": 0}
    for subject, code in PATTERN_SEEDS:
        added["pattern"] += put(os.path.join(seeds, "pattern"), pattern_seed(subject, code))
    for data in scripts + sessions + includes:
        added["script"] += put(os.path.join(seeds, "script"), data)
        added["session"] += put(os.path.join(seeds, "session"), data)
    # Multi-script sessions: neighbours in name order, so that related
    # scripts (one prefix) meet in one session.
    for i, data in enumerate(scripts):
        for k in (1, 2):
            if i + k < len(scripts):
                joined = SEPARATOR.join(scripts[i:i + k + 1])
                added["multi"] += put(os.path.join(seeds, "multi"), joined)
        added["multi"] += put(os.path.join(seeds, "multi"), data)
    for data in sources(tree, "tests/fuzz/seeds/import", (".zox",)):
        added["import"] += put(os.path.join(seeds, "import"), data)

    # The generator reads one choice per byte: longer strings give longer
    # programs, which the fuzzer would otherwise reach only slowly.
    chooser = random.Random(12)
    for length in (16, 64, 256, 1024) * 8:
        data = bytes(chooser.randrange(256) for _ in range(length))
        added["gen"] += put(os.path.join(seeds, "gen"), data)

    # The codec target: its first byte picks widths and a code page, the
    # rest goes through every codec; samples of each byte form to start from.
    samples = [
        "caf\u00e9 \u263a \U0001f600 \u4e2d".encode("utf-8"),
        "A\u263a\U0001f600".encode("utf-16-le"), "A\u263a\U0001f600".encode("utf-16-be"),
        "A\U0001f600".encode("utf-32-le"), b"\xf7\xff\xf8\xfe\x34\x12\xfd\x56\x34\x12\xfc\x78\x56\x34\x12",
        b"[41][4E2D][][1F600]41]", b"\xc0\x80\xe0\x80\x80\xed\xa0\x80\xfe\xff\xe2\x82",
        b"\x00\xd8\x41\x00\x00\xdc\x3d",
    ]
    for data in samples:
        for mode in (0, 1, 2, 9, 0x1a, 0x2b):
            added.setdefault("codec", 0)
            added["codec"] += put(os.path.join(seeds, "codec"), bytes([mode]) + data)

    base = read(os.path.join(tree, "tests/fuzz/zot.dict"))
    known = set(re.findall(rb'^"([A-Za-z_][A-Za-z0-9_]*)"$', base, re.M))
    extra = sorted(registered_names(tree) - known)
    with open(os.path.join(out, "zot.dict"), "wb") as f:
        f.write(base)
        if extra:
            f.write(b"\n# names registered in the sources\n")
            f.write("".join(dict_entry(w) + "\n" for w in extra).encode())
    print("seeds added: " + ", ".join(f"{k} {v}" for k, v in added.items()) +
          f"; dictionary: {len(extra)} names from the sources")


if __name__ == "__main__":
    main()
