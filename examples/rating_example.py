"""Claim-frequency model with exposure: a Poisson fit on a motor portfolio, shown as rating tables.

Usage (from the repository root, after `bash scripts/setup.sh`):

    PYTHONPATH=python /usr/bin/python3 examples/rating_example.py [DATA] [--out DIR] [--trees N] [--synthetic ROWS]

Reads the French MTPL frequency data: the path DATA, or ../shared/data/freMTPL2freq.csv.gz relative to the
repository root when no path is given. A path that cannot be read is an error. A generated portfolio with
made-up effects is used only with --synthetic, or when no path is given and the default file is absent, and
the output and the picture then say so. Prints the fit time, the holdout Poisson deviance next to that of a
constant-frequency model, a few policies with their predictions, and the model as a rating manual: each
factor's base level, the base rate and the rebased relativities. Draws those tables into rating_tables.png in
the working folder (or in --out).
"""

import argparse
import gzip
import json
import math
import sys
import time
import zlib
from pathlib import Path

import numpy as np

import kelvarion
from rating_cells import (axis_cells, base_policy, cell_names, factors_of, label_cells,
                          policy_relativities, rating_basis, without_policies)
from rating_cells import SHOWN_SCALE, _number
from rating_picture import RISE, draw_rating_tables

REPO = Path(__file__).resolve().parent.parent
DEFAULT_DATA = REPO.parent / "shared" / "data" / "freMTPL2freq.csv.gz"
PICTURE = "rating_tables.png"

NUMERIC = ["VehPower", "VehAge", "DrivAge", "BonusMalus", "Density"]
CATEGORICAL = ["Area", "VehBrand", "VehGas", "Region"]


# The columns the job reads; IDpol is passed over.
DATA_COLUMNS = ["ClaimNb", "Exposure"] + NUMERIC + CATEGORICAL


class DataError(Exception):
    """A data file that cannot be read as the frequency data; the message names the path and what was wrong."""


class Portfolio:
    def __init__(self, name, source, x, cat_x, claims, exposure, synthetic=False, path=None, rows=None):
        self.name = name  # short, for titles
        self.source = source
        self.x = x  # float32, rows by numeric factors
        self.cat_x = cat_x  # one list of str labels per categorical factor
        self.claims = claims  # float32 claim counts
        self.exposure = exposure  # float32 years at risk
        self.synthetic = synthetic  # made-up policies, never to be shown as real ones
        self.path = path  # the data file, None for generated policies
        # Each policy's place in the data as read (0 for the first policy), kept through take().
        self.rows = np.arange(len(claims)) if rows is None else rows

    def __len__(self):
        return len(self.claims)

    def take(self, rows):
        # The label lists are picked through object arrays, which is much faster than a Python loop.
        return Portfolio(self.name, self.source, np.ascontiguousarray(self.x[rows]),
                         [np.asarray(col, dtype=object)[rows].tolist() for col in self.cat_x],
                         self.claims[rows], self.exposure[rows], self.synthetic, self.path, self.rows[rows])

    def where(self, i):
        """Where policy i comes from, in words a user can look up: its line of the data file (the header is line
        1), or its number among the generated policies."""
        row = int(self.rows[i])
        return f"line {row + 2} of {self.path}" if self.path is not None else f"generated policy {row + 1:,}"


