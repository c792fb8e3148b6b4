"""The main job's picture and its priced policy as a new user reads them: the key and the reading guide explain
only what is drawn, the heatmap's values and colour bar say as much as its colours do, values stand clearly apart
from the dashes, the guide keeps its small groups of words whole and the page ends under it, and the priced policy
lists its factors in the manual's order. Measured on the drawn geometry (Agg renderer extents), not by eye."""

import copy

import matplotlib.pyplot as plt
import numpy as np
import pytest

from test_rating_example import drawn_panels, manual_blocks, rating_example, small_book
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

    def draw(doc, factors, export, title="test"):
        drawn.append(rating_figure(export, doc, factors, 0.1, title))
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
        rating_example.print_priced_policy(doc, export, holdout.take([i]), float(predicted[i]), 0.1)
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
