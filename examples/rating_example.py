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
import re
import sys
import textwrap
import time
import zlib
from pathlib import Path
from typing import NamedTuple

import matplotlib

matplotlib.use("Agg")  # files only: no display is needed or wanted

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.colors import ListedColormap, LogNorm  # noqa: E402
from matplotlib.lines import Line2D  # noqa: E402
from matplotlib.patches import Patch, Rectangle  # noqa: E402
from matplotlib.ticker import FixedLocator, FuncFormatter, NullLocator  # noqa: E402

import kelvarion  # noqa: E402

REPO = Path(__file__).resolve().parent.parent
DEFAULT_DATA = REPO.parent / "shared" / "data" / "freMTPL2freq.csv.gz"
PICTURE = "rating_tables.png"

NUMERIC = ["VehPower", "VehAge", "DrivAge", "BonusMalus", "Density"]
CATEGORICAL = ["Area", "VehBrand", "VehGas", "Region"]

# Density enters the model as its logarithm; its cells are shown in inhabitants per km2, as the data has them.
SHOWN_SCALE = {"Density": math.exp}

# The level every label below the encoder's minimum weight is folded into.
RARE_LABEL = "__kelvarion_rare__"


# The columns the job reads; IDpol is passed over.
DATA_COLUMNS = ["ClaimNb", "Exposure"] + NUMERIC + CATEGORICAL


class DataError(Exception):
    """A data file that cannot be read as the frequency data; the message names the path and what was wrong."""


class Portfolio:
    def __init__(self, name, source, x, cat_x, claims, exposure, synthetic=False):
        self.name = name  # short, for titles
        self.source = source
        self.x = x  # float32, rows by numeric factors
        self.cat_x = cat_x  # one list of str labels per categorical factor
        self.claims = claims  # float32 claim counts
        self.exposure = exposure  # float32 years at risk
        self.synthetic = synthetic  # made-up policies, never to be shown as real ones

    def __len__(self):
        return len(self.claims)

    def take(self, rows):
        # The label lists are picked through object arrays, which is much faster than a Python loop.
        return Portfolio(self.name, self.source, np.ascontiguousarray(self.x[rows]),
                         [np.asarray(col, dtype=object)[rows].tolist() for col in self.cat_x],
                         self.claims[rows], self.exposure[rows], self.synthetic)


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
            return np.fromiter(map(float, texts), dtype=np.float64, count=len(cells)).astype(np.float32)
        except ValueError:
            row = next(i for i, t in enumerate(texts) if not _reads_as_number(t))
            raise DataError(f"{path}: line {row + 2}, column {name}: {texts[row]!r} is not a number") from None

    x = np.column_stack([numbers(name, True) for name in NUMERIC])
    # Density spans four orders of magnitude; its logarithm is the usual rating variable.
    x[:, NUMERIC.index("Density")] = np.log(x[:, NUMERIC.index("Density")])
    return Portfolio("freMTPL2freq", f"freMTPL2freq ({path})", np.ascontiguousarray(x, dtype=np.float32),
                     [column(name).tolist() for name in CATEGORICAL], numbers("ClaimNb", False),
                     numbers("Exposure", False))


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


# ---- Cells of the rating tables, named for a reader ---------------------------------------------------------


class LabelCells(NamedTuple):
    cell_of: dict  # every label the encoder knows, rare ones included -> its cell of the axis
    rare: frozenset  # the labels folded into the rare level
    unseen: int  # the cell of a label the encoder has never seen (it takes the encoder's base)


def label_cells(model_doc, axis):
    """The cell of a categorical export axis that each label falls in, or None for a numeric axis.

    Serving maps a label to its level's encoding (an unseen label to the encoder's base) and bins that value;
    a cell of the export holds the values above border c-2 and at or below border c-1, so the cell is one plus
    the number of borders strictly below the encoding. Both are f32 in the core and compared as f32 here.
    """
    encoders = model_doc["schema"]["cat_encoders"]["encoders"]
    encoder = next((e for e in encoders if e["raw"] == axis["raw"]), None)
    if encoder is None:
        return None
    borders = np.asarray(axis["borders"], dtype=np.float32)

    def cell(encoding):
        return 1 + int(np.searchsorted(borders, np.float32(encoding), side="left"))

    cell_of, rare = {}, set()
    for level in encoder["levels"]:
        for label in level["members"]:
            cell_of[label] = cell(level["encoding"])
        if level["label"] == RARE_LABEL:
            rare.update(level["members"])
    return LabelCells(cell_of, frozenset(rare), cell(encoder["base"]))


