"""Claim-frequency model with exposure: a Poisson fit on a motor portfolio, shown as rating tables.

Usage (from the repository root, after `bash scripts/setup.sh`):

    PYTHONPATH=python /usr/bin/python3 examples/rating_example.py [DATA] [--out DIR] [--trees N] [--synthetic ROWS]

Reads the French MTPL frequency data (../shared/data/freMTPL2freq.csv.gz relative to the repository root, or
the path DATA) when it is there, and otherwise, or with --synthetic, generates a portfolio. Prints the fit
time, the holdout Poisson deviance next to that of a constant-frequency model, a few predictions and the
model's rating tables, and draws those tables into rating_tables.png in the working folder (or in --out).
"""

import argparse
import gzip
import json
import math
import re
import sys
import textwrap
import time
from pathlib import Path
from typing import NamedTuple

import matplotlib

matplotlib.use("Agg")  # files only: no display is needed or wanted

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.colors import ListedColormap, LogNorm  # noqa: E402
from matplotlib.patches import Patch  # noqa: E402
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


class Portfolio:
    def __init__(self, name, source, x, cat_x, claims, exposure):
        self.name = name  # short, for titles
        self.source = source
        self.x = x  # float32, rows by numeric factors
        self.cat_x = cat_x  # one list of str labels per categorical factor
        self.claims = claims  # float32 claim counts
        self.exposure = exposure  # float32 years at risk

    def __len__(self):
        return len(self.claims)

    def take(self, rows):
        # The label lists are picked through object arrays, which is much faster than a Python loop.
        return Portfolio(self.name, self.source, np.ascontiguousarray(self.x[rows]),
                         [np.asarray(col, dtype=object)[rows].tolist() for col in self.cat_x],
                         self.claims[rows], self.exposure[rows])


def read_fremtpl2(path):
    """The gzip CSV (one header line, comma-separated, no quoting), split in one go rather than row by row; the
    numeric factors as float32 (each text read by float()), the others as labels."""
    with gzip.open(path, "rt", newline="") as f:
        header = f.readline().rstrip("\r\n").split(",")
        text = f.read().replace("\r\n", "\n").rstrip("\n")
    cells = np.array(text.replace("\n", ",").split(","), dtype=object).reshape(-1, len(header))
    del text

    def column(name):
        return cells[:, header.index(name)]

    def numbers(name):
        return np.fromiter(map(float, column(name)), dtype=np.float64, count=len(cells)).astype(np.float32)

    x = np.column_stack([numbers(name) for name in NUMERIC])
    # Density spans four orders of magnitude; its logarithm is the usual rating variable.
    x[:, NUMERIC.index("Density")] = np.log(x[:, NUMERIC.index("Density")])
    return Portfolio("freMTPL2freq", f"freMTPL2freq ({path})", np.ascontiguousarray(x, dtype=np.float32),
                     [column(name).tolist() for name in CATEGORICAL], numbers("ClaimNb"), numbers("Exposure"))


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
    return Portfolio("a synthetic portfolio", f"synthetic portfolio ({n:,} policies)", np.ascontiguousarray(x),
                     [list(area), list(brand), list(gas), list(region)],
                     claims.astype(np.float32), exposure.astype(np.float32))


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


# ---- Printed tables -----------------------------------------------------------------------------------------


def print_main_effect(model_doc, table, max_cells=None):
    """The relativity of each cell of a main effect with the holdout policies in it, cells named by cell_names."""
    axis = table["axes"][0]
    names = cell_names(model_doc, axis)
    print(f"relativities of {axis['name']} ({table['sobol']:.1%} of the variance), "
          f"holdout policies and the {'labels' if label_cells(model_doc, axis) else 'values'} of each cell:")
    rows = list(zip(table["relativities"], table["support"], names))
    for rel, n, name in rows[:max_cells]:
        print(f"  {rel:7.3f}  {n:8.0f}  {name}")
    if max_cells is not None and len(rows) > max_cells:
        print(f"  ... {len(rows) - max_cells} more cells in the picture")


# ---- The picture --------------------------------------------------------------------------------------------

FIGURE_INCHES = (20, 22)
DPI = 100
N_PANELS = 6
RISE, FALL, MISSING, POLICIES = "#c0392b", "#2471a3", "#7f8c8d", "#d5d8dc"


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


def _main_effect_panel(ax, model_doc, table):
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
            ax.annotate(f"{r:.{digits}f}", (p, r), xytext=(0, 3 if r >= 1 else -3), textcoords="offset points",
                        ha="center", va="bottom" if r >= 1 else "top", fontsize=8)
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


def _two_way_panel(fig, ax, model_doc, table):
    first, second = table["axes"]
    rel = np.asarray(table["relativities"], dtype=np.float64).reshape(table["shape"])
    support = np.asarray(table["support"], dtype=np.float64).reshape(table["shape"])
    reach = max(float(np.exp(np.abs(np.log(rel)).max())), 1.05)
    image = ax.imshow(rel, cmap="RdBu_r", norm=LogNorm(1.0 / reach, reach), aspect="auto",
                      interpolation="nearest")
    # Cells without a holdout policy are washed out: their relativity is charged but has no evidence here.
    empty = np.ma.masked_where(support > 0, np.ones_like(rel))
    ax.imshow(empty, cmap=ListedColormap(["white"]), alpha=0.75, aspect="auto", interpolation="nearest")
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


