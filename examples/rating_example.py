"""Claim-frequency model with exposure: a Poisson fit on a motor portfolio.

Usage (from the repository root, after `bash scripts/setup.sh`):

    PYTHONPATH=python /usr/bin/python3 examples/rating_example.py [path/to/freMTPL2freq.csv.gz]

Reads the French MTPL frequency data (../shared/data/freMTPL2freq.csv.gz relative to the repository root, or
the path given) when it is there, and otherwise generates a synthetic portfolio. Prints the fit time, the
holdout Poisson deviance next to that of a constant-frequency model, and a few predictions.
"""

import csv
import gzip
import json
import math
import sys
import time
from pathlib import Path

import numpy as np

import kelvarion

REPO = Path(__file__).resolve().parent.parent
DEFAULT_DATA = REPO.parent / "shared" / "data" / "freMTPL2freq.csv.gz"

NUMERIC = ["VehPower", "VehAge", "DrivAge", "BonusMalus", "Density"]
CATEGORICAL = ["Area", "VehBrand", "VehGas", "Region"]


class Portfolio:
    def __init__(self, source, x, cat_x, claims, exposure):
        self.source = source
        self.x = x  # float32, rows by numeric factors
        self.cat_x = cat_x  # one list of str labels per categorical factor
        self.claims = claims  # float32 claim counts
        self.exposure = exposure  # float32 years at risk

    def __len__(self):
        return len(self.claims)

    def take(self, rows):
        return Portfolio(self.source, np.ascontiguousarray(self.x[rows]),
                         [[col[i] for i in rows] for col in self.cat_x],
                         self.claims[rows], self.exposure[rows])


def read_fremtpl2(path):
    """The gzip CSV, read with the standard library; the numeric factors as float32, the others as labels."""
    numeric = {name: [] for name in NUMERIC}
    labels = {name: [] for name in CATEGORICAL}
    claims, exposure = [], []
    with gzip.open(path, "rt", newline="") as f:
        for row in csv.DictReader(f):
            for name in NUMERIC:
                numeric[name].append(float(row[name]))
            for name in CATEGORICAL:
                labels[name].append(row[name])
            claims.append(float(row["ClaimNb"]))
            exposure.append(float(row["Exposure"]))
    x = np.column_stack([np.asarray(numeric[name], dtype=np.float32) for name in NUMERIC])
    # Density spans four orders of magnitude; its logarithm is the usual rating variable.
    x[:, NUMERIC.index("Density")] = np.log(x[:, NUMERIC.index("Density")])
    return Portfolio(f"freMTPL2freq ({path})", np.ascontiguousarray(x, dtype=np.float32),
                     [labels[name] for name in CATEGORICAL],
                     np.asarray(claims, dtype=np.float32), np.asarray(exposure, dtype=np.float32))


def synthetic_portfolio(n=200_000, seed=7):
    """A portfolio with known multiplicative effects, shaped like a motor book."""
    rng = np.random.default_rng(seed)
    veh_power = rng.integers(4, 16, size=n)
    veh_age = np.minimum(rng.exponential(7.0, size=n), 40).round()
    driv_age = rng.integers(18, 91, size=n)
    bonus_malus = np.clip(np.round(50 + rng.exponential(10.0, size=n)), 50, 230)
    log_density = rng.uniform(0.0, 10.0, size=n)
    area = rng.choice(list("ABCDEF"), size=n, p=[0.15, 0.11, 0.28, 0.22, 0.20, 0.04])
    brand = rng.choice([f"B{i}" for i in range(1, 12)], size=n)
    gas = rng.choice(["Diesel", "Regular"], size=n)
    region = rng.choice([f"R{i}" for i in range(11, 33)], size=n)
    exposure = np.clip(rng.beta(1.2, 1.0, size=n), 0.01, 1.0)

    area_effect = dict(zip("ABCDEF", [0.85, 0.92, 1.0, 1.08, 1.18, 1.3]))
    log_rate = (math.log(0.07)
                + 0.02 * (bonus_malus - 50)
                + 0.8 * np.exp(-(driv_age - 18) / 6.0)
                - 0.02 * veh_age
                + 0.05 * log_density
                + np.log([area_effect[a] for a in area])
                + np.where(gas == "Diesel", 0.06, 0.0))
    claims = rng.poisson(np.exp(log_rate) * exposure)
    x = np.column_stack([veh_power, veh_age, driv_age, bonus_malus, log_density]).astype(np.float32)
    return Portfolio(f"synthetic portfolio ({n:,} policies)", np.ascontiguousarray(x),
                     [list(area), list(brand), list(gas), list(region)],
                     claims.astype(np.float32), exposure.astype(np.float32))


