#!/usr/bin/python3
"""Fails when a file of src/ outside the checked-file layer acts on a path itself.

Lists every call in src/ that takes a path and writes, creates, removes, renames, links, changes
modes or owners, or runs a program (fopen for writing or appending, open/openat with O_WRONLY,
O_RDWR or O_CREAT, rename*, unlink*, link*, symlink*, chmod*, chown*, mkfifo, system, popen, exec*
and the like), and every use of a scratch file's name (`.scratch`). Those calls belong in the
checked-file layer (src/core/file_identity, scratch_file, held_table, run_signals); elsewhere a
call passes only when the allow list (scripts/path_calls.allow) names its site: the file, the
function it stands in (a glob, `*` for any) and the call, each with its reason.

Usage: check_path_calls.py [SRC_DIR [ALLOW_FILE]]
       check_path_calls.py --planted   (its own test: a call planted in a copy of src/ is reported)
"""
import contextlib
import fnmatch
import io
import os
import re
import shutil
import sys
import tempfile

LAYER = {"core/file_identity.cpp", "core/scratch_file.cpp", "core/held_table.cpp",
         "core/run_signals.cpp", "core/file_identity.h", "core/scratch_file.h",
         "core/held_table.h", "core/run_signals.h", "core/checked_file.h",
         "core/checked_file_internal.h"}

# Calls that act on a path whatever their arguments.
ALWAYS = ("rename renameat renameat2 unlink unlinkat link linkat symlink symlinkat chmod fchmodat "
          "lchmod chown lchown fchownat mkfifo mkfifoat mknod mknodat system popen execl execlp "
          "execle execv execve execvp execvpe fexecve posix_spawn posix_spawnp truncate creat "
          "mkdir mkdirat rmdir remove tmpnam tempnam mkstemp mkostemp mkdtemp utime utimes "
          "utimensat").split()
# Calls that act on a path when they open it for writing (or with flags the script cannot read).
OPENS = ("open", "open64", "openat", "openat64", "openat2")
FOPENS = ("fopen", "fopen64", "freopen")
WRITE_FLAGS = re.compile(r"\bO_(WRONLY|RDWR|CREAT|TRUNC|APPEND|TMPFILE)\b")
CALL = re.compile(r"(?<![\w.>:])(?:::|std::)?(\w+)\s*\(")
SCRATCH = re.compile(r"(?:\.|->)\s*scratch\b")
FUNCTION = re.compile(r"^[A-Za-z_][^;]*?\b(~?\w+)\s*\(")


def strip(text):
    """The text without comments; string literals kept (a mode "w" matters), their length kept."""
    out, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            out.append(text[i:j + 1])
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def arguments(text, start):
    """The text between the parenthesis at `start` and the one that closes it."""
    depth, i = 0, start
    while i < len(text):
        if text[i] == "(":
            depth += 1
        elif text[i] == ")":
            depth -= 1
            if depth == 0:
                return text[start + 1:i]
        i += 1
    return text[start + 1:]


def function_at(lines, lineno):
    """The function whose body holds line `lineno` (0-based): the last definition that starts at
    the left margin above it, or "-" outside any."""
    for k in range(lineno, -1, -1):
        line = lines[k]
        if not line or line[0] in " \t#/}{":
            continue
        m = FUNCTION.match(line)
        if m and not line.rstrip().endswith(";"):
            return m.group(1)
        if line.startswith(("struct", "class", "enum", "namespace", "static const", "const ")):
            return "-"
    return "-"


def sites(path):
    """(line, function, call) of every path-acting call and scratch name in the file."""
    text = strip(open(path, encoding="utf-8", errors="replace").read())
    lines = text.split("\n")
    found = []
    for m in CALL.finditer(text):
        name = m.group(1)
        args = arguments(text, m.end() - 1)
        if name in ALWAYS:
            hit = True
        elif name in OPENS:  # flags not spelled out count as writing
            hit = bool(WRITE_FLAGS.search(args)) or "O_RDONLY" not in args
        elif name in FOPENS:
            mode = re.findall(r'"([^"]*)"', args)
            hit = not mode or any(ch in mode[-1] for ch in "wa+")
        else:
            hit = False
        if hit:
            lineno = text.count("\n", 0, m.start())
            found.append((lineno + 1, function_at(lines, lineno), name))
    for m in SCRATCH.finditer(text):
        lineno = text.count("\n", 0, m.start())
        found.append((lineno + 1, function_at(lines, lineno), ".scratch"))
    return found


def read_allow(path):
    """The allowed sites: (file glob, function glob, call, reason), and the lines without a reason."""
    allowed, bad = [], []
    for n, line in enumerate(open(path, encoding="utf-8"), 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        parts = line.split(None, 3)
        if len(parts) < 4:
            bad.append(f"{path}:{n}: a site needs a file, a function, a call and a reason")
            continue
        allowed.append(tuple(parts))
    return allowed, bad


def check(src, allow):
    """Prints what it finds in `src` against the allow list `allow`: 0 when nothing, else 1."""
    allowed, problems = read_allow(allow)
    used = set()
    for root, _, files in os.walk(src):
        for f in sorted(files):
            if not f.endswith((".cpp", ".h", ".c")):
                continue
            path = os.path.join(root, f)
            rel = os.path.relpath(path, src).replace(os.sep, "/")
            if rel in LAYER:
                continue
            for line, func, call in sites(path):
                ok = [a for a in allowed
                      if fnmatch.fnmatch("src/" + rel, a[0]) and fnmatch.fnmatch(func, a[1])
                      and a[2] == call]
                used.update(ok)
                if not ok:
                    problems.append(f"src/{rel}:{line}: {call} in {func}() acts on a path outside "
                                    "the checked-file layer")
    for a in allowed:
        if a not in used:
            problems.append(f"{allow}: no such site any more: {' '.join(a[:3])}")
    for p in problems:
        print(p)
    if not problems:
        print("path calls: none outside the checked-file layer but the allowed sites")
    return 1 if problems else 0


PLANTED = """
// planted by check_path_calls.py --planted
static void planted_removal(const char *name) {
  if (name)
    unlink(
        name);
}
"""


def planted(src, allow):
    """The check's own test: the tree passes as it is, and a removal by name planted at the end of
    src/fit/rewrite.cpp in a copy of the tree is reported with its file, line and function."""
    if check(src, allow) != 0:
        print("the tree itself does not pass")
        return 1
    with tempfile.TemporaryDirectory() as tmp:
        copy = os.path.join(tmp, "src")
        shutil.copytree(src, copy)
        target = os.path.join(copy, "fit", "rewrite.cpp")
        with open(target, encoding="utf-8") as f:
            lines = f.read().count("\n")
        with open(target, "a", encoding="utf-8") as f:
            f.write(PLANTED)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            rc = check(copy, allow)
        want = f"src/fit/rewrite.cpp:{lines + 5}: unlink in planted_removal() acts on a path"
        report = out.getvalue()
    print(report, end="")
    if rc != 1 or want not in report or report.count("\n") != 1:
        print(f"the planted call was not reported alone as: {want}")
        return 1
    print("the planted call is reported")
    return 0


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    args = sys.argv[1:]
    run = check
    if args[:1] == ["--planted"]:
        run, args = planted, args[1:]
    src = args[0] if args else os.path.join(here, "..", "src")
    allow = args[1] if len(args) > 1 else os.path.join(here, "path_calls.allow")
    return run(src, allow)


if __name__ == "__main__":
    sys.exit(main())
