#!/usr/bin/python3
"""Compare Kelvarion with XGBoost and scikit-learn on freMTPL2freq claim frequency.

Poisson objective, ClaimNb as target, Exposure as exposure, an 80/20 holdout split drawn with a fixed seed.
Two feature sets: the numeric columns alone (Area read as its ordinal A..F -> 1..6), then the numeric columns
with Area, VehBrand, VehGas and Region as categorical columns. Every model gets the same number of trees and
learning rate, depth-3 trees and 8 threads.

Each fit runs in a fresh subprocess of this script, so the peak memory it reports is that fit's own: the
subprocess loads the prepared arrays, builds the input form its library takes, resets the resident high-water
mark, then fits and predicts; the peak is the high-water mark gained since the reset.

Reported per row: fit seconds, predict seconds, peak resident memory gained (MiB) and the mean Poisson unit
deviance on the holdout, 2 * (y * log(y / mu) - (y - mu)) with y * log(y / mu) = 0 at y = 0, where mu is the
predicted claim count including exposure.

Usage: PYTHONPATH=python /usr/bin/python3 bench/compare_peers.py [DATA.csv.gz] [--trees N] [--lr LR]
(bench/run_compare.sh installs the peers, builds the module and runs this.)
"""

import argparse
import gzip
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# The peers read their thread count from OpenMP; set it before NumPy or a peer is imported.
THREADS = 8
os.environ["OMP_NUM_THREADS"] = str(THREADS)

import numpy as np  # noqa: E402

REPO_ROOT = Path(__file__).resolve().parent.parent
DEFAULT_DATA = REPO_ROOT / ".." / "shared" / "data" / "freMTPL2freq.csv.gz"

SPLIT_SEED = 20240611
TRAIN_SHARE = 0.8
MODEL_SEED = 0

NUMERIC = ["VehPower", "VehAge", "DrivAge", "BonusMalus", "Density"]
CATEGORICAL = ["Area", "VehBrand", "VehGas", "Region"]
AREA_ORDER = ["A", "B", "C", "D", "E", "F"]

MODELS = ["kelvarion", "xgboost", "sklearn"]
FEATURE_SETS = ["numeric", "numeric+cat"]


# ---------------------------------------------------------------------------------------------------------------
# Data


def load_frequency_csv(path):
    """Read the gzip CSV into NumPy columns: floats for the numeric ones, (codes, levels) for the categorical."""
    with gzip.open(path, "rt", encoding="ascii", newline="") as f:
        header = f.readline().rstrip("\n").split(",")
        rows = [line.rstrip("\n").split(",") for line in f]
    if not rows:
        raise SystemExit(f"{path}: no data rows")
    columns = list(zip(*rows))
    del rows
    index = {name: i for i, name in enumerate(header)}
    missing = [c for c in ["ClaimNb", "Exposure", *NUMERIC, *CATEGORICAL] if c not in index]
    if missing:
        raise SystemExit(f"{path}: missing columns {missing}")

    data = {}
    for name in ["ClaimNb", "Exposure", *NUMERIC]:
        data[name] = np.array(columns[index[name]], dtype=np.float64)
    for name in CATEGORICAL:
        levels, codes = np.unique(np.array(columns[index[name]]), return_inverse=True)
        data[name] = (codes.astype(np.int32), levels)
    return data


def prepare_arrays(data):
    """Split 80/20 and lay out every array the workers need, in the dtypes the libraries take."""
    n = len(data["ClaimNb"])
    order = np.random.default_rng(SPLIT_SEED).permutation(n)
    n_train = int(round(n * TRAIN_SHARE))
    parts = {"train": np.sort(order[:n_train]), "test": np.sort(order[n_train:])}

    area_codes, area_levels = data["Area"]
    if list(area_levels) != AREA_ORDER:
        raise SystemExit(f"unexpected Area levels {list(area_levels)}")
    area_ordinal = area_codes.astype(np.float64) + 1.0

    numeric = np.column_stack([data[c] for c in NUMERIC])
    codes = np.column_stack([data[c][0] for c in CATEGORICAL]).astype(np.int32)

    arrays = {}
    for part, rows in parts.items():
        arrays[f"{part}_y"] = data["ClaimNb"][rows]
        arrays[f"{part}_exposure"] = data["Exposure"][rows]
        arrays[f"{part}_numeric"] = numeric[rows]
        arrays[f"{part}_area_ordinal"] = area_ordinal[rows]
        arrays[f"{part}_codes"] = codes[rows]
    for j, name in enumerate(CATEGORICAL):
        arrays[f"levels_{j}"] = np.asarray(data[name][1], dtype=str)
    return arrays


