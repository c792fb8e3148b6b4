"""The main job's picture and its priced policy as a new user reads them: the key and the reading guide explain
only what is drawn, the heatmap's values and colour bar say as much as its colours do, values stand clearly apart
from the dashes, cells' names keep to their room (shortened truthfully where they must be) and squash no panel, the
guide keeps its small groups of words whole and the page ends under it, and the priced policy lists its factors in
the manual's order. Measured on the drawn geometry (Agg renderer extents), not by eye."""

import copy
import functools
import re

import matplotlib.pyplot as plt
import numpy as np
import pytest

import kelvarion._kelvarion as kv
from matplotlib.colors import to_rgba
from test_rating_example import drawn_panels, manual_blocks, named_labels, one_factor_model, rating_example, small_book
import rating_cells
import rating_picture
from rating_picture import rating_figure


@pytest.fixture(scope="module")
def book():
    """The small book's model document, factors and rebased export."""
    model, train, holdout = small_book()
    doc, _, factors, export = rating_example.rebased_tables(model, train, holdout)
    return doc, factors, export


@pytest.fixture
def figure():
    """Draws rating_figure(export, doc, factors) and closes every figure it drew at the end."""
    drawn = []

    def draw(doc, factors, export):
        drawn.append(rating_figure(export, doc, factors, 0.1, "test"))
        drawn[-1].draw_without_rendering()
        return drawn[-1]
    yield draw
    for fig in drawn:
        plt.close(fig)


def the_heatmap(fig):
    """The heatmap's axes, its drawn relativities (rows x columns as shown) and its colour bar's axes."""
    (ax,) = [a for a in fig.axes if a.get_title(loc="left").endswith("the largest two-way table")]
    (bar,) = [a for a in fig.axes if a.get_ylabel() == "two-way relativity"]
    return ax, np.asarray(ax.images[0].get_array(), dtype=np.float64), bar


def test_the_priced_policy_lists_its_factors_in_the_order_of_the_manual(capsys):
    """The manual gives one block per factor in the model's order of factors; the priced policy multiplies the
    same main effects in the same order (the export lists them by variance share, which is another order here)."""
    model, train, holdout = small_book()
    doc, _, factors, export = rating_example.rebased_tables(model, train, holdout)
    main_effects = [t["feature_names"][0] for t in export["tables"] if len(t["feature_set"]) == 1]
    rating_example.print_manual(doc, export, factors)
    order = list(manual_blocks(capsys.readouterr().out.splitlines()))
    assert sorted(order) == sorted(main_effects) and order != main_effects  # the two orders differ on this book
    predicted = model.predict(holdout.x, cat_x=holdout.cat_x)
    for i in range(3):
        rating_example.print_priced_policy(doc, export, holdout.take([i]), float(predicted[i]), 0.1, factors)
        lines = capsys.readouterr().out.splitlines()
        priced = [line.split()[1] for line in lines[2:] if line.startswith("  x  ") and line.split()[1] in order]
        assert priced == order, lines


# The largest two-way table's relativities, as a function of the cell's place among all (0 to 1): a table within
# half a percent of 1, as one tree makes it; one from 0.72 to 1.98, as the default fit makes VehAge x VehBrand;
# one below 1 only.
HEATMAP_TABLES = {
    "within 0.46%": lambda u: 1.0 + 0.0046 * u,
    "0.72 to 1.98": lambda u: 0.72 * (1.98 / 0.72) ** u,
    "0.3 to 1": lambda u: 0.3 ** (1.0 - u),
}


@pytest.mark.parametrize("spread", list(HEATMAP_TABLES))
def test_the_heatmap_reads_as_finely_as_its_colours_and_its_colour_bar_is_labelled_past_every_cell(book, figure,
                                                                                                  spread):
    """Every cell's value is its relativity to the digits it shows, and one that is not 1 never reads 1 (one tree
    made every cell read 1.00 in a dozen shades); the colour bar's labelled ticks lie on it and reach past the
    lowest and the highest cell, whose colours are not clipped."""
    doc, factors, export = book
    export = copy.deepcopy(export)
    table = next(t for t in export["tables"] if len(t["feature_set"]) == 2)
    shape = table["shape"]
    places = np.arange(shape[0] * shape[1], dtype=np.float64).reshape(shape)
    rel = HEATMAP_TABLES[spread]((places + 1) / places.size)
    base = tuple(factors[raw].base for raw in table["feature_set"])
    rel[base] = 1.0
    table["relativities"] = rel.ravel().tolist()
    export["tables"] = [table]  # the heatmap and the guide alone
    ax, drawn, bar = the_heatmap(figure(doc, factors, export))
    assert drawn.shape == (len(rating_example.shown_cells(doc, table["axes"][0])),
                           len(rating_example.shown_cells(doc, table["axes"][1])))
    values = [t for t in ax.texts if t.get_text()]
    assert len(values) == drawn.size
    for text in values:
        j, i = text.get_position()
        r, shown = drawn[round(i), round(j)], text.get_text()
        decimals = len(shown.split(".")[1])
        assert abs(float(shown) - r) <= 0.5 * 10.0**-decimals * (1 + 1e-9), (shown, r)
        assert float(shown) != 1.0 or r == 1.0, (shown, r)

    low, high = bar.get_ylim()
    labelled = [t for t, label in zip(bar.get_yticks(), bar.get_yticklabels())
                if label.get_text() and low <= t <= high]
    assert min(labelled) <= drawn.min() and max(labelled) >= drawn.max(), (labelled, drawn.min(), drawn.max())
    norm = ax.images[0].norm
    assert norm.vmin <= drawn.min() and drawn.max() <= norm.vmax


