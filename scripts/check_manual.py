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

Given the kex binary, it also runs what the manual shows a user to type:
- every row of the table of common mistakes (the table whose header begins "| Where | You
  wrote |"): the mistake (the first code span of the second column) must print every "quoted"
  text of the third column, show every code span of that column in its screen output or table,
  and end with the exit status that column names; the fix (the first code span of the fourth
  column) must end with status 0 and print none of those texts. The first column says where
  the text goes: "input" replaces the line of the same instruction and name in an RC low-pass
  (uinput in, r r1 1k in out, c c1 100n out gnd, uoutput out), "data file" is the first line of
  a data file of that low-pass fitted with r1 as parameter, "command line" is run by sh in a
  folder holding a copy of examples/ named examples;
- every code block marked ```sh, as one sh -e script in such a folder: it must end with status 0.
These runs have kex and the scripts/ folder (unisolve) on the search path, and TAVO_DIR set to
the repository.

Usage: /usr/bin/python3 scripts/check_manual.py [repository root [kex binary]]
"""
import glob
import os
import re
import shutil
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


# The circuit and data file around a common-mistakes row: an RC low-pass at 1.59 kHz and its
# exact response (f, dB, degrees).
MISTAKE_CIRCUIT = ["uinput in", "r r1 1k in out", "c c1 100n out gnd", "uoutput out",
                   "freq log 10 1M 10"]
MISTAKE_FIT = ["param r1 100 10k", "fit check.dat dbdeg rel"]
MISTAKE_DATA = ["300 -0.1516 -10.67", "1000 -1.4451 -32.14", "3000 -6.5830 -62.05",
                "10000 -16.0722 -80.96"]


def run_in(cmd, tmp, root, kex):
    """Runs cmd in the folder tmp with kex and unisolve on the search path and the shipped
    kex.ini and opamp.lib."""
    path = os.path.dirname(kex) + ":" + os.path.join(os.path.abspath(root), "scripts")
    env = dict(os.environ, TAVO_DIR=os.path.abspath(root),
               PATH=path + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
    return subprocess.run(cmd, cwd=tmp, env=env, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, errors="replace")


def manual_lines(root):
    """The lines of docs/*.md, file by file; None after the last line of each file."""
    for path in sorted(glob.glob(os.path.join(root, "docs", "*.md"))):
        with open(path, encoding="utf-8") as f:
            yield from f
        yield None


def examples_folder(root, tmp):
    """A copy of the repository's examples folder, named examples, inside tmp."""
    shutil.copytree(os.path.join(root, "examples"), os.path.join(tmp, "examples"))


def run_output(run, tmp):
    """Screen output and every result table a run left in its folder."""
    text = [run.stdout, run.stderr]
    for path in sorted(glob.glob(os.path.join(tmp, "**", "*.out"), recursive=True)):
        with open(path, encoding="utf-8", errors="replace") as f:
            text.append(f.read())
    return "\n".join(text)


def run_mistake(root, kex, where, fragment):
    """Runs one side of a common-mistakes row; returns (exit status, output) or None when the
    place is unknown."""
    with tempfile.TemporaryDirectory() as tmp:
        if where == "command line":
            examples_folder(root, tmp)
            cmd = ["/bin/sh", "-c", fragment]
        elif where in ("input", "data file"):
            lines = list(MISTAKE_CIRCUIT)
            if where == "input":
                key = [w.lower() for w in fragment.split()[:2]]
                hits = [n for n, l in enumerate(lines) if [w.lower() for w in l.split()[:2]] == key]
                if hits:
                    lines[hits[0]] = fragment
                else:
                    lines.insert(3, fragment)
            else:
                lines += MISTAKE_FIT
                with open(os.path.join(tmp, "check.dat"), "w") as f:
                    f.write("\n".join([fragment] + MISTAKE_DATA) + "\n")
            with open(os.path.join(tmp, "check.kex"), "w") as f:
                f.write("\n".join(lines) + "\n")
            cmd = [kex, "-s", "1", "check.kex"]
        else:
            return None
        run = run_in(cmd, tmp, root, kex)
        return run.returncode, run_output(run, tmp)


def mistake_rows(root):
    """The rows of the table of common mistakes: lists of four cells."""
    rows = []
    in_table = False
    for line in manual_lines(root):
        s = line.strip() if line is not None else ""
        if not s.startswith("|"):
            in_table = False
            continue
        cells = [c.strip() for c in s.strip("|").split("|")]
        if cells[:2] == ["Where", "You wrote"]:
            in_table = True
        elif in_table and not set(s) <= set("|- "):
            rows.append(cells)
    return rows


def check_mistakes(root, kex):
    """Runs every row of the common-mistakes table; returns the number of rows that failed."""
    rows = mistake_rows(root)
    if not rows:
        print("check_manual: no table of common mistakes found in the manual")
        return 1
    bad = 0
    for cells in rows:
        wrong = re.findall(r"`([^`]+)`", cells[1]) if len(cells) == 4 else []
        fix = re.findall(r"`([^`]+)`", cells[3]) if len(cells) == 4 else []
        if not wrong or not fix:
            print("check_manual: common mistake `%s`: a row needs four cells, with code in the "
                  "second and the fourth" % " | ".join(cells))
            bad += 1
            continue
        where = cells[0].lower()
        texts = re.findall(r'"([^"]+)"', cells[2])
        shown = re.findall(r"`([^`]+)`", cells[2])
        status = re.search(r"exit status (\d+)", cells[2])
        problems = []
        got = run_mistake(root, kex, where, wrong[0])
        if got is None:
            print("check_manual: common mistake `%s`: unknown place '%s'" % (wrong[0], cells[0]))
            bad += 1
            continue
        code, out = got
        problems += ["does not print \"%s\"" % t for t in texts if t not in out]
        problems += ["does not show `%s`" % t for t in shown if t not in out]
        if status and code != int(status.group(1)):
            problems.append("ends with status %d, not %s" % (code, status.group(1)))
        code, out = run_mistake(root, kex, where, fix[0])
        if code != 0:
            problems.append("its fix `%s` ends with status %d" % (fix[0], code))
        problems += ["its fix `%s` prints \"%s\"" % (fix[0], t) for t in texts if t in out]
        for p in problems:
            print("check_manual: common mistake `%s` (%s): %s" % (wrong[0], where, p))
        bad += bool(problems)
    if not bad:
        print("check_manual: %d common mistakes show what the manual says" % len(rows))
    return bad


def session_blocks(root):
    """The code blocks marked ```sh of docs/*.md, each as its text."""
    blocks = []
    block = None
    for line in manual_lines(root):
        if line is None:
            block = None
        elif line.startswith("```"):
            if block is not None:
                blocks.append("".join(block))
                block = None
            elif line.strip() == "```sh":
                block = []
        elif block is not None:
            block.append(line)
    return blocks


def check_sessions(root, kex):
    """Runs every ```sh block in a copy of the examples folder; returns the number that failed."""
    bad = 0
    blocks = session_blocks(root)
    for text in blocks:
        with tempfile.TemporaryDirectory() as tmp:
            examples_folder(root, tmp)
            run = run_in(["/bin/sh", "-e", "-c", text], tmp, root, kex)
        if run.returncode != 0:
            print("check_manual: the commands\n%s  end with status %d" % (text, run.returncode))
            for l in (run.stdout + run.stderr).splitlines()[-15:]:
                print("    " + l)
            bad += 1
    if not bad:
        print("check_manual: %d command blocks run" % len(blocks))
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
    if len(sys.argv) > 2:
        kex = os.path.abspath(sys.argv[2])
        if check_examples(root, kex):
            status = 1
        if check_mistakes(root, kex):
            status = 1
        if check_sessions(root, kex):
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main())
