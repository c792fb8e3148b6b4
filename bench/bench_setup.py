#!/usr/bin/python3
"""Set-up of large fits as a Python user sees it: the one-tree fit (argument copies, binning, target statistics,
the first gradients and tree) and the time per tree after it, on generated books.

Each book is a Poisson claim-frequency portfolio with exposure: five numeric factors (four with a few dozen
values, one continuous, as a density or a sum insured is) and, in the "categorical" case, four label columns of
5, 11, 22 and 200 levels handed over as lists of str (shared objects, as a frame's labels are). For each book,
case and n_jobs the script fits one tree four times in one process (the first fit pays for fresh memory and
starting threads: it is shown apart, the others give the median) and then TREES trees once; the time per tree is the TREES-tree
fit less the median one-tree fit, over TREES - 1. "set-up in trees" is the median one-tree fit over that time
per tree; cpu/wall is the process's CPU time over wall time of the one-tree fits.

With --labels ROWS it measures instead the reading of one label column of ROWS rows as a fit takes it, for the
ways label objects come: a few shared objects (a frame's categories), one object per row with few texts (labels
read with the csv module or made by str methods), one object per row with 2 M distinct texts, and runs of
4096 rows switching between the first two. The column's last item is refused, so the fit stops right after the
reading. Each figure is the median of REPS fresh processes: the reading's seconds and its peak resident memory
beyond the column's codes (4 bytes a row), both for each n_jobs.

Usage: PYTHONPATH=python /usr/bin/python3 bench/bench_setup.py [--rows 5000000,20000000] [--n-jobs 1,8]
           [--cases numeric,categorical] [--trees 51]
       PYTHONPATH=python /usr/bin/python3 bench/bench_setup.py --labels 8000000 [--n-jobs 1,8] [--reps 3]
           [--patterns shared,per-row,distinct,mixed]
"""

import argparse
import ctypes
import json
import resource
import statistics
import subprocess
import sys
import time

import numpy as np

import kelvarion._kelvarion as kv
from compare_peers import status_kib

LEVELS = (5, 11, 22, 200)


def book(rows, categorical):
    rng = np.random.default_rng(2026)
    x = np.empty((rows, 5), dtype=np.float32)
    x[:, 0] = np.floor(18 + 72 * rng.random(rows, dtype=np.float32))
    x[:, 1] = np.floor(25 * rng.random(rows, dtype=np.float32) ** 2)
    x[:, 2] = np.floor(4 + 11 * rng.random(rows, dtype=np.float32))
    x[:, 3] = np.floor(50 + 180 * rng.random(rows, dtype=np.float32) ** 4)
    x[:, 4] = np.exp(1 + 9 * rng.random(rows, dtype=np.float32))
    exposure = rng.uniform(0.05, 1.0, rows).astype(np.float32)
    eta = -2.6 + 0.01 * (x[:, 3] - 50) + 0.08 * np.log(x[:, 4]) - 0.02 * x[:, 1]
    cat_x = None
    if categorical:
        cat_x = []
        for k, levels in enumerate(LEVELS):
            codes = (rng.random(rows) ** 2 * levels).astype(np.int64)
            eta = eta + 0.05 * (codes % 3)
            names = [f"F{k}_{level}" for level in range(levels)]
            cat_x.append([names[c] for c in codes])
    y = rng.poisson(np.exp(eta) * exposure).astype(np.float32)
    return x, y, exposure, cat_x


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def timed_fit(n_trees, n_jobs, data):
    x, y, exposure, cat_x = data
    booster = kv._Booster(objective="poisson", n_trees=n_trees, learning_rate=0.05, seed=0,
                          max_interaction_order=3, n_jobs=n_jobs)
    c0, t0 = cpu_seconds(), time.perf_counter()
    booster.fit(x, y, exposure=exposure, cat_x=cat_x)
    wall = time.perf_counter() - t0
    return wall, cpu_seconds() - c0


LABEL_PATTERNS = {
    "shared": "2000 shared objects",
    "per-row": "one object per row, 2000 texts",
    "distinct": "one object per row, 2 M texts",
    "mixed": "runs of shared and per-row",
}


def label_column(pattern, rows):
    texts = [f"area-{i}" for i in range(2000)]
    if pattern == "shared":
        return [texts[i % 2000] for i in range(rows)]
    if pattern == "per-row":
        return [(texts[i % 2000] + ".")[:-1] for i in range(rows)]
    if pattern == "distinct":
        return [f"policy-{k}" for k in np.random.default_rng(1).integers(0, 2_000_000, rows).tolist()]
    return [texts[i % 2000] if (i >> 12) & 1 else (texts[i % 2000] + ".")[:-1] for i in range(rows)]