def job_fit(data, **options):
    """A book split as the job splits it and fitted with the job's settings (or `options` instead): its model's
    document, factors and rebased export."""
    settings = dict(objective="poisson", n_trees=300, learning_rate=0.05, max_bin=64, min_data_in_leaf=200, seed=1)
    train_rows, holdout_rows = rating_example.split(len(data))
    train, holdout = data.take(train_rows), data.take(holdout_rows)
    model = kv._Booster(**(settings | options)).fit(
        train.x, train.claims, exposure=train.exposure, feature_names=rating_example.NUMERIC +
        rating_example.CATEGORICAL, cat_x=train.cat_x)
    doc, _, factors, export = rating_example.rebased_tables(model, train, holdout)
    return doc, factors, export


def with_missing_numbers():
    """A generated book in which a tenth of VehAge and of DrivAge is missing."""
    data = rating_example.synthetic_portfolio(6000, seed=3)
    rng = np.random.default_rng(1)
    for column in ("VehAge", "DrivAge"):
        data.x[rng.random(len(data)) < 0.1, rating_example.NUMERIC.index(column)] = np.nan
    return job_fit(data, n_trees=40, learning_rate=0.1, max_bin=32, min_data_in_leaf=50)


def with_rare_labels():
    """One categorical factor with two labels too rare to stand alone, its commonest label the empty one."""
    _, x, zone, labels = one_factor_model()
    zone = ["" if label == labels[0] else label for label in zone]
    rng = np.random.default_rng(5)
    exposure = rng.uniform(0.2, 1.0, len(zone)).astype(np.float32)
    effect = {label: 0.6 + 0.25 * i for i, label in enumerate([""] + labels[1:])}
    claims = rng.poisson(0.1 * np.array([effect[z] for z in zone]) * exposure).astype(np.float32)
    model = kv._Booster(objective="poisson", n_trees=30, learning_rate=0.3).fit(
        x, claims, exposure=exposure, feature_names=["Zone"], cat_x=[zone])
    book = rating_example.Portfolio("book", "book", x, [zone], claims, exposure)
    doc, _, factors, export = rating_example.rebased_tables(model, book, book)
    return doc, factors, export


def with_many_cells():
    """Two numbers with wavy effects, binned finely and fitted with many quick trees: a two-way table of 44 x 66
    cells, too many for the heatmap to print their values."""
    rng = np.random.default_rng(4)
    n = 20000
    age, density = rng.uniform(18, 90, n), rng.uniform(0, 10, n)
    rate = 0.2 * np.exp(0.5 * np.sin(age / 2) + 0.4 * np.cos(density * 3) + 0.3 * np.sin(age / 3) * np.cos(density))
    exposure = rng.uniform(0.3, 1.0, n).astype(np.float32)
    claims = rng.poisson(rate * exposure).astype(np.float32)
    x = np.column_stack([age, density]).astype(np.float32)
    model = kv._Booster(objective="poisson", n_trees=300, learning_rate=0.3, max_bin=128, min_data_in_leaf=20,
                        seed=1).fit(x, claims, exposure=exposure, feature_names=["DrivAge", "Density"])
    book = rating_example.Portfolio("book", "book", x, [], claims, exposure)
    doc, _, factors, export = rating_example.rebased_tables(model, book, book.take(np.arange(4000)))
    return doc, factors, export


def label_book(labels, numbers, rate, rng, **options):
    """A generated book of `labels` and `numbers` (factor name -> one value per policy) whose policies claim at
    `rate` per year, fitted with many quick trees and priced on itself: its model's document, factors and rebased
    export."""
    exposure = rng.uniform(0.3, 1.0, len(rate)).astype(np.float32)
    claims = rng.poisson(rate * exposure).astype(np.float32)
    x = np.column_stack(list(numbers.values()) or [np.zeros((len(rate), 0))]).astype(np.float32)
    cat_x = [list(column) for column in labels.values()]
    model = kv._Booster(**(dict(objective="poisson", n_trees=100, learning_rate=0.3, seed=1) | options)).fit(
        x, claims, exposure=exposure, feature_names=list(numbers) + list(labels), cat_x=cat_x)
    book = rating_example.Portfolio("book", "book", x, cat_x, claims, exposure)
    doc, _, factors, export = rating_example.rebased_tables(model, book, book)
    return doc, factors, export


