#!/usr/bin/python3
"""Explanation speed: `explain` and `tables` of large models, and the main job's whole run.

Models (each fitted here, the fit not timed):
- freMTPL2freq: Poisson with exposure (capped at 1) on all 678,013 rows, the 5 numeric rating factors (read as
  the main job reads them) and the 4 categorical ones, 1000 trees, learning rate 0.05, seed 0; explained on the
  same rows.
- bagged: 400 rows of 3 standard normal float32 factors (NumPy seed 0), Poisson(1) counts (seed 0), 255 outer
  bags of 20 trees; explained on the same rows.
- unbagged: the same data, one run of 1,280 trees.
- factored: stored documents of F standard normal features (5,000 rows, NumPy seed 0, the grids of a one-tree fit)
  whose trees, written here, each split once on every feature of one triple, the triples taken in turn, every
  feature's splits running through its first 128 borders: each feature keeps 130 merged cells, so every triple's
  table would hold 2,197,000 cells and the default budget factors all C(F, 3) of them. F = 12 with 1,500 trees
  (220 factored triples) and F = 14 with 2,500 trees (364).
- sparse: the overflow policy "sparse" against "factored". A Poisson fit (1,600 trees, default options, seed 0) on
  200,000 rows of three uniform factors (NumPy seed 0, log rate -1 + u0 - u1 + u0 u2), explained on its first 5,000
  rows: its three-way table of about 3.1 M merged cells is non-zero almost everywhere, so the sparse policy ends
  in the density refusal (the row's digest reads "refused"). And a stored document of three factors with 145
  merged cells each (3,048,625 three-way cells) whose three-way trees reach only a small low corner: the sparse
  policy keeps that table past the density check and then refuses it by its cells, which centring would fill.
- wide: the checks' points on wide models. Stored documents of F numeric features, each with the borders -0.5
  and 0.5, and 2,000 trees of one or two splits on features drawn at random (NumPy seed 0): about 2,000 tables
  of at most 9 cells. F = 1,000 and 4,000, explained on 2,000 standard normal rows (seed 1). And a fitted model:
  300 standard normal features, 3,000 rows (NumPy seed 0), y = x0 + 0.5 x1 x2 + N(0, 1), 1,000 trees, seed 0;
  explained on the same rows.
The main job is `bash scripts/example.sh` (set-up check, fit, prediction, rating tables and their picture on
freMTPL2freq), run in a scratch folder.

Each timing is the median of --reps runs; the last column is the start of the sha256 of the `tables` text, so
two builds can be checked to give the same bytes.

With --levels (e.g. avx512,avx2,baseline) the script runs itself again once per processor level, each run under
KELVARION_CPU=<level>, and prints one table with a row per model and level; the digests of one model must agree
across the levels. A level above what the processor has runs at the processor's best.

Usage: PYTHONPATH=python /usr/bin/python3 bench/bench_explain.py [--data PATH] [--reps N]
       [--only fremtpl,bagged,unbagged,factored,sparse,wide,main] [--levels avx512,avx2,baseline]
"""

import argparse
import hashlib
import itertools
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import kelvarion._kelvarion as kv

REPO_ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(REPO_ROOT / "examples"))
from rating_example import CATEGORICAL, DEFAULT_DATA, NUMERIC, read_fremtpl2  # noqa: E402

PARTS = ["fremtpl", "bagged", "unbagged", "factored", "sparse", "wide", "main"]


