"""The main job's picture: the largest main effects as relativity bars over the holdout policies per cell, the
largest two-way table as a heatmap, and a reading guide, drawn with matplotlib's file-only Agg backend."""

import math
import textwrap

import matplotlib

matplotlib.use("Agg")  # files only: no display is needed or wanted

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.colors import ListedColormap, LogNorm  # noqa: E402
from matplotlib.lines import Line2D  # noqa: E402
from matplotlib.patches import Patch, Rectangle  # noqa: E402
from matplotlib.ticker import FixedLocator, FuncFormatter, NullLocator  # noqa: E402

from rating_cells import cell_names, label_cells, without_policies  # noqa: E402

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