def with_150_labels():
    """Zone's 150 labels folded into cells of several labels each, and DrivAge in some 60 cells of decimal bounds:
    the heatmap's columns are Zone's cells (their names, turned below it, left the heatmap a strip 38 pixels
    tall)."""
    rng = np.random.default_rng(8)
    n = 40000
    labels = [f"Zone{i:03d}" for i in range(150)]
    zone = rng.choice(labels, n)
    age = rng.uniform(18, 90, n)
    effect = np.array([0.5 + 0.1 * (int(z[4:]) % 15) for z in zone])
    return label_book({"Zone": zone}, {"DrivAge": age}, 0.1 * effect * np.exp(0.01 * (age - 50)), rng,
                      n_trees=200)


# Brands as a book may write them: in dollars, with accents and other letters, of 60 characters, long words.
BRANDS = ["$0-$10k", "$10k-$20k", "Île-de-France", "Zürich Ω", "A" * 60,
          "Compagnie générale des automobiles de la région parisienne"] + [f"B{i}" for i in range(10)]


def with_two_label_factors():
    """Region's 150 labels (the empty one among them, two rare) against the brands of BRANDS, through a two-way
    table of the two: Region's cells are the heatmap's rows. Region's cell of the empty label stands where the
    thinned labels of both its axes left it out, though the guide explained its "(empty)"; the heatmap was left 297
    pixels tall and the panels 153."""
    rng = np.random.default_rng(7)
    n = 20000
    regions = [f"R{i:03d}" for i in range(150)] + ["", "Y1", "Y2"]
    weight = np.ones(len(regions))
    weight[-3:] = [2, 0.004, 0.004]
    region, brand = rng.choice(regions, n, p=weight / weight.sum()), rng.choice(BRANDS, n)
    r = np.array([regions.index(label) for label in region])
    b = np.array([BRANDS.index(label) for label in brand])
    rate = 0.1 * (0.5 + 0.1 * (r % 15)) * (0.6 + 0.1 * b) * np.where((r + b) % 2, 1.5, 0.7)
    return label_book({"Region": region, "VehBrand": brand}, {}, rate, rng)


def main_effects_only(book):
    """A book with its model's main effects alone: no heatmap, and the guide alone under the panels."""
    doc, factors, export = book
    return doc, factors, dict(export, tables=[t for t in export["tables"] if len(t["feature_set"]) == 1])


# Books whose pictures differ in what they draw: no missing number, so every missing cell in outline, dashes and a
# heatmap (the small book, as freMTPL2freq); missing numbers, so hatched missing cells; 1,000 policies, whose
# model has main effects only and so no dash and no heatmap; one label factor with rare labels and the empty one;
# factors of 60 cells and more, whose heatmap has too many cells to print their values; label factors whose cells
# hold more labels than their places can show, and labels as books write them, with a heatmap and without.
# Each is fitted once for the tests that draw it, which only read what it gives.
BOOKS = {name: functools.cache(fit) for name, fit in {
    "no missing number": lambda: job_fit(rating_example.synthetic_portfolio(6000, seed=3)),
    "missing numbers": with_missing_numbers,
    "1,000 policies": lambda: job_fit(rating_example.synthetic_portfolio(1000)),
    "rare labels": with_rare_labels,
    "many cells": with_many_cells,
    "150 labels": with_150_labels,
    "two label factors": with_two_label_factors,
    "150 labels, main effects": lambda: main_effects_only(BOOKS["150 labels"]()),
}.items()}

# What each book is there for: marks its picture draws, and marks it leaves out (names are shortened only where
# they do not fit).
SHOWS = {"no missing number": {"outline", "dash", "heatmap", "missing", "some values"}, "missing numbers": {"hatched"},
         "1,000 policies": {"missing"}, "rare labels": {"rare", "unseen", "empty label"},
         "many cells": {"heatmap", "no values"}, "150 labels": {"heatmap", "no values", "unseen", "more"},
         "two label factors": {"heatmap", "empty label", "unseen", "more", "cut"},
         "150 labels, main effects": {"more", "unseen"}}
LEAVES_OUT = {"no missing number": {"hatched", "no values", "more", "cut"},
              "missing numbers": {"no values", "more", "cut"}, "1,000 policies": {"dash", "heatmap", "more", "cut"},
              "rare labels": {"missing", "hatched", "dash", "heatmap", "more", "cut"}, "many cells": {"more", "cut"},
              "150 labels": set(), "two label factors": {"missing"}, "150 labels, main effects": {"heatmap"}}


# What stands where a name, a label or a bound is cut short.
ELLIPSIS = "\u2026"


