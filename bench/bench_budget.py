#!/usr/bin/python3
"""Memory and time of explanations that the table budget bounds: documents of a few hundred kilobytes to a few
megabytes (built by python/tests/budget_documents.py) whose explanation would hold far more than the budget.

Cases:
- corners14, corners24: the sparse policy on 364 and 2,024 three-way tables of 16,581,375 cells, each 4.5 %
  non-zero (within the density threshold): every one is refused by its cells.
- triples31: every triple of 31 features of 255 cells, one tree each, factored by the default policy and shed
  into 465 pair tables (30.2 M cells, within the bank); the variance check reads three pair marginals a triple.
- deferred5000: 5,000 factored triples of 33 features of 130 cells.
- class1x4, classes3x4: `tables` of one model, and multiclass `tables` of three classes, of 7.8 M dense cells each.
- classes3x16: three classes of 31.25 M dense cells each (the bank holds 32 M).
- classes3x1: three classes of 1.95 M dense cells each (the test's case).

Each case runs in a fresh process under /usr/bin/time -v: the row gives its wall time, its peak resident memory
and the call's outcome (table count, text length and the start of its sha256, or the error).

Usage: PYTHONPATH=python /usr/bin/python3 bench/bench_budget.py [--only corners14,...] [--reps N]
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

TESTS = Path(__file__).resolve().parent.parent / "python" / "tests"

CASES = {
    "corners14": ("tables", "sparse"),
    "corners24": ("tables", "sparse"),
    "triples31": ("explain", None),
    "deferred5000": ("explain", None),
    "class1x4": ("tables", None),
    "classes3x4": ("multiclass", None),
    "classes3x16": ("multiclass", None),
    "classes3x1": ("multiclass", None),
}

CHILD = """
import hashlib, json, sys
import numpy as np
import kelvarion._kelvarion as kv
path, method, overflow = sys.argv[1], sys.argv[2], sys.argv[3]
text = open(path).read()
x = np.load(path + ".rows.npy")
kwargs = {} if overflow == "-" else {"overflow": overflow}


def digest(out):
    # In slices: encoding the whole text at once would double the peak being measured.
    h = hashlib.sha256()
    for i in range(0, len(out), 1 << 24):
        h.update(out[i:i + (1 << 24)].encode())
    return h.hexdigest()[:12]


try:
    if method == "multiclass":
        out = kv._MultiClassModel.from_json(text).tables(x, **kwargs)
        print(len(out), digest(out))
    elif method == "tables":
        out = kv._Model.from_json(text).tables(x, **kwargs)
        print(len(out), digest(out))
    else:
        bank = kv._Model.from_json(text).explain(x, **kwargs)
        print(bank.n_tables, repr(bank.f0))
except kv.KelvarionError as e:
    print(str(e)[:110])
"""


def run(path, method, overflow):
    done = subprocess.run(["/usr/bin/time", "-v", sys.executable, "-c", CHILD, str(path), method, overflow or "-"],
                          capture_output=True, text=True)
    wall = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", done.stderr).group(1)
    parts = [float(p) for p in wall.split(":")]
    seconds = sum(p * 60 ** i for i, p in enumerate(reversed(parts)))
    peak = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", done.stderr).group(1))
    outcome = done.stdout.strip() or done.stderr.strip().splitlines()[-1]
    return seconds, peak, outcome


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--only", default=",".join(CASES))
    parser.add_argument("--reps", type=int, default=1)
    args = parser.parse_args()
    sys.path.insert(0, str(TESTS))
    import budget_documents  # noqa: E402
    with tempfile.TemporaryDirectory() as tmp:
        print(f"{'case':<14}{'doc KB':>8}{'seconds':>9}{'peak MB':>9}  outcome")
        for name in args.only.split(","):
            method, overflow = CASES[name]
            text, rows = budget_documents.KINDS[name]()
            path = Path(tmp) / f"{name}.json"
            path.write_text(text)
            import numpy as np
            np.save(str(path) + ".rows.npy", rows)
            runs = sorted(run(path, method, overflow) for _ in range(args.reps))
            seconds, peak, outcome = runs[len(runs) // 2]
            print(f"{name:<14}{len(text) // 1024:>8}{seconds:>9.1f}{peak // 1024:>9}  {outcome}", flush=True)


if __name__ == "__main__":
    main()
