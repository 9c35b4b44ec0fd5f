#!/usr/bin/python3
# Whole-process speed of kex against ngspice's AC analysis on the same circuits and the same
# frequency points: each circuit is generated as a kex input file and as an ngspice deck whose
# .control block writes the vectors with wrdata; both programs run several times and the medians
# and their ratio (kex / ngspice) are printed. The first dB column of kex is checked against
# ngspice's first vector where both stand at the same frequency, so that the two circuits are
# known to be the same.
#
#   /usr/bin/python3 bench/vs_ngspice.py [--kex build/kex] [--runs 5] [--only ladder,big20k]
#                                        [--against other/kex] [--paths [--workers 0,1,-]]
#
# With --against, a second build of kex runs beside the first on the same files, the runs of the
# two interleaved (so that a burst of other load spoils both alike), and the medians of wall and
# CPU time of each and their ratios are printed instead of the comparison with ngspice, with
# whether every run of either wrote the same rows ("each": every run of each build its own
# rows, the builds' differ). With --paths as well, the runs are those of
# the solver's other paths (PATHS: sensitivities, noise, the chain's margins, plain sweeps and a
# fit), each at every worker count of --workers (KEX_WORKERS; "-" leaves it unset, the default).
#
# Not run in CI: timings depend on the machine and its load.

import argparse
import math
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)

# The op-amp of every circuit: GENERIC of opamp.lib, A(f) = a0 / (1 + j f a0 / gbw).
A0 = 200e3
GBW = 1e6


def ng_opamp(name, p, m, o):
    """An op-amp for ngspice: transconductance a0 into 1 Ohm || C, then a unit voltage source."""
    c = A0 / (2 * math.pi * GBW)
    return (f"G{name} 0 x{name} {p} {m} {A0:.17g}\nRX{name} x{name} 0 1\n"
            f"CX{name} x{name} 0 {c:.17g}\nE{name} {o} 0 x{name} 0 1\n")


def ng_node(n):
    return "0" if n == "gnd" else n


class Circuit:
    """Components in one neutral list, written out for either program."""

    def __init__(self, name):
        self.name = name
        self.parts = []   # (kind, name, values, nodes)
        self.outputs = []  # (node, [types])

    def add(self, kind, name, values, *nodes):
        self.parts.append((kind, name, values, nodes))

    def columns(self):
        return 1 + sum(len(t) for _, t in self.outputs)

    def unknowns(self):
        currents = sum({"r": 1, "c": 1, "l": 1, "op": 1, "tr": 2}.get(k, 0) for k, *_ in self.parts)
        nodes = {n for _, _, _, ns in self.parts for n in ns if n != "gnd"}
        nodes.add("in")
        return currents + len(nodes) + 1

    def kex(self, axis, fmin, fmax, steps, extra=""):
        t = "uinput in\n"
        for kind, name, v, ns in self.parts:
            if kind in ("r", "c", "l"):
                t += f"{kind} {name} {v:.17g} {ns[0]} {ns[1]}\n"
            elif kind == "m":
                t += f"m {name} {v[0]:.17g} {v[1]} {v[2]}\n"
            elif kind == "tr":  # length, z0, c per length; lossless
                t += f"tr {name} {v[0]:.17g} {v[1]:.17g} {v[2]:.17g} 0 0 0 {' '.join(ns)}\n"
            elif kind == "op":
                t += f"op {name} GENERIC {' '.join(ns)}\n"
        if self.outputs:
            t += "uoutput " + " ".join(":".join([n] + ty) for n, ty in self.outputs) + "\n"
        t += extra
        if axis:  # else the axis of the data
            t += f"freq {axis} {fmin:.17g} {fmax:.17g} {steps}\n"
        return t

    def ngspice(self, axis, fmin, fmax, steps):
        t = self.name + "\nVIN in 0 AC 1\n"
        for kind, name, v, ns in self.parts:
            n = [ng_node(x) for x in ns]
            if kind in ("r", "c", "l"):
                t += f"{kind.upper()}{name} {n[0]} {n[1]} {v:.17g}\n"
            elif kind == "m":
                t += f"K{name} L{v[1]} L{v[2]} {v[0]:.17g}\n"
            elif kind == "tr":
                td = v[0] * v[1] * v[2]  # len * sqrt(l c) with l = z0^2 c
                t += f"T{name} {' '.join(n)} Z0={v[1]:.17g} TD={td:.17g}\n"
            elif kind == "op":
                t += ng_opamp(name, *n)
        if axis == "log":
            decades = math.log10(fmax / fmin)
            per = steps / decades
            assert abs(per - round(per)) < 1e-9, "log axis: a whole number of points per decade"
            ac = f"ac dec {round(per)} {fmin:.17g} {fmax:.17g}"
        else:
            ac = f"ac lin {steps + 1} {fmin:.17g} {fmax:.17g}"
        vecs = " ".join(f"v({ng_node(n)})" for n, _ in self.outputs)
        return t + f".control\n{ac}\nwrdata ng.txt {vecs}\n.endc\n.end\n"