def what_is_drawn(fig, export):
    """What a drawn figure shows, read off its artists: bars above and below 1, hatched bars, bars in outline,
    dashes, panels with values on some bars only, the cell names on every axis and the words they show (shortened
    by "+N more" or an ellipsis among them), washed-out heatmap cells, a heatmap without its cells' values."""
    drawn = set()
    names = []
    for ax, table, dashes, values in drawn_panels(fig, export):
        (bars,) = ax.containers
        for bar in bars:
            outline = bar.get_facecolor()[3] == 0
            colour = bar.get_edgecolor() if outline else bar.get_facecolor()
            if bar.get_height() != 0 and colour[:3] == to_rgba(rating_picture.RISE)[:3]:
                drawn.add("rise")
            if bar.get_height() != 0 and colour[:3] == to_rgba(rating_picture.FALL)[:3]:
                drawn.add("fall")
            drawn |= {"hatched"} if bar.get_hatch() else set()
            drawn |= {"outline"} if outline else set()
        drawn |= {"dash"} if len(dashes.get_xdata()) else set()
        drawn |= {"some values"} if len(values) < len(bars) - 1 else set()  # the base level has no value
        names += [t.get_text().replace("\n", " ") for t in ax.get_xticklabels()]
    heat = [a for a in fig.axes if a.get_title(loc="left").endswith("the largest two-way table")]
    for ax in heat:
        drawn.add("heatmap")
        names += [t.get_text().replace("\n", " ") for t in ax.get_xticklabels() + ax.get_yticklabels()]
        washed = ax.images[1].get_array()
        drawn |= {"washed"} if (~np.ma.getmaskarray(washed)).any() else set()
        drawn |= {"no values"} if not [t for t in ax.texts if t.get_text()] else set()
    for mark, word in [("missing", "missing"), ("rare", "rare: "), ("unseen", "unseen labels"), ("empty label",
                                                                                                "(empty)"),
                       ("cut", ELLIPSIS)]:
        drawn |= {mark} if any(word in n for n in names) else set()
    drawn |= {"more"} if any(re.search(r"\+\d+ more", n) for n in names) else set()
    return drawn


# What the key says, and what the guide says, of each mark: said exactly where the mark is drawn.
KEY = {"rise": "relativity above 1", "fall": "relativity below 1", "hatched": "missing-value cell",
       "outline": "no policies in the cell", "dash": "only this factor moved from the base policy"}
GUIDE = {"hatched": "hatched", "outline": 'marked "no policies"', "dash": "black dash", "rare": '"rare"',
         "unseen": '"unseen labels"', "empty label": '"(empty)"', "washed": "washed-out",
         "some values": "only on the extreme ones", "heatmap": "Heatmap:", "missing": "A missing number",
         "no values": "too many for their values to be printed", "more": '"+N more" counts',
         "cut": f'"{ELLIPSIS}" stands for'}


@pytest.mark.parametrize("which", list(BOOKS))
def test_the_key_and_the_guide_explain_what_is_drawn_and_nothing_else(figure, which):
    """Each entry of the key and each mark the guide explains is there exactly where the picture draws that mark,
    read off the drawn bars, dashes, values, cell names and heatmap (freMTPL2freq's key showed a hatched missing
    cell it never draws, and a 1,000-policy sample's guide a dash it never draws)."""
    doc, factors, export = BOOKS[which]()
    fig = figure(doc, factors, export)
    drawn = what_is_drawn(fig, export)
    (key,) = [a.get_legend() for a in fig.axes if a.get_legend() is not None]
    entries = {t.get_text() for t in key.get_texts()}
    (guide,) = [t.get_text() for a in fig.axes for t in a.texts if t.get_text().startswith("A policy's expected")]
    guide = " ".join(guide.split())
    for mark, entry in KEY.items():
        assert (entry in entries) == (mark in drawn), (which, mark, entries)
    for mark, words in GUIDE.items():
        assert (words in guide) == (mark in drawn), (which, mark, guide)
    assert SHOWS[which] <= drawn and not (LEAVES_OUT[which] & drawn), (which, drawn)


# Groups of words the guide must keep on one line, each said somewhere when every mark is drawn.
GROUPS = ["(◆ base)", "(missing_bin 0)", "(right axis)", '"no policies"', '"rare"', '"unseen labels"', '"(empty)"',
          '"missing"']


