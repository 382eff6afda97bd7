#!/usr/bin/env python3
"""Checks that docs/ARCHITECTURE.md, the map of the code, matches the tree.

  architecture_map.py [SOURCE_DIR]

Fails (exit 1) when a .cpp or .h file of zarcore/src, zarvot/src, zarpid/src
or tools/zargen is not in the map, when a file or folder the map names does
not exist, or when a function the map names as `name()` occurs in no source
file.

Names are read from backticks. A file name without a folder belongs to the
folder given in backticks in its section heading (a heading of level 1 or 2
sets or clears the folder, a deeper heading may set it); a name whose first
component is a top-level entry of the repository is read from the root.
"""
import os
import re
import sys

MAP = "docs/ARCHITECTURE.md"
SOURCE_DIRS = ["zarcore/src", "zarvot/src", "zarpid/src", "tools/zargen"]
SOURCE_SUFFIXES = (".cpp", ".h")

TICKED = re.compile(r"`([^`]+)`")
FILE_NAME = re.compile(r"^[A-Za-z0-9_.+-]+(/[A-Za-z0-9_.+-]+)*\.(cpp|h|md|py|sh|txt|cfg|tsv)$")
FOLDER_NAME = re.compile(r"^[A-Za-z0-9_.+-]+(/[A-Za-z0-9_.+-]+)+$")
FUNCTION_NAME = re.compile(r"^([A-Za-z_][A-Za-z0-9_]*)\(\)$")
WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")


def source_files(root):
    found = set()
    for top in SOURCE_DIRS:
        for dirpath, _, names in os.walk(os.path.join(root, top)):
            for name in names:
                if name.endswith(SOURCE_SUFFIXES):
                    found.add(os.path.relpath(os.path.join(dirpath, name), root))
    return found


def source_words(root, files):
    words = set()
    for f in files:
        with open(os.path.join(root, f), encoding="utf-8", errors="replace") as text:
            words.update(WORD.findall(text.read()))
    return words


def read_map(root):
    """Returns the files, folders and functions the map names, each with its line."""
    top_level = set(os.listdir(root))
    files, folders, functions = {}, {}, {}
    folder = None
    in_code = False
    with open(os.path.join(root, MAP), encoding="utf-8") as text:
        for number, line in enumerate(text, 1):
            if line.lstrip().startswith("```"):
                in_code = not in_code
                continue
            if in_code:
                continue
            heading = re.match(r"^(#+)\s", line)
            tokens = TICKED.findall(line)
            if heading:
                named = [t for t in tokens if FOLDER_NAME.match(t) and not FILE_NAME.match(t)]
                for t in named:
                    folders.setdefault(t, number)
                if named:
                    folder = named[0]
                elif len(heading.group(1)) <= 2:
                    folder = None
            for t in tokens:
                if FILE_NAME.match(t):
                    first = t.split("/")[0]
                    if ("/" in t and first in top_level) or folder is None:
                        path = t
                    else:
                        path = folder + "/" + t
                    files.setdefault(os.path.normpath(path), number)
                    continue
                m = FUNCTION_NAME.match(t)
                if m:
                    functions.setdefault(m.group(1), number)
    return files, folders, functions


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", ".."))
    if not os.path.isfile(os.path.join(root, MAP)):
        print(f"FAIL: {MAP} is missing")
        return 1
    sources = source_files(root)
    files, folders, functions = read_map(root)
    words = source_words(root, sources)

    problems = []
    missing = sorted(sources - set(files))
    if missing:
        problems.append(
            f"these source files are not in {MAP}; add a line for each to {MAP}, "
            "under its program and subsystem, saying what it holds:\n"
            + "\n".join("  " + f for f in missing))
    absent = sorted((f, n) for f, n in files.items() if not os.path.isfile(os.path.join(root, f)))
    absent += sorted((d, n) for d, n in folders.items() if not os.path.isdir(os.path.join(root, d)))
    if absent:
        problems.append(
            f"{MAP} names files or folders that do not exist; correct or remove them:\n"
            + "\n".join(f"  {f} (line {n})" for f, n in absent))
    unknown = sorted((f, n) for f, n in functions.items() if f not in words)
    if unknown:
        problems.append(
            f"{MAP} names functions that no source file holds; correct or remove them:\n"
            + "\n".join(f"  {f}() (line {n})" for f, n in unknown))
    if problems:
        print("FAIL: " + "\n".join(problems))
        return 1
    print(f"{MAP}: {len(sources)} source files, {len(functions)} functions, all present")
    return 0


if __name__ == "__main__":
    sys.exit(main())