def rc_ladder():
    c = Circuit("rc ladder")
    prev = "in"
    for k in range(1, 11):
        c.add("r", f"R{k}", 1e3, prev, f"n{k}")
        c.add("c", f"C{k}", 10e-9, f"n{k}", "gnd")
        prev = f"n{k}"
    c.outputs = [("n5", ["db", "deg"]), ("n10", ["db", "deg", "re", "im", "abs"])]
    return c


def sallen_key():
    c = Circuit("sallen key")
    c.add("r", "R1", 10e3, "in", "a")
    c.add("r", "R2", 10e3, "a", "b")
    c.add("c", "C1", 2e-9, "a", "out")
    c.add("c", "C2", 1e-9, "b", "gnd")
    c.add("op", "U1", None, "b", "out", "out")
    c.outputs = [("out", ["db", "deg", "re", "im", "abs"])]
    return c


def rlc_ladder():
    # A 600-Ohm fifth-order low-pass ladder with a parallel LC trap in its middle branch.
    c = Circuit("rlc ladder")
    c.add("r", "RS", 600, "in", "a")
    c.add("c", "C1", 200e-9, "a", "gnd")
    c.add("l", "L1", 60e-3, "a", "b")
    c.add("c", "CT", 20e-9, "a", "b")
    c.add("c", "C2", 300e-9, "b", "gnd")
    c.add("l", "L2", 50e-3, "b", "out")
    c.add("c", "C3", 150e-9, "out", "gnd")
    c.add("r", "RL", 600, "out", "gnd")
    c.outputs = [("b", ["db", "deg", "re", "im"]), ("out", ["db", "deg", "re", "im", "abs"])]
    return c


def big():
    # A chain of 23 op-amp stages (an RC input, a non-inverting gain of 1 + Rf/Rg) with five
    # transformers and ten lossless lines between stages: 100 resistors, 50 capacitors, 10 coils,
    # 10 lines, 23 op-amps on 100 nodes, near every limit of kex's tables.
    c = Circuit("large chain")
    prev = "in"
    line = tf = 0
    outs = []
    for s in range(1, 24):
        a, f, o = f"a{s}", f"f{s}", f"o{s}"
        c.add("r", f"RI{s}", 1e3 * (1 + s % 5), prev, a)
        c.add("c", f"CI{s}", 1e-9 * (1 + s % 7), a, "gnd")
        c.add("op", f"U{s}", None, a, f, o)
        c.add("r", f"RF{s}", 10e3, o, f)
        c.add("r", f"RG{s}", 10e3 * (1 + s % 3), f, "gnd")
        if s <= 12:
            c.add("c", f"CF{s}", 100e-12, o, f)
        prev = o
        if s % 2 == 0 and line < 10:
            line += 1
            x = f"t{line}"
            c.add("tr", f"T{line}", (0.5 + line, 50.0, 100e-12), prev, "gnd", x, "gnd")
            c.add("r", f"RT{line}", 50.0, x, "gnd")
            c.add("r", f"RX{line}", 1e3, x, f"y{line}")
            c.add("c", f"CY{line}", 1e-9, f"y{line}", "gnd")
            prev = f"y{line}"
        if s % 4 == 1 and tf < 5:
            tf += 1
            p, q = f"p{tf}", f"q{tf}"
            c.add("r", f"RP{tf}", 100.0, prev, p)
            c.add("l", f"LA{tf}", 1e-3, p, "gnd")
            c.add("l", f"LB{tf}", 4e-3, q, "gnd")
            c.add("m", f"M{tf}", (0.95, f"LA{tf}", f"LB{tf}"), "gnd", "gnd")
            c.add("r", f"RQ{tf}", 2e3, q, "gnd")
            c.add("c", f"CQ{tf}", 1e-9, q, "gnd")
            prev = q
        if s in (1, 3, 6, 9, 12, 15, 18, 21, 23):
            outs.append(o)
    c.add("r", "RL", 600.0, prev, "gnd")
    c.outputs = [(o, ["db", "deg", "abs"]) for o in outs]
    return c


def one_output(make, node, noise=False):
    """Circuit `make` with its outputs replaced: `node` alone in dB (none for a noise run)."""
    def made():
        c = make()
        c.outputs = [] if noise else [(node, ["db"])]
        return c
    return made


