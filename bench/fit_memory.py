#!/usr/bin/python3
"""Resident memory that a fit and a prediction take from Python, on all rows of freMTPL2freq.

Poisson claim frequency with exposure (ClaimNb over Exposure), depth-3 trees, learning rate 0.05. The numeric
set is VehPower, VehAge, DrivAge, BonusMalus, Density and Area read as its ordinal A..F -> 1..6; the
categorical set is the five numeric columns with Area, VehBrand, VehGas and Region given as lists of str (one
str object per level, shared by its rows, as a list built from a categorical column is).

Every measurement runs in a fresh subprocess of this script: it loads the data and builds the inputs (the
prediction reads the categorical model from bytes that another subprocess fitted and saved, as a serving
process would), returns free heap pages to the system, resets the resident high-water mark
(/proc/self/clear_refs) and runs the one call. Reported per row, in MiB: the peak resident memory gained
during the call (high-water mark minus the resident size at the reset) and the resident memory still held
once the call has returned and its result is dropped, both against the resident size just before the call.

A generated book of 5 M policies follows (Poisson with exposure; four uniform float32 factors and two label columns
of 11 and 200 levels handed over as lists of shared str), for a fit's set-up on a large book. A last row fits 400
rows whose one categorical column names the same two 1 MiB strings: the copy must not hold a string per row.

Usage: PYTHONPATH=python /usr/bin/python3 bench/fit_memory.py [DATA.csv.gz] [--trees N] [--threads N]
"""

import argparse
import ctypes
import gzip
import json
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

from compare_peers import generated_book, reset_peak, status_kib

REPO_ROOT = Path(__file__).resolve().parent.parent
DEFAULT_DATA = REPO_ROOT / ".." / "shared" / "data" / "freMTPL2freq.csv.gz"

NUMERIC = ["VehPower", "VehAge", "DrivAge", "BonusMalus", "Density"]
CATEGORICAL = ["Area", "VehBrand", "VehGas", "Region"]
AREA_ORDER = ["A", "B", "C", "D", "E", "F"]

CASES = ["fit numeric", "fit categorical", "predict categorical", "fit 5 M rows, two label columns",
         "fit 400 rows, two 1 MiB labels"]
LARGE_ROWS = 5_000_000


def load(path):
    """Targets, exposures, the numeric matrix of each feature set and the label lists."""
    with gzip.open(path, "rt", encoding="ascii", newline="") as f:
        header = f.readline().rstrip("\n").split(",")
        columns = list(zip(*(line.rstrip("\n").split(",") for line in f)))
    index = {name: i for i, name in enumerate(header)}
    floats = {name: np.array(columns[index[name]], dtype=np.float32) for name in ["ClaimNb", "Exposure", *NUMERIC]}
    cat_x = []
    for name in CATEGORICAL:
        shared = {}
        cat_x.append([shared.setdefault(s, s) for s in columns[index[name]]])
    del columns
    area = np.array([AREA_ORDER.index(s) + 1 for s in cat_x[0]], dtype=np.float32)
    numeric = np.ascontiguousarray(np.column_stack([floats[c] for c in NUMERIC] + [area]), dtype=np.float32)
    with_cat = np.ascontiguousarray(numeric[:, : len(NUMERIC)])
    return floats["ClaimNb"], floats["Exposure"], numeric, with_cat, cat_x


def measure(call):
    """Peak gained and resident kept by `call()` in MiB (its result dropped), and whether the reset worked."""
    # Free heap pages go back to the system first, so that the baseline is the memory in use: a call then
    # cannot look lean by reusing pages that an earlier step freed but kept.
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    base, reset = reset_peak()
    before = status_kib("VmRSS")
    result = call()
    peak = status_kib("VmHWM") - base
    del result
    kept = status_kib("VmRSS") - before
    return peak / 1024.0, kept / 1024.0, reset