def read_fremtpl2(path):
    """The gzip CSV (one header line, comma-separated, no quoting), split in one go rather than row by row; the
    numeric factors as float32 (each text read by float(), an empty field as a missing value), the others as
    labels. A file that is not such a CSV raises DataError naming the path and what was expected."""
    path = Path(path)
    if not path.exists():
        raise DataError(f"{path}: no such file; expected the freMTPL2freq CSV (gzip), or give --synthetic ROWS "
                        "to run on a generated portfolio")
    if path.is_dir():
        raise DataError(f"{path} is a folder; expected the freMTPL2freq CSV file (gzip) itself")
    try:
        with gzip.open(path, "rt", newline="") as f:
            header = f.readline().rstrip("\r\n").split(",")
            text = f.read().replace("\r\n", "\n").rstrip("\n")
    except (OSError, EOFError, UnicodeDecodeError, zlib.error) as e:
        raise DataError(f"{path}: cannot be read as a gzip text file ({e}); expected the freMTPL2freq CSV "
                        "(gzip)") from None
    missing = [name for name in DATA_COLUMNS if name not in header]
    if missing:
        raise DataError(f"{path} is not the freMTPL2freq frequency data: it lacks the column"
                        f"{'s' if len(missing) > 1 else ''} {', '.join(missing)} (its header: {', '.join(header)})")
    if not text:
        raise DataError(f"{path} holds no policies, only its header")
    # Every line must hold as many fields as the header, or the fields would shift into the wrong columns.
    lines = text.split("\n")
    width = len(header) - 1
    commas = np.fromiter(map(str.count, lines, [","] * len(lines)), dtype=np.int64, count=len(lines))
    if (commas != width).any():
        bad = int(np.argmax(commas != width))
        raise DataError(f"{path}: line {bad + 2} has {lines[bad].count(',') + 1} fields where the header has "
                        f"{len(header)}")
    del lines
    cells = np.array(text.replace("\n", ",").split(","), dtype=object).reshape(-1, len(header))
    del text

    def column(name):
        return cells[:, header.index(name)]

    def numbers(name, missing_allowed):
        texts = column(name)
        if missing_allowed:
            empty = texts == ""
            if empty.any():
                texts = np.where(empty, "nan", texts)
        try:
            values = np.fromiter(map(float, texts), dtype=np.float64, count=len(cells))
        except ValueError:
            row = next(i for i, t in enumerate(texts) if not _reads_as_number(t))
            raise DataError(f"{path}: line {row + 2}, column {name}: {texts[row]!r} is not a number") from None
        with np.errstate(over="ignore"):  # a number beyond float32 becomes an infinity, refused below
            return values.astype(np.float32)

    x = np.column_stack([numbers(name, True) for name in NUMERIC])
    claims, exposure = numbers("ClaimNb", False), numbers("Exposure", False)
    refuse_unusable_rows(path, header, cells, x, claims, exposure)
    # Density spans four orders of magnitude; its logarithm is the usual rating variable.
    x[:, NUMERIC.index("Density")] = np.log(x[:, NUMERIC.index("Density")])
    return Portfolio("freMTPL2freq", f"freMTPL2freq ({path})", np.ascontiguousarray(x, dtype=np.float32),
                     [column(name).tolist() for name in CATEGORICAL], claims, exposure, path=path)


# What a value must be for the model to be fitted, or judged, on its row; an empty factor is a missing value.
UNKNOWN = "leave the field empty for an unknown value"
RULES = {"ClaimNb": "claims must be a finite number >= 0",
         "Exposure": "exposure must be a finite number of years > 0",
         "Density": f"Density must be finite and > 0, as the model uses its logarithm ({UNKNOWN})"}
FACTOR_RULE = f"a rating factor must be finite ({UNKNOWN})"


def refuse_unusable_rows(path, header, cells, x, claims, exposure):
    """Raises DataError for the first line (and its first column) the model could not be fitted or judged on,
    whether that policy would land in training or in the holdout: the library checks only the training rows,
    and a bad holdout row would turn the deviance into inf or nan without a word. Values are checked as the
    float32 the model is given, the message shows them as written."""
    with np.errstate(invalid="ignore"):
        bad = {"ClaimNb": ~(np.isfinite(claims) & (claims >= 0)),
               "Exposure": ~(np.isfinite(exposure) & (exposure > 0))}
        for j, name in enumerate(NUMERIC):
            bad[name] = np.isinf(x[:, j])
        density = x[:, NUMERIC.index("Density")]
        bad["Density"] |= density <= 0
    names = [name for name in header if name in bad]  # the file's column order
    masks = np.stack([bad[name] for name in names])
    if not masks.any():
        return
    row = int(np.argmax(masks.any(axis=0)))
    name = names[int(np.argmax(masks[:, row]))]
    text = cells[row, header.index(name)]
    raise DataError(f"{path}: line {row + 2}, column {name}: {text!r} cannot be used: "
                    f"{RULES.get(name, FACTOR_RULE)}")


def _reads_as_number(text):
    try:
        float(text)
    except ValueError:
        return False
    return True


def synthetic_portfolio(n=200_000, seed=7):
    """A portfolio with known multiplicative effects, shaped like a motor book: made up, not real policies."""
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
    return Portfolio("a generated portfolio",
                     f"SYNTHETIC: {n:,} generated policies with made-up effects, not real claims experience",
                     np.ascontiguousarray(x), [list(area), list(brand), list(gas), list(region)],
                     claims.astype(np.float32), exposure.astype(np.float32), synthetic=True)