def ladder_response(f):
    """The RC ladder's transfer function to n10 at f: the chain of its ten sections."""
    s = 2j * math.pi * f
    # V and I at the far end (open): 1 V, 0 A; walk back to the input
    v, i = 1.0 + 0j, 0j
    for _ in range(10):
        i = i + v * s * 10e-9
        v = v + i * 1e3
    return 1 / v


def fit_files(d):
    """The data of the ladder fit, 301 points of its response in dB and degrees, into d."""
    with open(os.path.join(d, "ladder.dat"), "w") as fp:
        for k in range(301):
            f = 10.0 * 10 ** (5 * k / 300)
            h = ladder_response(f)
            fp.write(f"{f:.10g} {20 * math.log10(abs(h)):.10f} "
                     f"{math.degrees(math.atan2(h.imag, h.real)):.10f}\n")


def fit_ladder():
    c = rc_ladder()
    # the resistors' start values off the data's by -30 to +40 %
    c.parts = [(k, n, v * (1 + 0.1 * ((int(n[1:]) * 3) % 8 - 3) if k == "r" else 1), ns)
               for k, n, v, ns in c.parts]
    c.outputs = [("n10", [])]
    return c


FIT_LINES = "".join(f"param R{k} 100 10k\n" for k in range(1, 11)) + "fit ladder.dat dbdeg rel\n"

# name -> (circuit, axis, fmin, fmax, steps[, lines beside the outputs, files to make])
CASES = {
    "ladder": (rc_ladder, "log", 10.0, 1e6, 200000),
    "sallenkey": (sallen_key, "log", 10.0, 1e6, 200000),
    "rlc": (rlc_ladder, "lin", 100.0, 20e3, 200000),
    "big20k": (big, "log", 10.0, 1e6, 20000),
    "big200k": (big, "log", 10.0, 1e6, 200000),
}

# The solver's other paths for --paths: name -> as CASES.
PATHS = {
    "sens-sk": (one_output(sallen_key, "out"), "log", 10.0, 1e6, 50000, "sens allop relmax\n"),
    "sens-ladder": (one_output(rc_ladder, "n10"), "log", 10.0, 1e6, 5000, "sens relmax\n"),
    "noise-sk": (one_output(sallen_key, "out", True), "log", 10.0, 1e6, 500000,
                 "noise out R1 R2 U1:u+ sum\n"),
    "noise-ladder": (one_output(rc_ladder, "n10", True), "log", 10.0, 1e6, 500000,
                     "noise n10 R1 R5 R10 sum\n"),
    "margins": (big, "log", 10.0, 1e6, 10, "margin all\n"),
    "sweep-sk": (sallen_key, "log", 10.0, 1e6, 500000),
    "sweep-big": (big, "log", 10.0, 1e6, 20000),
    "fit-ladder": (fit_ladder, None, 10.0, 1e6, 300, FIT_LINES, fit_files),
}