def poisson_deviance(y, mu):
    """Mean Poisson unit deviance; a row with y = 0 contributes 2 * mu."""
    y = np.asarray(y, dtype=np.float64)
    mu = np.asarray(mu, dtype=np.float64)
    y_log = np.zeros_like(y)
    pos = y > 0
    y_log[pos] = y[pos] * np.log(y[pos] / mu[pos])
    return float(np.mean(2.0 * (y_log - (y - mu))))


# ---------------------------------------------------------------------------------------------------------------
# Memory


def status_kib(field):
    with open("/proc/self/status", encoding="ascii") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/self/status")


def reset_peak():
    """Reset VmHWM to the current resident size; returns the baseline in KiB and whether the reset worked."""
    try:
        with open("/proc/self/clear_refs", "w", encoding="ascii") as f:
            f.write("5")
        return status_kib("VmHWM"), True
    except OSError:
        # Without the reset the gain is measured against the loading peak and may read low.
        return status_kib("VmHWM"), False


# ---------------------------------------------------------------------------------------------------------------
# Workers: each builds its library's input form, then times fit and predict.


def generated_book(rows, rng):
    """A generated book of `rows` policies drawn from `rng`: float32 factors, exposures, Poisson counts and two
    label columns of shared str objects (11 and 200 levels)."""
    x = rng.random((rows, 4), dtype=np.float32)
    exposure = rng.uniform(0.1, 1.0, rows).astype(np.float32)
    area = rng.integers(0, 11, rows)
    region = rng.integers(0, 200, rows)
    rate = np.exp(-2.5 + x[:, 0] - 0.5 * x[:, 1] + 0.1 * (area % 3)).astype(np.float32)
    y = rng.poisson(rate * exposure).astype(np.float32)
    names_area = [f"A{i}" for i in range(11)]
    names_region = [f"R{i:03d}" for i in range(200)]
    return x, y, exposure, [[names_area[i] for i in area], [names_region[i] for i in region]]


def numeric_matrix(arrays, part, features):
    cols = [arrays[f"{part}_numeric"]]
    if features == "numeric":
        cols.append(arrays[f"{part}_area_ordinal"][:, None])
    return np.ascontiguousarray(np.column_stack(cols))


def run_kelvarion(arrays, features, trees, lr):
    from kelvarion import _kelvarion

    def inputs(part):
        x = numeric_matrix(arrays, part, features).astype(np.float32)
        if features == "numeric":
            return x, None
        codes = arrays[f"{part}_codes"]
        # Label lists share one str object per level, so they cost a pointer per row.
        cat_x = []
        for j in range(len(CATEGORICAL)):
            labels = [str(s) for s in arrays[f"levels_{j}"]]
            cat_x.append([labels[c] for c in codes[:, j].tolist()])
        return x, cat_x

    x_train, cat_train = inputs("train")
    x_test, cat_test = inputs("test")
    y = arrays["train_y"].astype(np.float32)
    exposure = arrays["train_exposure"].astype(np.float32)
    booster = _kelvarion._Booster(objective="poisson", n_trees=trees, learning_rate=lr, n_jobs=THREADS,
                                  seed=MODEL_SEED)

    def fit():
        return booster.fit(x_train, y, exposure=exposure, cat_x=cat_train)

    def predict(model):
        # The prediction is a rate: exposure enters only as the training offset.
        return model.predict(x_test, cat_x=cat_test).astype(np.float64) * arrays["test_exposure"]

    return fit, predict