def _natural(label):
    """Sort key that puts B2 before B10."""
    return [(0, int(part), "") if part.isdigit() else (1, 0, part) for part in re.split(r"(\d+)", label)]


def _number(v):
    return f"{v:,.0f}" if abs(v) >= 1000 else f"{v:.4g}"


def cell_names(model_doc, axis):
    """One name per cell of an export axis: a numeric cell by its bounds, a categorical cell by its labels.

    Several labels of one cell are joined; labels folded together for their small weight are named "rare";
    the cell an unseen label would take says so. Cell 0 is always "missing".
    """
    labels = label_cells(model_doc, axis)
    if labels is None:
        shown = SHOWN_SCALE.get(axis["name"], lambda b: b)
        bounds = [_number(shown(b)) for b in axis["borders"]]
        if not bounds:
            return ["missing", "all"]
        return (["missing", f"<= {bounds[0]}"] + [f"({lo}, {hi}]" for lo, hi in zip(bounds, bounds[1:])]
                + [f"> {bounds[-1]}"])
    names = []
    for c in range(axis["cells"]):
        members = sorted((label for label, cell in labels.cell_of.items() if cell == c), key=_natural)
        parts = [", ".join(m for m in members if m not in labels.rare)]
        folded = [m for m in members if m in labels.rare]
        if folded:
            parts.append("rare: " + ", ".join(folded))
        if c == labels.unseen:
            parts.append("unseen labels")
        names.append("; ".join(p for p in parts if p) or ("missing" if c == 0 else "(no label)"))
    return names


# ---- Base levels: where each policy falls, and the cell of each factor that carries the most exposure --------


def axis_cells(model_doc, axis, portfolio):
    """The cell of an export axis each policy falls in, binned as serving bins it: a number by the borders
    (missing in cell 0, else one plus the borders strictly below it, compared as f32), a label by the cell of
    its level (an unseen label by the encoder's base)."""
    labels = label_cells(model_doc, axis)
    n_numeric = portfolio.x.shape[1]
    if labels is None:
        values = portfolio.x[:, axis["raw"]]
        cells = 1 + np.searchsorted(np.asarray(axis["borders"], dtype=np.float32), values, side="left")
        return np.where(np.isnan(values), 0, cells)
    column = portfolio.cat_x[axis["raw"] - n_numeric]
    return np.fromiter((labels.cell_of.get(label, labels.unseen) for label in column), dtype=np.int64,
                       count=len(column))


class Factor(NamedTuple):
    """One rating factor over the training policies, on the axis its tables share."""
    axis: dict
    cells: np.ndarray  # each training policy's cell
    exposure: np.ndarray  # training years at risk per cell
    policies: np.ndarray  # training policies per cell
    base: int  # the cell with the most exposure: the factor's base level


def factors_of(model_doc, export, train):
    """Every factor some table uses, keyed by raw id; the base level is the cell with the most training exposure
    (the first such cell on a tie)."""
    factors = {}
    for table in export["tables"]:
        for axis in table["axes"]:
            if axis["raw"] in factors:
                continue
            cells = axis_cells(model_doc, axis, train)
            exposure = np.bincount(cells, weights=train.exposure.astype(np.float64), minlength=axis["cells"])
            policies = np.bincount(cells, minlength=axis["cells"])
            factors[axis["raw"]] = Factor(axis, cells, exposure, policies, int(np.argmax(exposure)))
    return factors


def rating_basis(export, factors):
    """The basis that puts every table on its cell at the base levels of its factors, as JSON text for `tables`.
    Three-way tables are included, so that a policy at every base level reads 1 in every table and the rebased
    intercept is its frequency; factored three-way effects cannot be rebased and are left out."""
    return json.dumps({"reference": [{"feature_set": t["feature_set"],
                                      "coord": [factors[raw].base for raw in t["feature_set"]]}
                                     for t in export["tables"]]})