def timed(cmd, cwd, env):
    t0 = time.perf_counter()
    r = subprocess.run(cmd, cwd=cwd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return time.perf_counter() - t0, r


def run_kex(prog, name, d, env):
    """One run of kex `prog` on c.kex in folder d: wall and CPU seconds (user + system of the
    child); the benchmark ends where it fails."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)  # microseconds, not clock ticks
    wall, r = timed([prog, "-s", "1", "--perl1", "c.kex"], d, env)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if r.returncode != 0:
        sys.exit(f"{name}: {prog} failed: {r.stderr.decode()[-2000:]}")
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return wall, cpu


def case_folder(name, work, cases=CASES, label=None):
    """Circuit `name` of `cases` as c.kex in a folder of its own under work (named label, else
    name), with the files it reads: the circuit, the axis (type, ends, steps) and the folder."""
    make, axis, fmin, fmax, steps, *more = cases[name]
    extra = more[0] if more else ""
    c = make()
    d = os.path.join(work, label or name)
    os.makedirs(d)
    with open(os.path.join(d, "c.kex"), "w") as fp:
        fp.write(c.kex(axis, fmin, fmax, steps, extra))
    if len(more) > 1:
        more[1](d)
    return c, (axis, fmin, fmax, steps), d


def against(kex, other, names, runs, work, env, cases=CASES, workers=(None,)):
    """Two builds of kex side by side on each circuit of `cases` and each KEX_WORKERS of
    `workers` (None: unset): after one run of each to warm the caches, `runs` of each, in
    alternating order; every table compared with the first of its build and the two firsts."""
    print(f"{'circuit':16} {'unknowns':>8} {'points':>7} {'wall s':>8} {'other':>8} {'ratio':>6}"
          f" {'cpu s':>8} {'other':>8} {'ratio':>6}  same table")
    progs = (kex, other)
    for name, w in [(n, w) for n in names for w in workers]:
        label = name if w is None else f"{name}@{w}"
        c, (_, _, _, steps), d = case_folder(name, work, cases, label)
        env = dict(env)
        env.pop("KEX_WORKERS", None)
        if w is not None:
            env["KEX_WORKERS"] = w
        for prog in progs:
            run_kex(prog, name, d, env)
        walls, cpus = ([], []), ([], [])
        first, same = [None, None], [True, True]
        for i in range(runs):
            for k in ((0, 1) if i % 2 == 0 else (1, 0)):
                wall, cpu = run_kex(progs[k], name, d, env)
                walls[k].append(wall)
                cpus[k].append(cpu)
                with open(os.path.join(d, "c.out")) as fp:
                    rows = [l for l in fp if not l.startswith("#")]
                first[k] = rows if first[k] is None else first[k]
                same[k] = same[k] and rows == first[k]
        w, wo = (statistics.median(x) for x in walls)
        u, uo = (statistics.median(x) for x in cpus)
        print(f"{label:16} {c.unknowns():8} {steps + 1:7} {w:8.3f} {wo:8.3f} {w / wo:6.3f}"
              f" {u:8.3f} {uo:8.3f} {u / uo:6.3f}  {table_verdict(same, first)}", flush=True)


def table_verdict(same, first):
    """yes: every run of both builds wrote the same rows; each: every run of each build its
    own, the builds' differ; no: runs of one build differ."""
    if not all(same):
        return "no"
    return "yes" if first[0] == first[1] else "each"


def read_rows(path):
    rows = []
    with open(path) as fp:
        for line in fp:
            if line.startswith("#"):
                continue
            try:
                rows.append([float(x) for x in line.split()])
            except ValueError:
                continue
    return [r for r in rows if r]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kex", default=os.path.join(SOURCE, "build", "kex"))
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--only", default="")
    ap.add_argument("--against", default="")
    ap.add_argument("--paths", action="store_true")
    ap.add_argument("--workers", default="0,1,-")
    args = ap.parse_args()
    kex = os.path.abspath(args.kex)
    ngspice = shutil.which("ngspice") or "/usr/bin/ngspice"
    cases = PATHS if args.paths else CASES
    names = [n for n in cases if not args.only or n in args.only.split(",")]
    if args.paths and not args.against:
        sys.exit("--paths goes with --against")
    work = tempfile.mkdtemp(prefix="kex_vs_ngspice_")
    with open(os.path.join(SOURCE, "kex.ini")) as fp:
        ini = "".join('gnucommand "true %s"\n' if l.startswith("gnucommand") else l for l in fp)
    with open(os.path.join(work, "kex.ini"), "w") as fp:
        fp.write(ini)
    shutil.copy(os.path.join(SOURCE, "opamp.lib"), work)
    env = dict(os.environ, TAVO_DIR=work)
    if args.against:
        workers = [None if w == "-" else w for w in args.workers.split(",")] if args.paths \
            else [None]
        against(kex, os.path.abspath(args.against), names, args.runs, work, env, cases, workers)
        shutil.rmtree(work)
        return
    print(f"{'circuit':10} {'unknowns':>8} {'cols':>4} {'points':>7} {'kex s':>8} {'ngspice s':>9}"
          f" {'ratio':>6} {'max |dB diff|':>13}")
    for name in names:
        c, (axis, fmin, fmax, steps), d = case_folder(name, work)
        with open(os.path.join(d, "deck.cir"), "w") as fp:
            fp.write(c.ngspice(axis, fmin, fmax, steps))
        tk, tn = [], []
        for _ in range(args.runs):
            tk.append(run_kex(kex, name, d, env)[0])
            t, r = timed([ngspice, "-b", "deck.cir"], d, env)
            tn.append(t)
        a = read_rows(os.path.join(d, "c.out"))
        b = read_rows(os.path.join(d, "ng.txt"))
        # ngspice's log axis multiplies its frequency up and may overshoot the end by a few
        # points: the rows are compared where both programs are at the same frequency.
        if len(a) != steps + 1 or abs(len(b) - (steps + 1)) > (steps + 1) // 1000:
            sys.exit(f"{name}: {len(a)} kex rows, {len(b)} ngspice rows, {steps + 1} wanted")
        same = [(ra, rb) for ra, rb in zip(a, b) if abs(ra[0] - rb[0]) <= 1e-7 * ra[0]]
        diff = max(abs(ra[1] - 10 * math.log10(rb[1] ** 2 + rb[2] ** 2)) for ra, rb in same)
        mk, mn = statistics.median(tk), statistics.median(tn)
        print(f"{name:10} {c.unknowns():8} {c.columns():4} {steps + 1:7} {mk:8.3f} {mn:9.3f}"
              f" {mk / mn:6.2f} {diff:13.2e}", flush=True)
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