def test_the_guide_never_breaks_a_short_group_of_words_and_loses_none(book):
    """Wrapped to every width from 20 to 160 characters, the guide keeps every word and paragraph, each group of
    GROUPS on one line (it broke "(◆" from "base)"), and no line longer than the width but for one word or group."""
    doc, factors, export = book
    every_mark = {"rise", "fall", "missing", "empty", "dash", "extremes", "missing cell", "labels", "empty label",
                  "rare", "unseen", "washed"}
    paragraphs = rating_picture.reading_guide(export, doc, 6, 0.0996, every_mark)
    words = " ".join(paragraphs).split()
    for group in GROUPS:
        assert group in " ".join(words), group
    for width in range(20, 161):  # a compound such as "two-way" may break after its hyphen
        text = rating_picture.wrap_guide(paragraphs, width)
        assert "".join(text.split()) == "".join(words) and text.count("\n\n") == len(paragraphs) - 1, width
        for group in GROUPS:
            assert text.count(group) == " ".join(words).count(group), (width, group)
        for line in text.splitlines():
            # Longer than the width only where a single word or group is.
            assert len(line) <= width or " " not in line or line in GROUPS, (width, line)


@pytest.mark.parametrize("which", ["1,000 policies", "rare labels", "150 labels, main effects"])
def test_the_guide_alone_ends_the_page(figure, which):
    """Without a heatmap the guide stands alone under the panels, wrapped to the page's width: the page ends a
    little under its last line (it left 129 pixels blank), and its text stays on the page, also where it says more
    once the layout has shortened names."""
    doc, factors, export = BOOKS[which]()
    fig = figure(doc, factors, export)
    (guide,) = [t for a in fig.axes for t in a.texts if t.get_text().startswith("A policy's expected")]
    box = guide.get_window_extent(fig.canvas.get_renderer())
    assert 0 < box.y0 <= 0.25 * fig.dpi and box.x1 < fig.bbox.width, (box, fig.bbox)
    for group in GROUPS:
        assert group not in " ".join(guide.get_text().split()) or group in guide.get_text(), group


# Pixels between a value and a dash above or below it in its column, about two thirds of a digit's height at
# 8 points: at 2 the dash read as the value's overline or underline.
APART = 6.0


@pytest.mark.parametrize("which", ["no missing number", "missing numbers"])
def test_a_value_stands_clearly_apart_from_every_dash_above_or_below_it(figure, which):
    """Measured between the value's text box as the renderer lays it out and the dash as long and as thick as it
    is drawn, wherever the two share a column."""
    doc, factors, export = BOOKS[which]()
    fig = figure(doc, factors, export)
    renderer = fig.canvas.get_renderer()
    met = 0
    for ax, table, dashes, values in drawn_panels(fig, export):
        half_x = dashes.get_markersize() * fig.dpi / 72 / 2
        half_y = dashes.get_markeredgewidth() * fig.dpi / 72 / 2
        centres = ax.transData.transform(np.column_stack([dashes.get_xdata(), dashes.get_ydata()]))
        for text in values:
            box = text.get_window_extent(renderer)
            for x, y in centres:
                if box.x0 < x + half_x and x - half_x < box.x1:  # the dash is in the value's column
                    gap = max(box.y0 - (y + half_y), (y - half_y) - box.y1)
                    assert gap >= APART - 0.05, (table["feature_names"], text.get_text(), gap)
                    met += 1
    assert met >= 20  # values and dashes share columns on these books



def with_dashes_beyond_bars():
    """The small book with dashes just beyond the ends of bars, as a fit of freMTPL2freq draws them: the missing cell
    and the last cell of the largest main effect at 5.81 under a dash at 6.40, and the missing cell of another at
    0.618 over a dash at 0.608; and a bar too short to hold its value, at 1.02 under a dash at 1.03 (each made so
    through a two-way table of the factor, at the other factor's base level)."""
    doc, factors, export = BOOKS["no missing number"]()
    export = copy.deepcopy(export)
    main_effects = [t for t in export["tables"] if len(t["feature_set"]) == 1]
    short = next(c for c in range(1, main_effects[1]["axes"][0]["cells"])
                 if c != factors[main_effects[1]["feature_set"][0]].base)
    for table, cells, bar, dash in [(main_effects[0], [0, -1], 5.81, 6.40), (main_effects[2], [0], 0.618, 0.608),
                                    (main_effects[1], [short], 1.02, 1.03)]:
        raw = table["feature_set"][0]
        alone = rating_example.alone_relativities(export, factors, raw)
        two_way = next(t for t in export["tables"] if len(t["feature_set"]) == 2 and raw in t["feature_set"])
        rel = np.asarray(two_way["relativities"]).reshape(two_way["shape"])
        for cell in cells:
            cell %= table["axes"][0]["cells"]
            at = tuple(cell if r == raw else factors[r].base for r in two_way["feature_set"])
            rel[at] *= dash * table["relativities"][cell] / (bar * alone[cell])
            table["relativities"][cell] = bar
        two_way["relativities"] = rel.ravel().tolist()
        alone = rating_example.alone_relativities(export, factors, raw)
        assert [round(alone[c], 6) for c in cells] == [dash] * len(cells)
    return doc, factors, export


BOOKS["dashes beyond bars"] = functools.cache(with_dashes_beyond_bars)