def run_xgboost(arrays, features, trees, lr):
    import xgboost as xgb

    def matrix(part):
        x = numeric_matrix(arrays, part, features)
        types = ["q"] * x.shape[1]
        if features != "numeric":
            x = np.column_stack([x, arrays[f"{part}_codes"]])
            types += ["c"] * len(CATEGORICAL)
        return np.ascontiguousarray(x, dtype=np.float32), types

    x_train, types = matrix("train")
    x_test, _ = matrix("test")
    params = {"tree_method": "hist", "max_depth": 3, "objective": "count:poisson", "eta": lr, "nthread": THREADS,
              "seed": MODEL_SEED}
    # A base margin replaces XGBoost's own starting score, so the margin carries the log training frequency
    # beside log(exposure): every model then starts from the portfolio frequency, as the other two do through
    # their initial score, instead of spending its first (max_delta_step-capped) trees walking down to it.
    start = np.log(arrays["train_y"].sum() / arrays["train_exposure"].sum())

    def fit():
        dtrain = xgb.DMatrix(x_train, label=arrays["train_y"], base_margin=np.log(arrays["train_exposure"]) + start,
                             feature_types=types, enable_categorical=True, nthread=THREADS)
        return xgb.train(params, dtrain, num_boost_round=trees)

    def predict(model):
        dtest = xgb.DMatrix(x_test, base_margin=np.log(arrays["test_exposure"]) + start, feature_types=types,
                            enable_categorical=True, nthread=THREADS)
        return model.predict(dtest).astype(np.float64)

    return fit, predict


def run_sklearn(arrays, features, trees, lr):
    from sklearn.ensemble import HistGradientBoostingRegressor

    def matrix(part):
        x = numeric_matrix(arrays, part, features)
        if features == "numeric":
            return x, None
        mask = [False] * x.shape[1] + [True] * len(CATEGORICAL)
        return np.column_stack([x, arrays[f"{part}_codes"]]), mask

    x_train, mask = matrix("train")
    x_test, _ = matrix("test")
    exposure = arrays["train_exposure"]
    rate = arrays["train_y"] / exposure
    model = HistGradientBoostingRegressor(loss="poisson", max_depth=3, max_iter=trees, learning_rate=lr,
                                          categorical_features=mask, early_stopping=False,
                                          random_state=MODEL_SEED)

    def fit():
        return model.fit(x_train, rate, sample_weight=exposure)

    def predict(fitted):
        return fitted.predict(x_test).astype(np.float64) * arrays["test_exposure"]

    return fit, predict


RUNNERS = {"kelvarion": run_kelvarion, "xgboost": run_xgboost, "sklearn": run_sklearn}


def worker(model, features, cache, trees, lr):
    """One fit in this process; returns the result record (an error text in place of numbers on failure)."""
    record = {"model": model, "features": features}
    with np.load(cache) as npz:
        arrays = {k: npz[k] for k in npz.files}
    try:
        fit, predict = RUNNERS[model](arrays, features, trees, lr)
        baseline, reset = reset_peak()
        t0 = time.perf_counter()
        fitted = fit()
        t1 = time.perf_counter()
        mu = predict(fitted)
        t2 = time.perf_counter()
        peak = status_kib("VmHWM") - baseline
    except Exception as e:  # noqa: BLE001 - any library failure becomes the row's text
        record["error"] = f"{type(e).__name__}: {e}"
        return record
    record.update(fit_s=t1 - t0, predict_s=t2 - t1, peak_mib=peak / 1024.0, peak_reset=reset,
                  deviance=poisson_deviance(arrays["test_y"], mu))
    return record


# ---------------------------------------------------------------------------------------------------------------
# Driver


