#!/usr/bin/python3
"""Checks that the manual names every word the program accepts.

Reads the keyword tables out of the sources (every .cpp and .h under src/, wherever the files
lie): the instruction keywords of the input-file reader, the long and short options of the
run driver, the keys of the kex.ini reader, the output-type words, the data-type words and
the weighting words of the fit and vfit lines. Each word must appear, written as code
(`word`, `--option`, `-x`), in a heading or a table row of the manual (docs/*.md).
Exits with status 1 and lists what is missing, or when a table cannot be found any more.

Usage: /usr/bin/python3 scripts/check_manual.py [repository root]
"""
import glob
import os
import re
import sys


def read_sources(root):
    text = []
    for path in sorted(glob.glob(os.path.join(root, "src", "**", "*.*"), recursive=True)):
        if path.endswith((".cpp", ".h")):
            with open(path, encoding="utf-8", errors="replace") as f:
                text.append(f.read())
    return "\n".join(text)


def word_arrays(src, member):
    """Words of every brace-enclosed list of string literals that holds "member"."""
    words = []
    for body in re.findall(r"\[\]\s*=\s*\{([^{}]*)\}", src):
        items = re.findall(r'"([^"]*)"', body)
        if member in items:
            words.extend(w for w in items if re.fullmatch(r"[A-Za-z]+", w))
    return words


def tables(src):
    """Category name -> list of the words as the manual writes them (in backticks)."""
    found = {}
    found["instruction"] = re.findall(r'\{\s*"([A-Za-z0-9]+)"\s*,\s*read_\w+\s*\}', src)
    found["long option"] = [
        "--" + w for w in re.findall(r'\{\s*"([a-z0-9]+)"\s*,\s*(?:no|required|optional)_argument', src)
    ]
    short = re.findall(r'getopt_long\s*\([^,]*,[^,]*,\s*"([^"]*)"', src)
    found["short option"] = ["-" + c for s in short for c in s if c != ":"]
    found["kex.ini key"] = re.findall(r'\{\s*"([a-z0-9_]+)"\s*,\s*KEY_[A-Z]+', src)
    found["output type"] = re.findall(r'\{\s*"([a-z+-]+)"\s*,\s*OT_[A-Z]+\s*\}', src)
    found["data type"] = word_arrays(src, "reim")
    found["weighting"] = word_arrays(src, "sdev")
    return {k: sorted(set(v)) for k, v in found.items()}


def manual_code(root):
    """Every `code` span of the headings and table rows of docs/*.md."""
    spans = set()
    for path in sorted(glob.glob(os.path.join(root, "docs", "*.md"))):
        with open(path, encoding="utf-8") as f:
            for line in f:
                s = line.lstrip()
                if s.startswith("#") or s.startswith("|"):
                    spans.update(re.findall(r"`([^`]+)`", s))
    return spans


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    src = read_sources(root)
    spans = manual_code(root)
    if not spans:
        print("check_manual: no manual found under %s/docs" % root)
        return 1
    status = 0
    for category, words in tables(src).items():
        if not words:
            print("check_manual: the table of every %s was not found in src/" % category)
            status = 1
            continue
        missing = [w for w in words if w not in spans]
        for w in missing:
            print("check_manual: %s `%s` is missing from the manual's headings and tables" % (category, w))
        if missing:
            status = 1
        else:
            print("check_manual: %d %s words, all in the manual" % (len(words), category))
    return status


if __name__ == "__main__":
    sys.exit(main())