def base_policy(train, factors):
    """One policy at every base level: the first training policy, each factor's value replaced by that of the
    first training policy in the factor's base cell."""
    policy = train.take([0])
    for raw, factor in factors.items():
        donor = int(np.flatnonzero(factor.cells == factor.base)[0])
        if raw < train.x.shape[1]:
            policy.x[0, raw] = train.x[donor, raw]
        else:
            policy.cat_x[raw - train.x.shape[1]][0] = train.cat_x[raw - train.x.shape[1]][donor]
    return policy


def policy_relativities(model_doc, export, portfolio):
    """The relativity of each policy's cell in each table, one row per table in export order."""
    cells = {}
    out = np.empty((len(export["tables"]), len(portfolio)))
    for k, table in enumerate(export["tables"]):
        flat = np.zeros(len(portfolio), dtype=np.int64)
        for axis in table["axes"]:
            if axis["raw"] not in cells:
                cells[axis["raw"]] = axis_cells(model_doc, axis, portfolio)
            flat = flat * axis["cells"] + cells[axis["raw"]]
        out[k] = np.asarray(table["relativities"], dtype=np.float64)[flat]
    return out


def without_policies(table, factor):
    """The cells of a main effect that no training and no holdout policy falls in."""
    return (np.asarray(table["support"], dtype=np.float64) == 0) & (factor.policies == 0)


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


# ---- The picture --------------------------------------------------------------------------------------------

FIGURE_INCHES = (20, 22)
DPI = 100
N_PANELS = 6
RISE, FALL, MISSING, POLICIES = "#c0392b", "#2471a3", "#7f8c8d", "#d5d8dc"
WASHED = 0.25  # the opacity of a bar whose cell no policy falls in


def _wrap(name, width):
    return "\n".join(textwrap.wrap(name, width, break_on_hyphens=False)) or name


RELATIVITY_STEPS = [0.05, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 0.95, 0.98, 1, 1.02, 1.05, 1.1, 1.25, 1.5, 2,
                    2.5, 3, 4, 5, 7, 10, 20]


def _relativity_ticks(lo, hi):
    """Round factors inside [lo, hi], 1 first, then outwards, each at least an eighth of the log range apart."""
    gap = math.log(hi / lo) / 8
    ticks = [1.0]
    for t in sorted((t for t in RELATIVITY_STEPS if lo <= t <= hi), key=lambda t: abs(math.log(t))):
        if all(abs(math.log(t / k)) >= gap for k in ticks):
            ticks.append(t)
    return sorted(ticks)