def median_seconds(reps, f):
    secs = []
    result = None
    for _ in range(reps):
        start = time.perf_counter()
        result = f()
        secs.append(time.perf_counter() - start)
    return sorted(secs)[len(secs) // 2], result


def load_fremtpl(path):
    """The main job's reading of the data (log Density), with the exposure capped at one year."""
    data = read_fremtpl2(path)
    return data.x, data.cat_x, data.claims, np.minimum(data.exposure, np.float32(1.0))


def small_poisson():
    x = np.random.default_rng(0).standard_normal((400, 3), dtype=np.float32)
    y = np.random.default_rng(0).poisson(1.0, 400).astype(np.float32)
    return x, y


def factored_model(n_features, n_trees, rows=5000):
    """A stored model whose every three-feature set is factored by the default budget (see the module text)."""
    rng = np.random.default_rng(0)
    x = rng.standard_normal((rows, n_features)).astype(np.float32)
    doc = json.loads(kv._Booster(n_trees=1).fit(x, x[:, 0].copy()).to_json())
    triples = list(itertools.combinations(range(n_features), 3))
    uses = [0] * n_features
    borders = [rng.permutation(128) + 1 for _ in range(n_features)]
    trees = []
    for i in range(n_trees):
        features = list(triples[i % len(triples)])
        rng.shuffle(features)
        splits = []
        for f in features:
            splits.append({"axis": int(f), "bin_le": int(borders[f][uses[f] % 128]),
                           "missing_left": bool(rng.integers(0, 2))})
            uses[f] += 1
        leaves = [float(np.float32(v)) for v in rng.standard_normal(8) * 0.01]
        trees.append([0.5, {"splits": splits, "leaves": leaves, "depth": 3}])
    doc["model"]["trees"] = trees
    return kv._Model.from_json(json.dumps(doc)), x


def poisson_triple(n_trees=1600, rows=200_000):
    """The sparse part's fitted model and its first 5,000 rows (see the module text)."""
    rng = np.random.default_rng(0)
    x = rng.uniform(0, 1, (rows, 3)).astype(np.float32)
    y = rng.poisson(np.exp(-1 + x[:, 0] - x[:, 1] + x[:, 0] * x[:, 2])).astype(np.float32)
    return kv._Booster(objective="poisson", n_trees=n_trees).fit(x, y), x[:5000]


def corner_triple(rows=5000):
    """A stored document whose 3,048,625-cell three-way table is non-zero only in a low corner."""
    rng = np.random.default_rng(0)
    x = rng.uniform(-1, 255, (rows, 3)).astype(np.float32)
    doc = json.loads(kv._Booster(n_trees=1).fit(x, x[:, 0].copy()).to_json())
    doc["model"]["grids"] = [{"borders": [float(b) for b in range(253)], "n_bins": 255, "missing_bin": 0}
                             for _ in range(3)]
    # 128 cuts per factor at borders 20..147 (all-zero leaves), then corner trees at borders 1..15.
    trees = [[0.5, {"splits": [{"axis": a, "bin_le": 20 + i, "missing_left": False} for a in range(3)],
                    "leaves": [0.0] * 8, "depth": 3}] for i in range(128)]
    for i in range(60):
        cuts = rng.integers(1, 16, 3)
        leaves = [0.0] * 7 + [float(np.float32(rng.standard_normal() * 0.1))]
        trees.append([0.5, {"splits": [{"axis": a, "bin_le": int(cuts[a]), "missing_left": bool(i % 2)}
                                       for a in range(3)], "leaves": leaves, "depth": 3}])
    doc["model"]["trees"] = trees
    return kv._Model.from_json(json.dumps(doc)), x


def wide_document(n_features, n_trees=2000, rows=2000):
    """A stored model of many features whose trees read one or two of them each (see the module text)."""
    rng = np.random.default_rng(0)
    trees = []
    for _ in range(n_trees):
        k = int(rng.integers(1, 3))
        splits = [{"axis": int(f), "bin_le": int(rng.integers(1, 3)), "missing_left": bool(rng.integers(0, 2))}
                  for f in rng.choice(n_features, k, replace=False)]
        leaves = [float(np.float32(v)) for v in rng.standard_normal(8) * 0.01]
        trees.append([0.5, {"splits": splits, "leaves": leaves, "depth": k}])
    doc = {"format_version": 1, "schema_version": 2, "model": {
        "f0": 0.25, "trees": trees, "grids": [{"borders": [-0.5, 0.5], "n_bins": 4, "missing_bin": 0}] * n_features,
        "provenance": [{"raw": i, "kind": "Numeric"} for i in range(n_features)], "link": "Identity", "mode": "Exact",
        "schema": {"feature_names": [f"f{i}" for i in range(n_features)], "feature_kinds": ["Numeric"] * n_features,
                   "cat_encoders": {"encoders": []}, "class_labels": None,
                   "objective": {"link": "Identity", "loss": "SquaredError", "tweedie_rho": None}},
        "schema_version": 2, "correction": None}}
    x = np.random.default_rng(1).standard_normal((rows, n_features)).astype(np.float32)
    return kv._Model.from_json(json.dumps(doc)), x


def wide_fit(n_features=300, n_trees=1000, rows=3000):
    """A model fitted on many features, most of which its trees read (see the module text)."""
    rng = np.random.default_rng(0)
    x = rng.standard_normal((rows, n_features)).astype(np.float32)
    y = (x[:, 0] + 0.5 * x[:, 1] * x[:, 2] + rng.standard_normal(rows)).astype(np.float32)
    return kv._Booster(n_trees=n_trees, seed=0).fit(x, y), x


def refused_or(f):
    """f, returning the error of a refusal (an explanation over its budget) instead of raising it."""
    def call():
        try:
            return f()
        except kv.KelvarionError as e:
            return e
    return call


def measure(name, model, rows, reps, emit, **kwargs):
    t_explain, bank = median_seconds(reps, refused_or(lambda: model.explain(rows, **kwargs)))
    t_tables, text = median_seconds(reps, refused_or(lambda: model.tables(rows, **kwargs)))
    n_trees = len(json.loads(model.to_json())["model"]["trees"])
    row = {"model": name, "trees": n_trees, "rows": rows.shape[0], "explain": t_explain, "tables": t_tables}
    if isinstance(text, Exception):
        row.update({"n_tables": 0, "mb": 0.0, "sha": "refused"})
    else:
        row.update({"n_tables": bank.n_tables, "mb": len(text) / 1e6,
                    "sha": hashlib.sha256(text.encode()).hexdigest()[:12]})
    emit(row)


def print_row(r):
    if "whole" in r:
        print(f"{r['model']:<24} {'':>6} {'':>8} {'':>10} {'':>10} {'':>8} {'':>8} {'':>13}  "
              f"whole run {r['whole']:.2f} s", flush=True)
    elif "missing" in r:
        print(f"{r['model']:<24} data file {r['missing']} not found", flush=True)
    else:
        print(f"{r['model']:<24} {r['trees']:>6} {r['rows']:>8} {r['explain']:>10.2f} {r['tables']:>10.2f} "
              f"{r['n_tables']:>8} {r['mb']:>8.1f} {r['sha']:>13}", flush=True)


def by_level(args, levels):
    """Runs this script once per level under KELVARION_CPU and prints one table of all their rows."""
    rows = []
    for level in levels:
        env = dict(os.environ, KELVARION_CPU=level)
        cmd = [sys.executable, str(Path(__file__).resolve()), "--data", args.data, "--reps", str(args.reps),
               "--only", args.only, "--rows-json"]
        out = subprocess.run(cmd, env=env, check=True, stdout=subprocess.PIPE, text=True).stdout
        for line in out.splitlines():
            r = json.loads(line)
            r["level"] = level
            rows.append(r)
    print(f"bench_explain by level: median of {args.reps} run(s) each; explain and tables run on the calling thread")
    print(f"{'model':<24} {'level':<9} {'explain s':>10} {'tables s':>10} {'tables sha':>13}")
    order = {r["model"]: i for i, r in reversed(list(enumerate(rows)))}
    for r in sorted(rows, key=lambda r: (order[r["model"]], levels.index(r["level"]))):
        if "whole" in r:
            print(f"{r['model']:<24} {r['level']:<9} whole run {r['whole']:.2f} s")
        elif "missing" in r:
            print(f"{r['model']:<24} {r['level']:<9} data file {r['missing']} not found")
        else:
            print(f"{r['model']:<24} {r['level']:<9} {r['explain']:>10.2f} {r['tables']:>10.2f} {r['sha']:>13}")
    digests = {}
    for r in rows:
        if "sha" in r:
            digests.setdefault(r["model"], set()).add(r["sha"])
    differ = [m for m, d in digests.items() if len(d) > 1]
    print("tables text: " + ("the same at every level" if not differ else "DIFFERS across levels for " +
                             ", ".join(differ)))
    return 1 if differ else 0


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--data", default=str(DEFAULT_DATA))
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--only", default=",".join(PARTS))
    parser.add_argument("--levels", default="", help="processor levels to run in turn, e.g. avx512,avx2,baseline")
    parser.add_argument("--rows-json", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    parts = args.only.split(",")
    args.reps = max(1, args.reps)
    reps = args.reps
    if args.levels:
        return by_level(args, args.levels.split(","))

    if args.rows_json:
        def emit(r):
            print(json.dumps(r), flush=True)
    else:
        emit = print_row
        print(f"bench_explain: median of {reps} run(s); explain and tables run on the calling thread")
        print(f"{'model':<24} {'trees':>6} {'rows':>8} {'explain s':>10} {'tables s':>10} {'n_tables':>8} "
              f"{'JSON MB':>8} {'tables sha':>13}", flush=True)

    if "fremtpl" in parts:
        if Path(args.data).exists():
            x, cat_x, claims, exposure = load_fremtpl(args.data)
            model = kv._Booster(objective="poisson", n_trees=1000, learning_rate=0.05, seed=0).fit(
                x, claims, exposure=exposure, feature_names=NUMERIC + CATEGORICAL, cat_x=cat_x)
            measure("freMTPL2freq Poisson", model, x, reps, emit, cat_x=cat_x)
            del model, x, cat_x
        else:
            emit({"model": "freMTPL2freq Poisson", "missing": args.data})

    x, y = small_poisson()
    if "bagged" in parts:
        model = kv._Booster(objective="poisson", n_trees=20, n_bags=255).fit(x, y)
        measure("255 bags x 20 trees", model, x, reps, emit)
    if "unbagged" in parts:
        model = kv._Booster(objective="poisson", n_trees=1280).fit(x, y)
        measure("1280 trees, unbagged", model, x, reps, emit)

    if "factored" in parts:
        for n_features, n_trees in [(12, 1500), (14, 2500)]:
            model, rows = factored_model(n_features, n_trees)
            measure(f"factored, {n_features} features", model, rows, reps, emit)

    if "sparse" in parts:
        model, rows = poisson_triple()
        measure("Poisson triple, factored", model, rows, reps, emit, overflow="factored")
        measure("Poisson triple, sparse", model, rows, reps, emit, overflow="sparse")
        model, rows = corner_triple()
        measure("corner triple, sparse", model, rows, reps, emit, overflow="sparse")

    if "wide" in parts:
        for n_features in [1000, 4000]:
            model, rows = wide_document(n_features)
            measure(f"wide, {n_features} features", model, rows, reps, emit)
        model, rows = wide_fit()
        measure("wide fit, 300 features", model, rows, reps, emit)

    if "main" in parts:
        # The job draws its picture into the folder it runs in: a scratch folder here.
        with tempfile.TemporaryDirectory() as scratch:
            t_main, _ = median_seconds(reps, lambda: subprocess.run(
                ["bash", str(REPO_ROOT / "scripts" / "example.sh")], check=True, cwd=scratch,
                stdout=subprocess.DEVNULL))
        emit({"model": "main job (example.sh)", "whole": t_main})
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