def run_worker_process(model, features, cache, trees, lr):
    cmd = [sys.executable, str(Path(__file__).resolve()), "--worker", model, features, "--cache", str(cache),
           "--trees", str(trees), "--lr", repr(lr)]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    for line in reversed(proc.stdout.splitlines()):
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])
    last = proc.stderr.strip().splitlines()[-1:] or [""]
    how = f"signal {-proc.returncode}" if proc.returncode < 0 else f"exit {proc.returncode}"
    return {"model": model, "features": features, "error": f"worker died ({how}) {last[0]}".strip()}


def print_table(records, reference):
    head = ["model", "features", "fit s", "predict s", "peak MiB", "holdout deviance"]
    rows = []
    for r in records:
        if "error" in r:
            rows.append([r["model"], r["features"], "-", "-", "-", "error: " + r["error"]])
            continue
        peak = f"{r['peak_mib']:.0f}" + ("" if r["peak_reset"] else "*")
        rows.append([r["model"], r["features"], f"{r['fit_s']:.2f}", f"{r['predict_s']:.3f}", peak,
                     f"{r['deviance']:.5f}"])
    widths = [max(len(head[i]), *(len(row[i]) for row in rows)) for i in range(len(head) - 1)]

    def line(cells):
        out = [c.ljust(w) if i < 2 else c.rjust(w) for i, (c, w) in enumerate(zip(cells, widths))]
        return " | ".join(out + [cells[-1]])

    print(line(head))
    print("-+-".join("-" * w for w in widths) + "-+-" + "-" * len(head[-1]))
    for row in rows:
        print(line(row))
    print(f"reference: exposure-only model (training frequency x exposure), holdout deviance {reference:.5f}")
    if any("error" not in r and not r["peak_reset"] for r in records):
        print("* peak could not be reset after loading: gain over the loading peak, may read low")


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("data", nargs="?", default=str(DEFAULT_DATA), help="freMTPL2freq.csv.gz path")
    parser.add_argument("--trees", type=int, default=500, help="trees / boosting rounds (default 500)")
    parser.add_argument("--lr", type=float, default=0.05, help="learning rate (default 0.05)")
    parser.add_argument("--worker", nargs=2, metavar=("MODEL", "FEATURES"), help=argparse.SUPPRESS)
    parser.add_argument("--cache", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.trees < 1 or not (args.lr > 0 and np.isfinite(args.lr)):
        parser.error("--trees must be >= 1 and --lr finite and > 0")

    if args.worker:
        model, features = args.worker
        if model not in RUNNERS or features not in FEATURE_SETS or not args.cache:
            parser.error("bad worker arguments")
        print("RESULT " + json.dumps(worker(model, features, args.cache, args.trees, args.lr)), flush=True)
        return 0

    t0 = time.perf_counter()
    arrays = prepare_arrays(load_frequency_csv(args.data))
    n_train, n_test = len(arrays["train_y"]), len(arrays["test_y"])
    frequency = arrays["train_y"].sum() / arrays["train_exposure"].sum()
    reference = poisson_deviance(arrays["test_y"], frequency * arrays["test_exposure"])
    print(f"data: {args.data}: {n_train} training rows, {n_test} holdout rows "
          f"(loaded in {time.perf_counter() - t0:.1f} s)")
    print(f"settings: {args.trees} trees, learning rate {args.lr}, depth 3, {THREADS} threads, "
          f"split seed {SPLIT_SEED}")
    # Timings are only comparable on an otherwise idle machine.
    print("load average at start: " + " ".join(f"{v:.1f}" for v in os.getloadavg()))
    print()

    records = []
    with tempfile.TemporaryDirectory(prefix="kelvarion-compare-") as tmp:
        cache = Path(tmp) / "arrays.npz"
        np.savez(cache, **arrays)
        del arrays
        for features in FEATURE_SETS:
            for model in MODELS:
                print(f"fitting {model} on {features} ...", file=sys.stderr, flush=True)
                records.append(run_worker_process(model, features, cache, args.trees, args.lr))
    print_table(records, reference)
    print("load average at end: " + " ".join(f"{v:.1f}" for v in os.getloadavg()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
