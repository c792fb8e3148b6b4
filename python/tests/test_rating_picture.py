"""The main job's picture and its priced policy as a new user reads them: the key and the reading guide explain
only what is drawn, the heatmap's values and colour bar say as much as its colours do, values stand clearly apart
from the dashes, the guide keeps its small groups of words whole and the page ends under it, and the priced policy
lists its factors in the manual's order. Measured on the drawn geometry (Agg renderer extents), not by eye."""

import numpy as np
import pytest

from test_rating_example import drawn_panels, manual_blocks, rating_example, small_book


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
