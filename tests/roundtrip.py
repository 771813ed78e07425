#!/usr/bin/env python3
"""Round trip of compiled modules over the golden scripts.

Each golden script is run inside a root module of its own (included by a
wrapper), which then exports itself and lists its prefixes and variables;
a fresh session imports the file and lists the same. The two listings -
every definition with its body, every variable with its value - must be
equal, the export must report nothing and the import must print nothing
but its listing. Scripts whose definitions the format cannot hold are
listed below with the reason; every other golden script takes part.

    roundtrip.py ZOT GOLDEN_DIR [--save DIR]

--save keeps the exported files (they seed the importer's fuzz target).
"""
import os
import shutil
import subprocess
import sys
import tempfile

# name: why its module cannot be written whole.
NOT_REPRESENTABLE = {
    "array_ops": "arrays in variables",
    "class_overflow": "ends the process (the value stack report)",
    "class_virtual": "classes with virtuals",
    "compiled_export_errors": "what a compiled module cannot hold, on purpose",
    "compiled_import_deep": "definitions nested deeper than a module can be read (left by a failed import)",
    "container_exceptions": "an array, a hash and a ring in variables",
    "container_stale_places": "arrays and hashes in variables",
    "deep_heads": "ends the process (the value stack report)",
    "def_misc": "a namespace",
    "def_overflow": "ends the process (the value stack report)",
    "def_overflow_nested": "ends the process (the value stack report)",
    "def_overflow_none": "ends the process (the value stack report)",
    "def_overflow_ref": "ends the process (the value stack report)",
    "def_redefine": "classes with virtuals, constants and namespaces",
    "def_strict": "constants",
    "exception_frames": "classes with virtuals",
    "exception_objects": "classes with virtuals",
    "ext_example": "an extension's prefixes and an external value",
    "ext_loader": "an extension's prefix",
    "functional_made": "made prefixes (compositions, closures, partial applications) in variables",
    "fuzz_abandoned_redefined_class": "unclosed definitions that swallow what follows the file",
    "fuzz_deep_class_members": "classes nested deeper than the scope stacks hold",
    "fuzz_deep_scopes": "namespaces nested beyond the scope stacks, which stay full",
    "fuzz_deep_virtual_redefinition": "classes with virtuals",
    "fuzz_definition_node_outlives_scope": "namespaces",
    "fuzz_nested_class_replaced_virtual": "classes with virtuals",
    "fuzz_nested_definition_cycle": "classes with virtuals",
    "fuzz_virtual_anonymous": "classes with virtuals",
    "fuzz_virtual_nested": "classes with virtuals",
    "fuzz_virtual_redefined_while_read": "classes with virtuals",
    "hash_ident": "hashes in variables",
    "hash_tables": "hashes in variables",
    "list_cycles": "a hash, an array and a ring in variables",
    "list_large": "arrays and a hash in variables",
    "list_sort": "arrays in variables",
    "nested_parens": "ends the process (the scanner's fatal report)",
    "object_access": "classes with virtuals",
    "object_cycles": "classes with virtuals",
    "parse_recursive": "ends the process (the value stack report)",
    "pattern_build": "patterns in variables",
    "pattern_classes": "patterns and a character class in variables",
    "pattern_match": "patterns in variables",
    "pattern_too_long": "patterns in variables",
    "reval_block_self": "ends the process (the value stack report)",
    "reval_self": "ends the process (the value stack report)",
    "ring_ops": "rings in variables",
    "safety_parse_release": "classes with virtuals",
    "safety_running": "classes with virtuals",
    "safety_teardown": "namespaces",
    "safety_virtuals": "classes with virtuals",
    "stream_codec": "a codec and streams in variables",
    "stream_position": "streams in variables",
    "string_chars": "a character class in a variable",
    "string_codec": "codecs in variables",
    "system_exec": "a stream in a variable",
}

MARK = b"\n=== listing ===\n"


def listing(output):
    at = output.find(MARK)
    return output[at + len(MARK):] if at >= 0 else None


def run(zot, script, cwd):
    return subprocess.run([zot, script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          cwd=cwd, timeout=300)


def main():
    zot, golden = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    save = sys.argv[4] if len(sys.argv) > 4 and sys.argv[3] == "--save" else None
    names = sorted(n[:-4] for n in os.listdir(golden) if n.endswith(".zot"))
    unknown = sorted(set(NOT_REPRESENTABLE) - set(names))
    if unknown:
        print("listed but not golden scripts: " + ", ".join(unknown))
        return 1
    tail = ('<: "\\n=== listing ===\\n";\n'
            'x_funcs_ord(); x_vars_ord();\n')
    failed = checked = 0
    with tempfile.TemporaryDirectory() as tmp:
        for name in names:
            if name in NOT_REPRESENTABLE:
                continue
            module = os.path.join(tmp, name + ".zox")
            writer = os.path.join(tmp, name + "_write.zot")
            reader = os.path.join(tmp, name + "_read.zot")
            with open(writer, "w") as f:
                f.write(f'include("{os.path.join(golden, name)}.zot");\n'
                        f'_export("{module}");\n' + tail)
            with open(reader, "w") as f:
                f.write(f'_import("{module}");\n' + tail)
            # A script that changes the file system runs in a folder of its own.
            scratch = None
            if os.path.exists(os.path.join(golden, name + ".tmp")):
                scratch = os.path.join(tmp, name + ".cwd")
                os.makedirs(scratch)
            wrote = run(zot, writer, scratch or golden)
            read = run(zot, reader, scratch or golden)
            problems = []
            before, after = listing(wrote.stdout), listing(read.stdout)
            if before is None:
                problems.append("the script's module gave no listing")
            elif before != after:
                problems.append("the listings differ")
            # Scripts may write to SysErr themselves; the export's messages all begin so.
            reported = [l for l in wrote.stderr.splitlines() if l.startswith(b"Exporting")]
            if reported:
                problems.append("the export reported: " + b"; ".join(reported).decode(errors="replace"))
            if read.stdout.find(MARK) != 0:
                problems.append("the import printed: " + read.stdout[:read.stdout.find(MARK)].decode(errors="replace"))
            if read.stderr:
                problems.append("standard error: " + read.stderr.decode(errors="replace"))
            checked += 1
            if problems:
                failed += 1
                print(f"{name}: " + "; ".join(problems))
                if before is not None and before != after:
                    print("--- written\n" + before.decode(errors="replace"))
                    print("--- read\n" + (after or b"").decode(errors="replace"))
            elif save:
                os.makedirs(save, exist_ok=True)
                shutil.copy(module, os.path.join(save, name + ".zox"))
    print(f"{checked - failed} of {checked} modules round-trip; {len(NOT_REPRESENTABLE)} not representable")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