def poisson_deviance(claims, expected):
    """Mean Poisson deviance per policy: 2 (y ln(y / mu) - (y - mu)), with y ln(y / mu) = 0 at y = 0."""
    y = claims.astype(np.float64)
    mu = expected.astype(np.float64)
    term = np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0) / mu), 0.0)
    return float(np.mean(2.0 * (term - (y - mu))))


def main(argv):
    path = Path(argv[1]) if len(argv) > 1 else DEFAULT_DATA
    if path.exists():
        data = read_fremtpl2(path)
    else:
        if len(argv) > 1:
            print(f"{path} not found; using a synthetic portfolio instead")
        data = synthetic_portfolio()
    print(f"data: {data.source}")

    rng = np.random.default_rng(2024)
    order = rng.permutation(len(data))
    n_train = int(0.8 * len(data))
    train, holdout = data.take(order[:n_train]), data.take(order[n_train:])
    print(f"rows: {len(train):,} train, {len(holdout):,} holdout; "
          f"train frequency {train.claims.sum() / train.exposure.sum():.4f} claims per year")

    booster = kelvarion._Booster(objective="poisson", n_trees=300, learning_rate=0.05, max_bin=64,
                                 min_data_in_leaf=200, seed=1)
    start = time.perf_counter()
    model = booster.fit(train.x, train.claims, exposure=train.exposure,
                        feature_names=NUMERIC + CATEGORICAL, cat_x=train.cat_x)
    elapsed = time.perf_counter() - start
    print(f"fit: {elapsed:.2f} s for {model.n_features} features")

    # Predictions are frequencies (claims per year); expected claims scale with exposure.
    frequency = model.predict(holdout.x, cat_x=holdout.cat_x)
    expected = frequency * holdout.exposure
    base_rate = train.claims.sum() / train.exposure.sum()
    model_dev = poisson_deviance(holdout.claims, expected)
    base_dev = poisson_deviance(holdout.claims, base_rate * holdout.exposure)
    print(f"holdout Poisson deviance per policy: model {model_dev:.5f}, constant frequency {base_dev:.5f} "
          f"({100.0 * (base_dev - model_dev) / base_dev:.2f}% explained)")
    print(f"holdout claims: observed {holdout.claims.sum():.0f}, predicted {expected.sum():.1f}")

    print("a few holdout policies:")
    header = "  " + "  ".join(f"{name:>10}" for name in NUMERIC + CATEGORICAL) + f"  {'exposure':>8}  {'freq':>7}"
    print(header)
    for i in range(5):
        values = [f"{v:10.3g}" for v in holdout.x[i]] + [f"{col[i]:>10}" for col in holdout.cat_x]
        print("  " + "  ".join(values) + f"  {holdout.exposure[i]:8.3f}  {frequency[i]:7.4f}")

    # The fitted model as exact rating tables: an intercept plus main, two- and three-way tables whose sum is
    # the model's raw score, purified against the portfolio's own mix of risks.
    start = time.perf_counter()
    export = json.loads(model.tables(holdout.x, cat_x=holdout.cat_x))
    elapsed = time.perf_counter() - start
    tables = export["tables"]
    print(f"rating tables: {len(tables)} tables and {len(export['factored'])} factored three-way effects "
          f"in {elapsed:.2f} s; base frequency exp(f0) = {math.exp(export['f0']):.4f}")
    print("largest variance shares:")
    for table in tables[:5]:
        print(f"  {table['sobol']:6.1%}  {' x '.join(table['feature_names'])}")
    main_effects = [t for t in tables if len(t["feature_set"]) == 1]
    if main_effects:
        table = main_effects[0]
        axis = table["axes"][0]
        print(f"relativities of {axis['name']} with the holdout policies in each cell:")
        bounds = ["missing"] + [f"<= {b:g}" for b in axis["borders"]] + [f"> {axis['borders'][-1]:g}"
                                                                          if axis["borders"] else "all"]
        for label, rel, n in list(zip(bounds, table["relativities"], table["support"]))[:12]:
            print(f"  {label:>14}  {rel:7.3f}  {n:8.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