def _main_effect_panel(ax, model_doc, table, factor):
    axis = table["axes"][0]
    rel = np.asarray(table["relativities"], dtype=np.float64)
    support = np.asarray(table["support"], dtype=np.float64)
    pos = np.arange(len(rel))
    names = cell_names(model_doc, axis)
    categorical = label_cells(model_doc, axis) is not None

    # Holdout policies behind the relativities, on their own axis to the right.
    policies = ax.twinx()
    policies.bar(pos, support, width=0.92, color=POLICIES)
    policies.set_ylim(0, max(support.max(), 1.0) * 2.2)  # keep the histogram in the lower half
    policies.set_ylabel("holdout policies", color="0.4")
    policies.tick_params(axis="y", colors="0.4", labelsize=8)
    policies.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:,.0f}"))
    ax.set_zorder(policies.get_zorder() + 1)
    ax.patch.set_visible(False)

    # Bars grow from 1 on a log scale, so doubling and halving look alike.
    colors = [MISSING if c == 0 else (RISE if r >= 1 else FALL) for c, r in enumerate(rel)]
    bars = ax.bar(pos, rel - 1.0, bottom=1.0, width=0.62, color=colors, edgecolor="white", linewidth=0.4)
    bars[0].set_hatch("///")
    ax.axhline(1.0, color="black", linewidth=0.8)
    ax.set_yscale("log")
    lo, hi = min(rel.min(), 1.0), max(rel.max(), 1.0)
    pad = 1.01 * (hi / lo) ** 0.08
    lo, hi = lo / pad, hi * pad
    ax.set_ylim(lo, hi)
    # Words at 1 go on the side with more room, in their cell's own column, over its bar if it grows there.
    up = hi * lo >= 1.0
    # A cell no policy falls in is charged all the same, but nothing in the data stands behind its bar.
    empty = without_policies(table, factor)
    for c in np.flatnonzero(empty):
        bars[c].set_alpha(WASHED)
        ax.annotate("no policies", (c, 1.0), xytext=(0, 4 if up else -4), textcoords="offset points",
                    rotation=90, ha="center", va="bottom" if up else "top", fontsize=7.5, color="0.35")
    # The base level reads 1 and has no bar: a marker shows where it is.
    ax.plot([factor.base], [1.0], marker="D", markersize=6, color="black", zorder=4, clip_on=False)
    ticks = _relativity_ticks(lo, hi)
    ax.yaxis.set_major_locator(FixedLocator(ticks))
    ax.yaxis.set_minor_locator(NullLocator())
    ax.set_yticklabels([f"{t:g}" for t in ticks])
    ax.set_ylabel("relativity")
    ax.grid(axis="y", color="0.9", linewidth=0.6)
    ax.set_xlim(-0.6, len(rel) - 0.4)

    many = len(rel) > 14
    if not many:
        digits = 3 if hi / lo < 1.1 else 2  # a small effect would read 1.00 throughout
        for p, r in zip(pos, rel):
            if p != factor.base and not empty[p]:
                ax.annotate(f"{r:.{digits}f}", (p, r), xytext=(0, 3 if r >= 1 else -3),
                            textcoords="offset points", ha="center", va="bottom" if r >= 1 else "top", fontsize=8)
    # Turned upright where the columns are narrow.
    ax.annotate("base", (factor.base, 1.0), xytext=(0, 6 if up else -6), textcoords="offset points",
                rotation=90 if many else 0, ha="center", va="bottom" if up else "top", fontsize=8,
                fontweight="bold")
    if categorical:
        # Upright labels share the panel's width; turned ones have the room below the panel.
        rotation = 0 if len(rel) <= 8 else 90
        labels = [_wrap(n, max(6, 72 // len(rel)) if rotation == 0 else 24) for n in names]
    else:
        labels = names
        rotation = 90 if many or max(len(n) for n in names) > 9 else 0
    ax.set_xticks(pos)
    ax.set_xticklabels(labels, rotation=rotation, fontsize=7 if many else 8)
    ax.get_xticklabels()[0].set_fontweight("bold")  # the missing cell
    ax.set_title(f"{axis['name']}: {table['sobol']:.1%} of the variance", fontsize=12, loc="left")


def _two_way_panel(fig, ax, model_doc, table, factors):
    first, second = table["axes"]
    rel = np.asarray(table["relativities"], dtype=np.float64).reshape(table["shape"])
    support = np.asarray(table["support"], dtype=np.float64).reshape(table["shape"])
    reach = max(float(np.exp(np.abs(np.log(rel)).max())), 1.05)
    image = ax.imshow(rel, cmap="RdBu_r", norm=LogNorm(1.0 / reach, reach), aspect="auto",
                      interpolation="nearest")
    # Cells without a holdout policy are washed out: their relativity is charged but has no evidence here.
    empty = np.ma.masked_where(support > 0, np.ones_like(rel))
    ax.imshow(empty, cmap=ListedColormap(["white"]), alpha=0.75, aspect="auto", interpolation="nearest")
    # The cell at both base levels reads 1: outlined.
    ax.add_patch(Rectangle((factors[second["raw"]].base - 0.5, factors[first["raw"]].base - 0.5), 1, 1, fill=False,
                           edgecolor="black", linewidth=2.0, zorder=3))
    rows, cols = rel.shape
    if rows <= 40 and cols <= 34:
        for i in range(rows):
            for j in range(cols):
                strong = abs(math.log(rel[i, j])) > 0.6 * math.log(reach)
                color = "0.55" if support[i, j] == 0 else ("white" if strong else "black")
                ax.text(j, i, f"{rel[i, j]:.2f}", ha="center", va="center", fontsize=8 if cols <= 16 else 6.5,
                        color=color)
    ax.set_yticks(np.arange(rows))
    ax.set_yticklabels([_wrap(n, 28) for n in cell_names(model_doc, first)], fontsize=8)
    ax.set_xticks(np.arange(cols))
    ax.set_xticklabels([_wrap(n, max(8, 160 // cols)) for n in cell_names(model_doc, second)], fontsize=8,
                       rotation=90 if cols > 12 else 0)
    ax.set_ylabel(first["name"], fontsize=11)
    ax.set_xlabel(second["name"], fontsize=11)
    ax.set_title(f"{first['name']} x {second['name']}: {table['sobol']:.1%} of the variance, "
                 "the largest two-way table", fontsize=12, loc="left")
    ticks = _relativity_ticks(1.0 / reach, reach)
    bar = fig.colorbar(image, ax=ax, shrink=0.9, ticks=ticks)
    bar.ax.yaxis.set_minor_locator(NullLocator())
    bar.ax.set_yticklabels([f"{t:g}" for t in ticks])
    bar.set_label("two-way relativity")


def _reading_guide(ax, export, n_shown, base_rate):
    ax.axis("off")
    paragraphs = [
        f"A policy's expected claim frequency is the base rate {base_rate:.4f} times the relativity of its cell "
        "in every table: the main effects above, and every two-way table such as the one on the left. The base "
        "rate is the frequency of a policy at every base level: each factor's cell with the most training "
        "exposure, which reads 1 (◆ base).",
        f"Bars: the {n_shown} main effects with the largest variance shares, drawn from 1 on a log scale, so "
        "that x2 and x0.5 are equally long. The light histogram (right axis) counts the holdout policies in "
        "each cell: a cell with few policies carries little evidence; a washed-out cell has no training or "
        "holdout policy at all.",
        "A missing number goes to the hatched first cell, the bin the model names for it (missing_bin 0). "
        "Categorical cells list their labels; labels with too little weight to stand alone are folded together "
        "as \"rare\", and a label never seen in training takes the cell marked \"unseen labels\".",
        "Heatmap: the two-way relativities, which apply on top of both main effects; the outlined cell is at "
        "both base levels; washed-out cells have no holdout policy.",
        f"{len(export['tables'])} tables in all; each share is that table's part of the variance of the model's "
        "log frequency over the holdout policies.",
    ]
    text = "\n\n".join(textwrap.fill(p, 52) for p in paragraphs)
    ax.text(0.0, 1.0, "How to read these tables", va="top", ha="left", fontsize=13, fontweight="bold",
            transform=ax.transAxes)
    ax.text(0.0, 0.95, text, va="top", ha="left", fontsize=11, linespacing=1.4, transform=ax.transAxes)


def draw_rating_tables(export, model_doc, factors, base_rate, path, title, title_color="black"):
    """The six largest main effects as relativity bars over a histogram of the holdout policies, the largest
    two-way table as a heatmap and a short reading guide, written as a PNG of FIGURE_INCHES at DPI."""
    tables = export["tables"]
    main_effects = [t for t in tables if len(t["feature_set"]) == 1][:N_PANELS]
    two_way = next((t for t in tables if len(t["feature_set"]) == 2), None)

    fig = plt.figure(figsize=FIGURE_INCHES, dpi=DPI, layout="constrained")
    top, bottom = fig.subfigures(2, 1, height_ratios=[2.05, 1.3])
    grid = top.add_gridspec(3, 3, height_ratios=[0.05, 1, 1])
    key = top.add_subplot(grid[0, :])
    key.axis("off")
    key.legend(handles=[Patch(color=RISE, label="relativity above 1"), Patch(color=FALL, label="relativity below 1"),
                        Line2D([], [], marker="D", markersize=7, color="black", linestyle="none",
                               label="base level (1)"),
                        Patch(facecolor=MISSING, hatch="///", edgecolor="white", label="missing-value cell"),
                        Patch(color=MISSING, alpha=WASHED, label="no policies in the cell"),
                        Patch(color=POLICIES, label="holdout policies per cell (right axis)")],
               loc="center", ncols=6, frameon=False, fontsize=11)
    for k in range(N_PANELS):
        ax = top.add_subplot(grid[1 + k // 3, k % 3])
        if k < len(main_effects):
            _main_effect_panel(ax, model_doc, main_effects[k], factors[main_effects[k]["feature_set"][0]])
        else:
            ax.axis("off")
    heat, guide = bottom.subplots(1, 2, width_ratios=[2.2, 1])
    if two_way is not None:
        _two_way_panel(bottom, heat, model_doc, two_way, factors)
    else:
        heat.axis("off")
        heat.text(0.5, 0.5, "the model has no two-way table", ha="center", va="center", fontsize=12)
    _reading_guide(guide, export, len(main_effects), base_rate)

    fig.suptitle(title, fontsize=16, color=title_color)
    fig.savefig(path, dpi=DPI)
    plt.close(fig)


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