def label_reading(pattern, rows, n_jobs):
    """One reading in this process: seconds and peak MiB gained beyond the codes."""
    x, y = np.zeros((rows, 1), np.float32), np.ones(rows, np.float32)
    column = label_column(pattern, rows)
    column[-1] = 0
    booster = kv._Booster(n_trees=1, n_jobs=n_jobs)
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/clear_refs", "w", encoding="ascii") as f:
        f.write("5")
    base = status_kib("VmHWM")
    start = time.perf_counter()
    try:
        booster.fit(x, y, cat_x=[column])
        raise RuntimeError("the refused last item was not met")
    except TypeError:
        pass
    seconds = time.perf_counter() - start
    return seconds, (status_kib("VmHWM") - base) / 1024 - rows * 4 / 2**20


def label_table(a):
    rows = a.labels
    patterns = a.patterns.split(",")
    for pattern in patterns:
        if pattern not in LABEL_PATTERNS:
            raise SystemExit(f"bench_setup: unknown pattern {pattern!r}; use {', '.join(LABEL_PATTERNS)}")
    jobs = a.n_jobs.split(",")
    print(f"bench_setup --labels: one label column of {rows} rows read by a fit, median of {a.reps} processes; "
          f"memory is the peak beyond the codes ({rows * 4 / 2**20:.0f} MiB)\n")
    print(f"{'pattern':<34} {'n_jobs':>6} {'reading s':>10} {'vs n_jobs ' + jobs[0]:>12} {'peak MiB':>9}")
    for pattern in patterns:
        first = None
        for j in jobs:
            runs = []
            for _ in range(a.reps):
                done = subprocess.run([sys.executable, __file__, "--label-worker", pattern, str(rows), j],
                                      capture_output=True, text=True, check=True)
                runs.append(json.loads(done.stdout))
            seconds = statistics.median(r[0] for r in runs)
            peak = statistics.median(r[1] for r in runs)
            first = seconds if first is None else first
            print(f"{LABEL_PATTERNS[pattern]:<34} {j:>6} {seconds:>10.3f} {seconds / first:>12.2f} {peak:>9.1f}",
                  flush=True)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--rows", default="5000000,20000000")
    p.add_argument("--n-jobs", default="1,8")
    p.add_argument("--cases", default="numeric,categorical")
    p.add_argument("--trees", type=int, default=51)
    p.add_argument("--labels", type=int, metavar="ROWS")
    p.add_argument("--patterns", default=",".join(LABEL_PATTERNS))
    p.add_argument("--reps", type=int, default=3)
    p.add_argument("--label-worker", nargs=3, help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.label_worker:
        pattern, rows, n_jobs = a.label_worker
        print(json.dumps(label_reading(pattern, int(rows), None if n_jobs == "None" else int(n_jobs))))
        return
    if a.labels:
        label_table(a)
        return
    cases = a.cases.split(",")
    for case in cases:
        if case not in ("numeric", "categorical"):
            raise SystemExit(f"bench_setup: unknown case {case!r}; use numeric or categorical")
    print(f"bench_setup: Poisson with exposure, depth 3, learning rate 0.05; one-tree fits: first of the process, "
          f"median of 3; per tree from a {a.trees}-tree fit\n")
    print(f"{'rows':>10} {'case':<12} {'n_jobs':>6} {'first 1-tree s':>15} {'1-tree s':>9} {'ms/tree':>8} "
          f"{'set-up in trees':>16} {'set-up cpu/wall':>16}")
    for rows in (int(r) for r in a.rows.split(",")):
        for case in cases:
            data = book(rows, case == "categorical")
            for n_jobs in (int(j) for j in a.n_jobs.split(",")):
                ones = [timed_fit(1, n_jobs, data) for _ in range(4)]
                first = ones[0][0]
                walls = [w for w, _ in ones[1:]]
                one = statistics.median(walls)
                ratio = statistics.median(c / w for w, c in ones[1:])
                full, _ = timed_fit(a.trees, n_jobs, data)
                per_tree = max(full - one, 1e-9) / (a.trees - 1)
                print(f"{rows:>10} {case:<12} {n_jobs:>6} {first:>15.3f} {one:>9.3f} {1000 * per_tree:>8.2f} "
                      f"{one / per_tree:>16.1f} {ratio:>16.2f}", flush=True)
            del data


if __name__ == "__main__":
    main()
