#!/usr/bin/python3
"""Digests (sha256 of to_bytes) of the benchmark fits on freMTPL2freq: numeric and categorical Poisson fits with
exposure, outer-bagged fits (one with the cell correction) and a fit with a validation split, on each pool size
asked for. Two builds fit the same models exactly when their lines agree, whatever the thread counts.

Usage: /usr/bin/python3 bench/fit_digests.py [REPO_ROOT] [TREES] [THREADS, e.g. 1,8]
(REPO_ROOT holds the built module in python/; by default this checkout.)
"""
import gzip
import hashlib
import sys
import time
from pathlib import Path

import numpy as np

ROOT = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))
import kelvarion._kelvarion as kv  # noqa: E402

DATA = Path(__file__).resolve().parent.parent / ".." / "shared" / "data" / "freMTPL2freq.csv.gz"
NUMERIC = ["VehPower", "VehAge", "DrivAge", "BonusMalus", "Density"]
CATEGORICAL = ["Area", "VehBrand", "VehGas", "Region"]

with gzip.open(DATA, "rt", encoding="ascii") as f:
    header = f.readline().strip().split(",")
    columns = list(zip(*(line.strip().split(",") for line in f)))
index = {name: i for i, name in enumerate(header)}
x = np.ascontiguousarray(np.column_stack([np.array(columns[index[n]], dtype=np.float32) for n in NUMERIC]))
y = np.array(columns[index["ClaimNb"]], dtype=np.float32)
e = np.array(columns[index["Exposure"]], dtype=np.float32)
cat_x = [list(columns[index[n]]) for n in CATEGORICAL]
trees = int(sys.argv[2]) if len(sys.argv) > 2 else 500
cases = {
    "numeric": (dict(objective="poisson", n_trees=trees, learning_rate=0.05), {}),
    "categorical": (dict(objective="poisson", n_trees=trees, learning_rate=0.05), dict(cat_x=cat_x)),
    "outer_bag": (dict(objective="poisson", n_trees=trees // 5, learning_rate=0.05, n_bags=4, bag_subsample=0.8), {}),
    "outer_bag_corrected_cat": (dict(objective="poisson", n_trees=trees // 10, learning_rate=0.05, n_bags=3, bag_subsample=0.7, cell_refit_base=1.0), dict(cat_x=cat_x)),
    "validation_numeric": (dict(objective="poisson", n_trees=trees // 2, learning_rate=0.1, validation_fraction=0.2, early_stopping_rounds=20), {}),
}
for jobs in [int(j) for j in (sys.argv[3] if len(sys.argv) > 3 else "1,8").split(",")]:
    for name, (opts, kw) in cases.items():
        t0 = time.perf_counter()
        m = kv._Booster(n_jobs=jobs, **opts).fit(x, y, exposure=e, **kw)
        print(f"{name:26s} jobs={jobs} {hashlib.sha256(m.to_bytes()).hexdigest()} {time.perf_counter()-t0:.2f}s", flush=True)