def poisson_deviance(claims, expected):
    """Mean Poisson deviance per policy: 2 (y ln(y / mu) - (y - mu)), with y ln(y / mu) = 0 at y = 0."""
    y = claims.astype(np.float64)
    mu = expected.astype(np.float64)
    term = np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0) / mu), 0.0)
    return float(np.mean(2.0 * (term - (y - mu))))


# ---- Printed tables -----------------------------------------------------------------------------------------

BASE_MARK = "<- base level"
EMPTY_MARK = "(no policies)"
EMPTY_NOTE = ("(no policies): no training or holdout policy falls in the cell; its relativity is what the model "
              "would charge there, with no data behind it")


def print_table(header, rows, right):
    """Columns as wide as their longest entry, those flagged in `right` aligned right, the last one unpadded;
    no header line when header is None."""
    lines = ([header] if header else []) + rows
    widths = [max(len(row[j]) for row in lines) for j in range(len(right))]
    for row in lines:
        cells = [v.rjust(w) if r else v.ljust(w) for v, w, r in zip(row, widths, right)]
        print(("  " + "  ".join(cells)).rstrip())


def shown_value(name, value):
    """A factor's value as the data has it (Density in inhabitants per km2, not its logarithm)."""
    if isinstance(value, str):
        return value
    return "missing" if math.isnan(value) else _number(SHOWN_SCALE.get(name, lambda v: v)(float(value)))


def print_policies(portfolio, frequency, rows):
    print("a few holdout policies (Density in inhabitants per km2; exposure in years at risk, claims observed in "
          "that time, the model's predicted frequency in claims per year):")
    header = NUMERIC + CATEGORICAL + ["exposure", "claims", "predicted frequency"]
    table = [[shown_value(name, v) for name, v in zip(NUMERIC, portfolio.x[i])]
             + [col[i] for col in portfolio.cat_x]
             + [f"{portfolio.exposure[i]:.3f}", f"{portfolio.claims[i]:.0f}", f"{frequency[i]:.4f}"]
             for i in rows]
    print_table(header, table, [True] * len(NUMERIC) + [False] * len(CATEGORICAL) + [True] * 3)


def print_main_effect(model_doc, table, factor, max_cells=None):
    """The rebased relativity of each cell of a main effect with its training exposure and holdout policies,
    cells named by cell_names, the base level and the cells without policies marked."""
    axis = table["axes"][0]
    names = cell_names(model_doc, axis)
    empty = without_policies(table, factor)
    print(f"relativities of {axis['name']} ({table['sobol']:.1%} of the variance), training years at risk, "
          f"holdout policies and the {'labels' if label_cells(model_doc, axis) else 'values'} of each cell:")
    shown = list(range(len(names)))[:max_cells]
    rows = []
    for c in shown:
        mark = BASE_MARK if c == factor.base else (EMPTY_MARK if empty[c] else "")
        rows.append([f"{table['relativities'][c]:.3f}", f"{factor.exposure[c]:,.0f}", f"{table['support'][c]:,.0f}",
                     names[c] + ("  " + mark if mark else "")])
    print_table(["relativity", "training years", "holdout policies", "cell"], rows, [True, True, True, False])
    if len(shown) < len(names):
        print(f"  ... {len(names) - len(shown)} more cells in the picture")
    if empty[shown].any():
        print("  " + EMPTY_NOTE)


def print_base_levels(model_doc, factors, base_rate):
    if not factors:
        print(f"base rate: {base_rate:.4f} claims per year for every policy: the model has no rating factor")
        return
    total = next(iter(factors.values())).exposure.sum()
    print("base levels, each factor's cell with the most training exposure (a policy at every base level reads "
          "1.000 in every table):")
    rows = [[f.axis["name"], cell_names(model_doc, f.axis)[f.base], f"{f.exposure[f.base] / total:.1%}"]
            for f in (factors[raw] for raw in sorted(factors))]
    print_table(["factor", "base level", "of the training exposure"], rows, [False, False, True])
    print(f"base rate: {base_rate:.4f} claims per year, the predicted frequency of a policy at every base level")


