#!/usr/bin/python3
"""Checks that the manual names every word the program accepts.

Reads the keyword tables out of the sources (every .cpp and .h under src/, wherever the files
lie): the instruction keywords of the input-file reader, the long and short options of the
run driver, the keys of the kex.ini reader, the output-type words, the data-type words and
the weighting words of the fit and vfit lines. Each word must appear, written as code
(`word`, `--option`, `-x`), in a heading or a table row of the manual (docs/*.md).
Exits with status 1 and lists what is missing, or when a table cannot be found any more.

Given the kex binary as well, it runs every example line of the manual that uses the shipped
opamp.lib or kex.ini (the `op` and `gnuterm` lines of its code spans and code blocks) in a small
circuit with those shipped files: a run that fails, or that warns (an override the model cannot
take, an unknown model or terminal), fails the check.

Usage: /usr/bin/python3 scripts/check_manual.py [repository root [kex binary]]
"""
import glob
import os
import re
import subprocess
import sys
import tempfile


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


def example_lines(root):
    """The op and gnuterm lines of the manual's code spans and code blocks (a block line up to
    a gap of two blanks, where its explanation starts); syntax lines (holding "[", "|" or
    "...") are left out."""
    found = []
    for path in sorted(glob.glob(os.path.join(root, "docs", "*.md"))):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        prose = []
        for n, part in enumerate(re.split(r"^```.*$", text, flags=re.M)):
            if n % 2:
                found.extend(re.split(r"\s{2,}", line.strip())[0] for line in part.split("\n"))
            else:
                prose.append(part)
        found.extend(" ".join(span.split()) for span in re.findall(r"`([^`]+)`", "\n".join(prose)))
    lines = []
    for line in found:
        words = line.split()
        if len(words) < 2 or words[0].lower() not in ("op", "gnuterm"):
            continue
        if any(mark in line for mark in ("[", "|", "...")) or line in lines:
            continue
        lines.append(line)
    return lines


def example_input(line):
    """A small circuit around the example line: an op-amp as a non-inverting amplifier of
    its own nodes, a plot terminal under an RC low-pass."""
    words = line.split()
    if words[0].lower() == "op":
        if len(words) < 6:
            return None
        plus, minus, out = words[3:6]
        return ("uinput %s\nr rchk1 10k %s %s\nr rchk2 1k %s gnd\n%s\nuoutput %s\n"
                "freq log 10 1M 10\n" % (plus, minus, out, minus, line, out))
    return ("uinput in\nr rchk1 1k in out\nc cchk1 100n out gnd\nuoutput out\n"
            "freq log 10 1M 10\n%s\n" % line)


def check_examples(root, kex):
    """Runs every example line with the shipped kex.ini and opamp.lib; returns the number of
    lines that failed or warned."""
    bad = 0
    lines = example_lines(root)
    if not lines:
        print("check_manual: no op or gnuterm example line found in the manual")
        return 1
    env = dict(os.environ, TAVO_DIR=os.path.abspath(root))
    for line in lines:
        text = example_input(line)
        if text is None:
            print("check_manual: example `%s` is too short for an op line" % line)
            bad += 1
            continue
        with tempfile.TemporaryDirectory() as tmp:
            with open(os.path.join(tmp, "example.kex"), "w") as f:
                f.write(text)
            run = subprocess.run([kex, "-s", "1", "example.kex"], cwd=tmp, env=env,
                                 stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                 errors="replace")
        complaints = [l for l in run.stdout.splitlines() if l.startswith("Warning")]
        complaints += [l for l in run.stderr.splitlines()
                       if l.startswith("*** ") or (l.startswith("** ") and not l.startswith("** Path to "))]
        if run.returncode != 0 or complaints:
            print("check_manual: example `%s` with the shipped kex.ini and opamp.lib: status %d"
                  % (line, run.returncode))
            for l in complaints:
                print("    " + l)
            bad += 1
    if not bad:
        print("check_manual: %d op and gnuterm example lines run without a warning" % len(lines))
    return bad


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
    if len(sys.argv) > 2 and check_examples(root, os.path.abspath(sys.argv[2])):
        status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
