#!/usr/bin/env python3
"""Fails when a source file of the product includes a file of a higher layer.

Usage: check_includes.py SOURCE_ROOT [LAYERS_FILE]
       check_includes.py --self-test

The layers come from layers.txt beside this script (lowest first). Every .h/.hpp/.c/.cpp/.in file
under a folder of the product is read; each `#include "..."` is resolved against the source root
(or, failing that, against the including file's folder) and mapped to its layer by the longest
folder that contains it. tests/, bench/ and build folders are not product sources. A source file in
a folder that no layer names fails too, so that a new folder gets its place in the order.
"""
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".in")
SKIPPED_TOP = {"tests", "bench", ".git"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def read_layers(path):
    layers = []
    for line in open(path, encoding="utf-8"):
        line = line.split("#", 1)[0].strip()
        if line:
            layers.append(line.split())
    return layers


def layer_of(path, folders):
    best = None
    for folder, level in folders.items():
        if path == folder or path.startswith(folder + "/"):
            if best is None or len(folder) > len(best[0]):
                best = (folder, level)
    return best


def product_files(root):
    for top in sorted(os.listdir(root)):
        full = os.path.join(root, top)
        if not os.path.isdir(full) or top in SKIPPED_TOP or top.startswith("build"):
            continue
        for folder, dirs, files in os.walk(full):
            dirs[:] = sorted(d for d in dirs if not d.startswith("build"))
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def check(root, layers):
    folders = {}
    for level, names in enumerate(layers):
        for name in names:
            folders[name.rstrip("/")] = level
    faults = []
    paths = list(product_files(root))
    if not paths:
        return [f"{root}: no source files of the product found"]
    for path in paths:
        own = layer_of(path, folders)
        if own is None:
            faults.append(f"{path}: its folder has no layer in the order")
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as text:
            for number, line in enumerate(text, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = match.group(1)
                if not os.path.exists(os.path.join(root, target)):
                    local = os.path.normpath(os.path.join(os.path.dirname(path), target)).replace(os.sep, "/")
                    if os.path.exists(os.path.join(root, local)):
                        target = local
                theirs = layer_of(target, folders)
                if theirs is not None and theirs[1] > own[1]:
                    faults.append(f"{path}:{number}: includes \"{match.group(1)}\" of layer {theirs[0]}, "
                                  f"above its own layer {own[0]}")
    return faults


def self_test():
    """The checker on a small tree of its own: each case must give the faults it names."""
    import tempfile

    layers = [["low"], ["mid", "side"], ["high"]]
    cases = [
        # (files: path -> text, faults expected: (path, line) pairs)
        ({"low/a.h": "", "mid/b.cpp": '#include "low/a.h"\n#include "side/c.h"\n', "side/c.h": ""}, []),
        ({"low/a.h": '#include <vector>\n#include "high/d.h"\n', "high/d.h": ""}, [("low/a.h", 2)]),
        ({"mid/b.h": "", "mid/sub/e.cpp": '  #  include "../b.h"\n#include "../../high/d.h"\n', "high/d.h": ""},
         [("mid/sub/e.cpp", 2)]),
        ({"low/a.h": "", "other/f.cpp": '#include "low/a.h"\n'}, [("other/f.cpp", None)]),
        ({"tests/t.cpp": '#include "high/d.h"\n', "low/a.h": "", "high/d.h": ""}, []),
    ]
    failed = 0
    for number, (files, expected) in enumerate(cases, 1):
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                with open(os.path.join(root, path), "w", encoding="utf-8") as out:
                    out.write(text)
            faults = check(root, layers)
            got = sorted((f.split(":")[0], int(f.split(":")[1]) if f.split(":")[1].isdigit() else None) for f in faults)
            if got != sorted(expected):
                print(f"case {number}: expected {sorted(expected)}, got {faults}")
                failed += 1
    print("self-test: " + ("failed" if failed else "every case gives the faults it names"))
    return 1 if failed else 0


def main(argv):
    if len(argv) == 2 and argv[1] == "--self-test":
        return self_test()
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = os.path.abspath(argv[1])
    layers_file = argv[2] if len(argv) > 2 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "layers.txt")
    layers = read_layers(layers_file)
    if not layers:
        print(f"{layers_file}: no layers", file=sys.stderr)
        return 2
    faults = check(root, layers)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} fault(s) against the order of layers in {layers_file}: "
              "move what both sides use down to the lower layer, or reach the higher one through a hook",
              file=sys.stderr)
        return 1
    print("every include points to its own layer or a lower one")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