def print_priced_policy(model_doc, export, policy, predicted, base_rate):
    """One policy priced from the rebased tables: the base rate times the relativity of its cell in every table
    (main effects one by one, the rest as one product), next to the model's own prediction."""
    relativities = policy_relativities(model_doc, export, policy)[:, 0]
    rows = [["", "base rate", f"{base_rate:.4f}"]]
    others = 1.0
    for table, rel in zip(export["tables"], relativities):
        if len(table["axes"]) == 1:
            cell = int(axis_cells(model_doc, table["axes"][0], policy)[0])
            name = cell_names(model_doc, table["axes"][0])[cell]
            rows.append(["x", f"{table['feature_names'][0]} {name}", f"{rel:.3f}"])
        else:
            others *= rel
    n_others = sum(len(t["axes"]) > 1 for t in export["tables"])
    if n_others:
        rows.append(["x", f"the {n_others} two- and three-way tables, multiplied together", f"{others:.3f}"])
    print("the first of these policies priced from the tables:")
    print_table(None, rows, [False, False, True])
    priced = base_rate * float(np.prod(relativities))
    print(f"  = {priced:.4f} claims per year; the model predicts {predicted:.4f}")


# ---- The main job -------------------------------------------------------------------------------------------

# Fewer generated policies leave too few for the holdout and for leaves of 200; more would not fit in memory.
SYNTHETIC_ROWS = (1_000, 10_000_000)
MAX_TREES = 2**32 - 1  # the library counts trees in 32 bits


def whole_number(lo, hi):
    """An argument type: a whole number from lo to hi, refused in one line otherwise."""
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
        if not lo <= value <= hi:
            raise argparse.ArgumentTypeError(f"expected a whole number from {lo:,} to {hi:,}, got {value:,}")
        return value
    return parse


def make_parser(prog):
    parser = argparse.ArgumentParser(prog=prog, description=__doc__.split("\n\n")[0])
    parser.add_argument("data", nargs="?", type=Path,
                        help="the freMTPL2freq CSV (gzip); default ../shared/data/freMTPL2freq.csv.gz from the "
                             "repository root, a generated portfolio when that file is absent")
    parser.add_argument("--out", type=Path, default=Path("."), metavar="DIR", help=f"folder for {PICTURE} (default: here)")
    parser.add_argument("--trees", type=whole_number(1, MAX_TREES), default=300, metavar="N",
                        help="number of trees (default: 300)")
    parser.add_argument("--synthetic", type=whole_number(*SYNTHETIC_ROWS), metavar="ROWS",
                        help="use a generated portfolio of ROWS policies with made-up effects instead of the data "
                             f"({SYNTHETIC_ROWS[0]:,} to {SYNTHETIC_ROWS[1]:,})")
    return parser


def fail(parser, message):
    """A failure after the arguments were read: one line, exit code 2, no traceback."""
    parser.exit(2, f"{parser.prog}: error: {message}\n")


def load_portfolio(parser, args):
    """The data the arguments name; the generated portfolio only when asked for, or when no path was given and
    the default file is absent, and then the line that says so."""
    if args.synthetic is not None:
        return synthetic_portfolio(args.synthetic), "asked for with --synthetic"
    if args.data is None and not DEFAULT_DATA.exists():
        return synthetic_portfolio(), f"the default data file {DEFAULT_DATA} is absent; give a path to fit real data"
    try:
        return read_fremtpl2(args.data or DEFAULT_DATA), None
    except DataError as e:
        parser.error(str(e))