@pytest.mark.parametrize("which", ["no missing number", "missing numbers", "dashes beyond bars"])
def test_a_value_stands_at_its_bars_end_with_no_dash_between_them(figure, which):
    """A value read across a dash is read as the dash's value (5.81 stood above the 6.40 dash of BonusMalus's
    missing cell). Each value stands at its bar's end, beyond it or inside it, or where a bar is too short to hold
    it, just across 1 from it; never with a dash of its column between the two, measured on the drawn geometry."""
    doc, factors, export = BOOKS[which]()
    fig = figure(doc, factors, export)
    renderer = fig.canvas.get_renderer()
    near = rating_picture.VALUE_OFFSET * fig.dpi / 72 + rating_picture.DASH_CLEAR + 4  # a dash beside the end, and more
    inside = across = 0
    for ax, table, dashes, values in drawn_panels(fig, export):
        (bars,) = ax.containers
        half_x = dashes.get_markersize() * fig.dpi / 72 / 2
        half_y = dashes.get_markeredgewidth() * fig.dpi / 72 / 2
        centres = ax.transData.transform(np.column_stack([dashes.get_xdata(), dashes.get_ydata()]))
        for text in values:
            box, bar = text.get_window_extent(renderer), bars[round(text.xy[0])].get_window_extent(renderer)
            up = bar.y1 > ax.transData.transform((0, 1.0))[1] + 0.5  # the bar rises from 1
            end, start = (bar.y1, bar.y0) if up else (bar.y0, bar.y1)
            if bar.y0 - 0.5 <= box.y0 and box.y1 <= bar.y1 + 0.5:
                inside += 1
                continue
            # The stretch between the value and the end of its bar it stands by: beyond the end, or across 1.
            if (box.y0 >= end - 0.5) if up else (box.y1 <= end + 0.5):
                gap = (end, box.y0) if up else (box.y1, end)
            else:
                across += 1
                gap = (box.y1, start) if up else (start, box.y0)
            assert gap[1] - gap[0] <= near, (table["feature_names"], text.get_text(), gap)
            for x, y in centres:
                if box.x0 < x + half_x and x - half_x < box.x1:
                    assert not (gap[0] < y + half_y and y - half_y < gap[1]), (table["feature_names"], text.get_text())
    if which == "dashes beyond bars":
        assert inside >= 3 and across >= 1, (inside, across)


# A panel and the heatmap keep at least these shares of the height the page gives them (a row of panels, the
# heatmap's part of the page), whatever their cells are named.
PANEL_FLOOR, HEATMAP_FLOOR = 0.55, 0.6


def named_axes(fig, doc, export, factors):
    """Each drawn axis of cell names, of the panels and the heatmap: (its axes, "x" or "y", the names of its shown
    cells in their order, what each cell holds (cell_holds) and how far a turned name or a row's may reach from the
    axis, in inches)."""
    axes = []
    for ax, table, _, _ in drawn_panels(fig, export):
        axes.append((ax, "x", table["axes"][0], rating_picture.PANEL_REACH))
    heat = [a for a in fig.axes if a.get_title(loc="left").endswith("the largest two-way table")]
    if heat:
        two_way = next(t for t in export["tables"] if len(t["feature_set"]) == 2)
        axes += [(heat[0], "y", two_way["axes"][0], rating_picture.HEATMAP_REACH),
                 (heat[0], "x", two_way["axes"][1], rating_picture.HEATMAP_REACH)]
    named = []
    for ax, which, axis, reach in axes:
        names = rating_example.cell_names(doc, axis, factors[axis["raw"]].bounds)
        cells = rating_example.shown_cells(doc, axis)
        holds = cell_holds(doc, axis)
        named.append((ax, which, [names[c] for c in cells], [holds and holds[c] for c in cells], reach))
    return named


def cell_holds(doc, axis):
    """For a label axis, what each cell holds: its labels as named and its rare ones, in order, and whether unseen
    labels take it; None for a numeric axis."""
    labels = rating_example.label_cells(doc, axis)
    if labels is None:
        return None
    holds = []
    for c in range(axis["cells"]):
        held = sorted((label for label, cell in labels.cell_of.items() if cell == c), key=rating_cells._natural)
        holds.append(([rating_example.label_text(m) for m in held if m not in labels.rare],
                      [rating_example.label_text(m) for m in held if m in labels.rare], c == labels.unseen))
    return holds


def listed_truly(shown, labels):
    """Whether a part of a drawn name ("A, B +3 more", a rare part without its "rare: ") lists the first of `labels`
    in order, each whole or cut short by an ellipsis between its start and its end, and counts the others."""
    listed, more = re.fullmatch(r"(.*?)(?: \+(\d+) more)?", shown).groups()
    listed = listed.split(", ") if listed else []
    return len(listed) + int(more or 0) == len(labels) and all(
        item == label or ELLIPSIS in item and len(item) < len(label)
        and label.startswith(item.split(ELLIPSIS)[0]) and label.endswith(item.split(ELLIPSIS)[1])
        for item, label in zip(listed, labels))