def worker(case, data, trees, threads, model_path):
    from kelvarion import _kelvarion as kv

    booster = kv._Booster(objective="poisson", n_trees=trees, learning_rate=0.05, n_jobs=threads, seed=0)
    if case == "fit 400 rows, two 1 MiB labels":
        big = ["a" * (1 << 20), "b" * (1 << 20)]
        labels = [big[i % 2] for i in range(400)]
        x = np.arange(400, dtype=np.float32)[:, None]
        y = (np.arange(400) % 3 == 0).astype(np.float32)
        return measure(lambda: booster.fit(x, y, cat_x=[labels]))
    if case == "fit 5 M rows, two label columns":
        x, y, exposure, cat_x = generated_book(LARGE_ROWS, np.random.default_rng(7))
        return measure(lambda: booster.fit(x, y, exposure=exposure, cat_x=cat_x))

    y, exposure, numeric, with_cat, cat_x = load(data)
    if case == "fit numeric":
        return measure(lambda: booster.fit(numeric, y, exposure=exposure))
    if case == "fit categorical":
        return measure(lambda: booster.fit(with_cat, y, exposure=exposure, cat_x=cat_x))
    if case == "save model":
        Path(model_path).write_bytes(booster.fit(with_cat, y, exposure=exposure, cat_x=cat_x).to_bytes())
        return 0.0, 0.0, True
    # A serving process: the model is read from its bytes, never fitted here.
    model = kv._Model.from_bytes(Path(model_path).read_bytes())
    return measure(lambda: model.predict(with_cat, cat_x=cat_x))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("data", nargs="?", default=str(DEFAULT_DATA), help="freMTPL2freq.csv.gz path")
    parser.add_argument("--trees", type=int, default=100, help="trees per fit (default 100)")
    parser.add_argument("--threads", type=int, default=8, help="n_jobs of every fit (default 8)")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--model", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)

    if args.worker:
        peak, kept, reset = worker(args.worker, args.data, args.trees, args.threads, args.model)
        print("RESULT " + json.dumps({"peak": peak, "kept": kept, "reset": reset}), flush=True)
        return 0

    if not Path(args.data).exists():
        print(f"fit_memory: data file {args.data} not found; nothing to measure")
        return 0
    print(f"data: {args.data}; Poisson with exposure, {args.trees} trees, depth 3, {args.threads} threads")
    print()
    head = ["call", "peak gained MiB", "kept MiB"]
    rows = []
    with tempfile.TemporaryDirectory(prefix="kelvarion-memory-") as tmp:
        model_path = str(Path(tmp) / "model.bin")
        for case in ["save model", *CASES]:
            cmd = [sys.executable, str(Path(__file__).resolve()), args.data, "--trees", str(args.trees), "--threads",
                   str(args.threads), "--worker", case, "--model", model_path]
            proc = subprocess.run(cmd, capture_output=True, text=True)
            result = next((json.loads(line[7:]) for line in proc.stdout.splitlines() if line.startswith("RESULT ")),
                          None)
            if result is None:
                last = (proc.stderr.strip().splitlines() or ["no output"])[-1]
                rows.append([case, "error", last])
            elif case != "save model":
                mark = "" if result["reset"] else "*"
                rows.append([case, f"{result['peak']:.1f}{mark}", f"{result['kept']:.1f}"])
    widths = [max(len(head[i]), *(len(r[i]) for r in rows)) for i in range(len(head))]
    print(" | ".join(h.ljust(w) if i == 0 else h.rjust(w) for i, (h, w) in enumerate(zip(head, widths))))
    print("-+-".join("-" * w for w in widths))
    for r in rows:
        print(" | ".join(c.ljust(w) if i == 0 else c.rjust(w) for i, (c, w) in enumerate(zip(r, widths))))
    if any(r[1].endswith("*") for r in rows):
        print("* the high-water mark could not be reset: gain over the loading peak, may read low")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