def main(argv):
    parser = make_parser(Path(argv[0]).name)
    args = parser.parse_args(argv[1:])
    if args.synthetic is not None and args.data is not None:
        parser.error("give either DATA or --synthetic ROWS, not both")
    if args.out.exists() and not args.out.is_dir():
        parser.error(f"argument --out: {args.out} is a file, not a folder")
    try:
        booster = kelvarion._Booster(objective="poisson", n_trees=args.trees, learning_rate=0.05, max_bin=64,
                                     min_data_in_leaf=200, seed=1)
    except kelvarion.KelvarionError as e:
        parser.error(f"argument --trees: {e}")

    data, why_synthetic = load_portfolio(parser, args)
    print(f"data: {data.source}" + (f" ({why_synthetic})" if why_synthetic else ""))

    rng = np.random.default_rng(2024)
    order = rng.permutation(len(data))
    n_train = int(0.8 * len(data))
    train, holdout = data.take(order[:n_train]), data.take(order[n_train:])
    print(f"rows: {len(train):,} train, {len(holdout):,} holdout; "
          f"train frequency {train.claims.sum() / train.exposure.sum():.4f} claims per year")

    try:
        start = time.perf_counter()
        model = booster.fit(train.x, train.claims, exposure=train.exposure,
                            feature_names=NUMERIC + CATEGORICAL, cat_x=train.cat_x)
        elapsed = time.perf_counter() - start
        print(f"fit: {elapsed:.2f} s for {model.n_features} features")

        # Predictions are frequencies (claims per year); expected claims scale with exposure.
        frequency = model.predict(holdout.x, cat_x=holdout.cat_x)
        expected = frequency * holdout.exposure
        portfolio_rate = train.claims.sum() / train.exposure.sum()
        model_dev = poisson_deviance(holdout.claims, expected)
        base_dev = poisson_deviance(holdout.claims, portfolio_rate * holdout.exposure)
        print(f"holdout Poisson deviance per policy: model {model_dev:.5f}, constant frequency {base_dev:.5f} "
              f"({100.0 * (base_dev - model_dev) / base_dev:.2f}% explained)")
        print(f"holdout claims: observed {holdout.claims.sum():.0f}, predicted {expected.sum():.1f}")
        shown = range(min(5, len(holdout)))
        print_policies(holdout, frequency, shown)

        # The fitted model as exact rating tables: an intercept plus main, two- and three-way tables whose sum is
        # the model's raw score, purified against the portfolio's own mix of risks. The first call finds the
        # tables and their cells; the second puts each table on its factors' base levels.
        start = time.perf_counter()
        model_doc = json.loads(model.to_json())["model"]  # categorical labels live in the model, not the export
        unbased = json.loads(model.tables(holdout.x, cat_x=holdout.cat_x))
        factors = factors_of(model_doc, unbased, train)
        export = json.loads(model.tables(holdout.x, cat_x=holdout.cat_x, basis_json=rating_basis(unbased, factors)))
        elapsed = time.perf_counter() - start
        base = base_policy(train, factors)
        base_rate = float(model.predict(base.x, cat_x=base.cat_x)[0])
    except kelvarion.KelvarionError as e:
        fail(parser, str(e))

    tables = export["tables"]
    orders = [sum(len(t["feature_set"]) == k for t in tables) for k in (1, 2, 3)]
    print(f"rating tables: {len(tables)} tables ({orders[0]} main effects, {orders[1]} two-way, {orders[2]} "
          f"three-way), found and rebased on the factors' base levels in {elapsed:.2f} s")
    if export["factored"]:
        print(f"  and {len(export['factored'])} three-way effects too large for a table, kept in the export as sums "
              "of 2 x 2 x 2 boxes: not printed, drawn or rebased")
    print_base_levels(model_doc, factors, base_rate)
    print("largest variance shares (each table's part of the variance of the model's log frequency):")
    for table in tables[:5]:
        print(f"  {table['sobol']:6.1%}  {' x '.join(table['feature_names'])}")
    main_effects = [t for t in tables if len(t["feature_set"]) == 1]
    if main_effects:
        print_main_effect(model_doc, main_effects[0], factors[main_effects[0]["feature_set"][0]], max_cells=12)
    categorical = [t for t in main_effects if label_cells(model_doc, t["axes"][0]) is not None]
    if categorical and categorical[0] is not main_effects[0]:
        print_main_effect(model_doc, categorical[0], factors[categorical[0]["feature_set"][0]])
    if len(holdout):
        print_priced_policy(model_doc, export, holdout.take([0]), float(frequency[0]), base_rate)

    if data.synthetic:
        title = (f"SYNTHETIC DATA, not a real portfolio: rating tables of a Poisson model on made-up policies, base "
                 f"rate {base_rate:.4f} claims per year, {len(holdout):,} holdout policies")
    else:
        title = (f"Rating tables of a Poisson claim-frequency model on {data.name}: base rate {base_rate:.4f} claims "
                 f"per year, cells counted over {len(holdout):,} holdout policies")
    path = (args.out / PICTURE).resolve()
    try:
        args.out.mkdir(parents=True, exist_ok=True)
        draw_rating_tables(export, model_doc, factors, base_rate, path, title,
                           title_color=RISE if data.synthetic else "black")
    except OSError as e:
        fail(parser, f"cannot write {path}: {e.strerror or e}")
    print(f"picture: {path}")
    if data.synthetic:
        print("the data is SYNTHETIC: generated policies with made-up effects; these are not real rating tables")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