# A bound in a numeric cell's name, whole or cut short.
BOUND = re.compile(r"-?[\d.]+\u2026?")


def names_its_cell(drawn, name, holds):
    """Whether `drawn` is the cell's name, or a shortened form of it that tells the truth: its labels listed as far
    as they go and the others counted, its rare labels after "rare:" and "unseen labels" where the cell has them
    (`holds`); a numeric cell's bounds each whole or cut short past the first significant digit after the point
    (18.29… for 18.291972, never 18.… nor 0.0… for 0.0000125)."""
    if drawn == name:
        return True
    if holds is None:
        bounds = BOUND.findall(drawn)
        return BOUND.sub("#", drawn) == BOUND.sub("#", name) and all(
            b == whole or b.endswith(ELLIPSIS) and re.search(r"\.\d*[1-9]", b) and whole.startswith(b[:-1])
            for b, whole in zip(bounds, BOUND.findall(name)))
    labels, rare, unseen = holds
    parts = drawn.split("; ")
    if unseen and parts[-1:] != ["unseen labels"]:
        return False
    parts = parts[:-1] if unseen else parts
    wanted = [(prefix, held) for prefix, held in [("", labels), ("rare: ", rare)] if held]
    return len(parts) == len(wanted) and all(part.startswith(prefix) and listed_truly(part[len(prefix):], held)
                                             for part, (prefix, held) in zip(parts, wanted))


@pytest.mark.parametrize("which", list(BOOKS))
def test_cell_names_keep_to_their_room_and_never_squash_a_panel_or_the_heatmap(figure, which):
    """A cell of many labels, a long label or a long bound never takes the room of a panel or of the heatmap (150
    labels in a cell left the heatmap 38 pixels tall): each keeps its share of the page's height; every drawn name
    stays on the page, within its reach from its axis and its lines (upright, within its column), drawn as it is
    written ("$0-$10k" set as a formula lost its dollars); and each is its cell's name, or a shortened form that
    lists its first labels and counts the others, with "rare" and "unseen labels" where the cell has them."""
    doc, factors, export = BOOKS[which]()
    fig = figure(doc, factors, export)
    renderer = fig.canvas.get_renderer()
    page = fig.bbox
    for ax, _, _, _ in drawn_panels(fig, export):
        assert ax.bbox.height >= PANEL_FLOOR * rating_picture.ROW_INCHES * fig.dpi, (which, ax.get_title(loc="left"))
    for ax in [a for a in fig.axes if a.get_title(loc="left").endswith("the largest two-way table")]:
        assert ax.bbox.height >= HEATMAP_FLOOR * rating_picture.HEATMAP_INCHES * fig.dpi, (which, ax.bbox.height)
    named = 0
    for ax, which_axis, names, holds, reach in named_axes(fig, doc, export, factors):
        texts = ax.get_xticklabels() if which_axis == "x" else ax.get_yticklabels()
        assert len(texts) == len(names)
        ticks = ax.get_xticks()
        column = abs(ax.transData.transform((ticks[1], 0))[0] - ax.transData.transform((ticks[0], 0))[0]) \
            if len(ticks) > 1 else ax.bbox.width
        for text, name, held in zip(texts, names, holds):
            if not text.get_text():
                continue
            named += 1
            box = text.get_window_extent(renderer)
            lines = text.get_text().split("\n")
            where = (which, ax.get_title(loc="left"), text.get_text())
            assert page.x0 <= box.x0 and box.x1 <= page.x1 and page.y0 <= box.y0 and box.y1 <= page.y1, where
            turned = text.get_rotation() == 90
            along = box.height if turned else box.width  # the length of its longest line
            widths = [renderer.get_text_width_height_descent(line, text.get_fontproperties(), ismath=False)[0]
                      for line in lines]
            assert abs(along - max(widths)) <= 0.5, where
            if which_axis == "y" or turned:
                assert len(lines) <= rating_picture.LABEL_LINES and along <= reach * fig.dpi + 0.5, where
            else:
                assert len(lines) <= rating_picture.UPRIGHT_LINES and box.width <= column, where
            assert names_its_cell(" ".join(lines), name, held), where
    assert named


