#!/usr/bin/env python3
"""Builds the seed corpora and the dictionary of the fuzz targets.

    make_corpus.py SOURCE_TREE OUT_DIR

OUT_DIR/seeds/script and OUT_DIR/seeds/session get every golden script,
session and example; OUT_DIR/seeds/multi gets pairs and triples of them
joined by the 0x1E separator that the multi target splits at. Seeds are
named by their content hash, so rebuilding adds nothing twice.
OUT_DIR/zot.dict is tests/fuzz/zot.dict plus every builtin name registered
in the sources' registration tables.
"""
import hashlib
import os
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
    added = {"script": 0, "session": 0, "multi": 0}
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