def _reading_guide(ax, export, n_shown):
    ax.axis("off")
    base = math.exp(export["f0"])
    paragraphs = [
        f"A policy's expected claim frequency is the base frequency {base:.4f} times the relativity of its cell "
        "in every table: the main effects above, and every two-way table such as the one on the left.",
        f"Bars: the {n_shown} main effects with the largest variance shares, drawn from 1 on a log scale, so "
        "that x2 and x0.5 are equally long. The light histogram (right axis) counts the holdout policies in "
        "each cell: a cell with few policies carries little evidence.",
        "The hatched first cell is charged when a value is missing. Categorical cells list their labels; labels "
        "with too little weight to stand alone are folded together as \"rare\", and a label never seen in "
        "training takes the cell marked \"unseen labels\".",
        "Heatmap: the two-way relativities, which apply on top of both main effects; washed-out cells have no "
        "holdout policy.",
        f"{len(export['tables'])} tables in all; each share is that table's part of the variance of the model's "
        "log frequency over the holdout policies.",
    ]
    text = "\n\n".join(textwrap.fill(p, 52) for p in paragraphs)
    ax.text(0.0, 1.0, "How to read these tables", va="top", ha="left", fontsize=13, fontweight="bold",
            transform=ax.transAxes)
    ax.text(0.0, 0.95, text, va="top", ha="left", fontsize=11, linespacing=1.4, transform=ax.transAxes)


def draw_rating_tables(export, model_doc, path, title):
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
                        Patch(facecolor=MISSING, hatch="///", edgecolor="white", label="missing-value cell"),
                        Patch(color=POLICIES, label="holdout policies per cell (right axis)")],
               loc="center", ncols=4, frameon=False, fontsize=11)
    for k in range(N_PANELS):
        ax = top.add_subplot(grid[1 + k // 3, k % 3])
        if k < len(main_effects):
            _main_effect_panel(ax, model_doc, main_effects[k])
        else:
            ax.axis("off")
    heat, guide = bottom.subplots(1, 2, width_ratios=[2.2, 1])
    if two_way is not None:
        _two_way_panel(bottom, heat, model_doc, two_way)
    else:
        heat.axis("off")
        heat.text(0.5, 0.5, "the model has no two-way table", ha="center", va="center", fontsize=12)
    _reading_guide(guide, export, len(main_effects))

    fig.suptitle(title, fontsize=16)
    fig.savefig(path, dpi=DPI)
    plt.close(fig)


# ---- The main job -------------------------------------------------------------------------------------------


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("data", nargs="?", type=Path, default=DEFAULT_DATA,
                        help="freMTPL2freq CSV (gzip); a generated portfolio when absent")
    parser.add_argument("--out", type=Path, default=Path("."), help=f"folder for {PICTURE} (default: here)")
    parser.add_argument("--trees", type=int, default=300, help="number of trees (default: 300)")
    parser.add_argument("--synthetic", type=int, metavar="ROWS",
                        help="use a generated portfolio of ROWS policies instead of the data")
    return parser.parse_args(argv[1:])


def main(argv):
    args = parse_args(argv)
    if args.synthetic is not None:
        data = synthetic_portfolio(args.synthetic)
    elif args.data.exists():
        data = read_fremtpl2(args.data)
    else:
        if args.data != DEFAULT_DATA:
            print(f"{args.data} not found; using a synthetic portfolio instead")
        data = synthetic_portfolio()
    print(f"data: {data.source}")

    rng = np.random.default_rng(2024)
    order = rng.permutation(len(data))
    n_train = int(0.8 * len(data))
    train, holdout = data.take(order[:n_train]), data.take(order[n_train:])
    print(f"rows: {len(train):,} train, {len(holdout):,} holdout; "
          f"train frequency {train.claims.sum() / train.exposure.sum():.4f} claims per year")

    booster = kelvarion._Booster(objective="poisson", n_trees=args.trees, learning_rate=0.05, max_bin=64,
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
    model_doc = json.loads(model.to_json())["model"]  # categorical labels live in the model, not the export
    tables = export["tables"]
    base = math.exp(export["f0"])
    print(f"rating tables: {len(tables)} tables and {len(export['factored'])} factored three-way effects "
          f"in {elapsed:.2f} s; base frequency exp(f0) = {base:.4f}")
    print("largest variance shares:")
    for table in tables[:5]:
        print(f"  {table['sobol']:6.1%}  {' x '.join(table['feature_names'])}")
    main_effects = [t for t in tables if len(t["feature_set"]) == 1]
    if main_effects:
        print_main_effect(model_doc, main_effects[0], max_cells=12)
    categorical = [t for t in main_effects if label_cells(model_doc, t["axes"][0]) is not None]
    if categorical and categorical[0] is not main_effects[0]:
        print_main_effect(model_doc, categorical[0])

    args.out.mkdir(parents=True, exist_ok=True)
    path = (args.out / PICTURE).resolve()
    draw_rating_tables(export, model_doc, path,
                       f"Rating tables of a Poisson claim-frequency model on {data.name}: base frequency "
                       f"{base:.4f} claims per year, cells counted over {len(holdout):,} holdout policies")
    print(f"picture: {path}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