def test_labels_that_differ_only_by_a_space_are_told_apart_in_the_picture(figure):
    """VehBrand labels "B1", "B1 " and " B1", each a cell of its own, drawn in a panel and along the heatmap: every
    cell is named as the manual names it, a label with a space before or after it in quotes, so that no two names
    read alike (two bars read "B1") and each reads back to its labels."""
    rng = np.random.default_rng(3)
    n = 8000
    brands = ["B1", "B1 ", " B1", "B2"]
    picked = rng.integers(0, len(brands), n)
    age = rng.uniform(18, 90, n)
    rate = 0.1 * np.array([0.4, 1.0, 1.8, 3.0])[picked] * np.exp(0.02 * (age - 50))
    doc, factors, export = label_book({"VehBrand": np.array(brands)[picked]}, {"DrivAge": age}, rate, rng,
                                      n_trees=60)
    fig = figure(doc, factors, export)
    label_axes = [(ax, which, names) for ax, which, names, holds, _ in named_axes(fig, doc, export, factors)
                  if holds[0] is not None]
    assert len(label_axes) == 2  # the panel's and the heatmap's
    for ax, which, names in label_axes:
        ticks = ax.get_xticklabels() if which == "x" else ax.get_yticklabels()
        drawn = [t.get_text().replace("\n", " ") for t in ticks]  # a long name is wrapped at a space
        assert drawn == names and len(set(drawn)) == len(drawn), drawn
        assert sorted(label for name in drawn for label in named_labels(name)) == sorted(brands), drawn
        assert {'"B1 "', '" B1"'} <= {part for name in drawn for part in re.split("; |, ", name)}, drawn


ZONES = tuple(f"Zone{i:03d}" for i in range(150))
# Cells' names to shorten, with what each holds (cell_holds; None for a numeric cell): many labels and unseen ones,
# the empty label before a long one, rare labels alone, rare labels beside others, long bounds, small ones.
NAMES = {
    "150 labels": (rating_cells.CellName(labels=ZONES, unseen=True), (list(ZONES), [], True)),
    "empty and long": (rating_cells.CellName(labels=("(empty)", "A" * 60)), (["(empty)", "A" * 60], [], False)),
    "rare alone": (rating_cells.CellName(rare=ZONES[:40]), ([], list(ZONES[:40]), False)),
    "rare beside": (rating_cells.CellName(labels=ZONES[:3], rare=ZONES[3:30], unseen=True),
                    (list(ZONES[:3]), list(ZONES[3:30]), True)),
    "decimal bounds": (rating_cells.CellName(lower="18.291972", upper="18.602049"), None),
    "small bounds": (rating_cells.CellName(lower="0.0000125", upper="0.00001375"), None),
    "above the last": (rating_cells.CellName(lower="1234567.891"), None),
}


@pytest.mark.parametrize("which", list(NAMES))
def test_a_name_is_shortened_truthfully_and_keeps_its_marks(which):
    """Every shorter form of a name is no longer than the one before (the layout takes the longest that fits by
    halving); each, until the last resort, tells the truth of its cell (names_its_cell): its first labels listed
    and the others counted, the empty label's name, "rare" and "unseen labels" kept, a bound cut only past its
    first significant digit after the point; the last resort cuts the shortest of those at its end."""
    name, holds = NAMES[which]
    forms = rating_picture.shorter_names(name)
    assert forms and all(len(b) <= len(a) for a, b in zip(forms, forms[1:])), forms
    truthful = [f for f in forms if names_its_cell(f, name.text(), holds)]
    assert truthful == forms[:len(truthful)] and truthful, forms
    last = truthful[-1]
    assert all(f.endswith(ELLIPSIS) and last.startswith(f[:-1]) for f in forms[len(truthful):]), forms
    if holds is not None:  # the shortest truthful form lists one label of each list
        labels, rare, unseen = holds
        assert last.count(", ") == 0 and last.startswith("(empty)") == ("(empty)" in labels), last


def test_a_guide_longer_than_the_heatmap_beside_it_still_ends_on_the_page(figure, monkeypatch):
    """Beside the heatmap the guide may explain so much that it says more than the heatmap is tall (every mark a
    picture can draw, names shortened both ways among them, and tables not drawn: its last lines ran off the
    page). The page then grows under both, and the guide ends on it, as far above its foot as alone."""
    every = {"rise", "fall", "missing", "empty", "dash", "extremes", "missing cell", "labels", "empty label", "rare",
             "unseen", "more", "cut", "washed", "no values"}
    guide_of = rating_picture.reading_guide
    monkeypatch.setattr(rating_picture, "reading_guide", lambda *args: guide_of(*args[:-1], args[-1] | every))
    doc, factors, export = BOOKS["no missing number"]()
    fig = figure(doc, factors, export)
    (guide,) = [t for a in fig.axes for t in a.texts if t.get_text().startswith("A policy's expected")]
    lines = guide.get_text().count("\n") + 1
    assert lines * rating_picture.GUIDE_STYLE["fontsize"] * rating_picture.GUIDE_STYLE["linespacing"] / 72 > \
        rating_picture.HEATMAP_INCHES - 0.5, lines  # longer than the heatmap's part of the page leaves it
    box = guide.get_window_extent(fig.canvas.get_renderer())
    assert 0 < box.y0 <= 0.25 * fig.dpi and box.x1 < fig.bbox.width, (box, fig.bbox)
