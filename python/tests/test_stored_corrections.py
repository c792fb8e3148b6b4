"""Stored models whose correction tables lay out cells other than the trees' merged cells: they load and
predict, and their tables and explanations price as the model predicts (the correction's borders join the
merged grids), or are refused with the table budget where the correction's triple is too large for a table."""

import json
import re

import numpy as np
import pytest

import kelvarion._kelvarion as kv
from test_tables import reconstruct
from test_tables_exactness import three_way_correction_document, tolerance


@pytest.fixture(scope="module")
def two_feature_document():
    rng = np.random.default_rng(3)
    x = rng.standard_normal((400, 2)).astype(np.float32)
    x[::37, 1] = np.nan
    y = (x[:, 0] + (x[:, 1] > 0.3) * 0.5 + 0.1 * rng.standard_normal(400)).astype(np.float32)
    model = kv._Booster(n_trees=5).fit(x, y)
    return json.loads(model.to_json()), x


def coarse(n_bins):
    return [0] + [1] * (n_bins - 1)


def by_thirds(n_bins):
    return [b % 3 for b in range(n_bins)]


def lower_half(n_bins):
    return [0 if b < n_bins // 2 else 1 for b in range(n_bins)]


# (axes, one cell map per axis from the axis' n_bins, values): the issue's one-feature table, one whose cells are
# numbered out of order, and a pair whose cells cut both features where no split does.
CORRECTIONS = [
    ([0], [coarse], [0.0, 0.01]),
    ([1], [by_thirds], [0.02, -0.01, 0.005]),
    ([0, 1], [lower_half, by_thirds], [0.01, -0.02, 0.03, -0.04, 0.05, -0.06]),
]


@pytest.mark.parametrize("axes,maps,values", CORRECTIONS, ids=["coarse", "thirds", "pair"])
def test_a_correction_with_cells_of_its_own_is_explained(two_feature_document, axes, maps, values):
    doc, x = two_feature_document
    doc = json.loads(json.dumps(doc))
    grids = doc["model"]["grids"]
    bin_to_cell = [cells(grids[a]["n_bins"]) for a, cells in zip(axes, maps)]
    shape = [max(cells) + 1 for cells in bin_to_cell]
    doc["model"]["correction"] = {"tables": [{"axes": axes, "shape": shape, "bin_to_cell": bin_to_cell,
                                              "values": values}]}
    model = kv._Model.from_json(json.dumps(doc))
    raw = model.predict_raw(x)
    uncorrected = kv._Model.from_json(json.dumps({**doc, "model": {**doc["model"], "correction": None}}))
    assert not np.array_equal(raw, uncorrected.predict_raw(x))

    export = json.loads(model.tables(x))
    np.testing.assert_allclose(reconstruct(export, x), raw, rtol=0, atol=tolerance(model))
    bank = model.explain(x)
    assert bank.f0 == export["f0"]
    # The document is what was stored: explaining reads the model, never changes it.
    assert json.loads(model.to_json()) == doc


@pytest.fixture(scope="module")
def triple_document():
    """Three features of 129 merged cells, past the 2,000,000 cells of one table, without a correction."""
    doc = json.loads(three_way_correction_document(129))
    doc["model"]["correction"] = None
    return json.dumps(doc)


@pytest.mark.parametrize("cells", [2, 125])
@pytest.mark.parametrize("overflow", [None, "factored", "error"])
def test_a_correction_over_a_triple_too_large_for_a_table_is_refused_with_the_budget(triple_document, cells,
                                                                                      overflow):
    # The correction's own cells are fewer than the merged cells, and its borders are the trees' borders.
    doc = json.loads(triple_document)
    cell_map = [min(b, cells - 1) for b in range(129)]
    doc["model"]["correction"] = {"tables": [{"axes": [0, 1, 2], "shape": [cells] * 3, "bin_to_cell": [cell_map] * 3,
                                              "values": [0.001 * (i % 7) for i in range(cells**3)]}]}
    model = kv._Model.from_json(json.dumps(doc))
    x = np.random.default_rng(1).uniform(-1, 128, (200, 3)).astype(np.float32)
    assert np.isfinite(model.predict_raw(x)).all()
    over = "table budget exceeded: table FeatureSet([0, 1, 2]) would materialize 2146689 cells (budget 2000000)"
    kwargs = {} if overflow is None else {"overflow": overflow}
    for method in (model.tables, model.explain):
        with pytest.raises(kv.KelvarionError, match=re.escape(over)) as info:
            method(x, **kwargs)
        assert not isinstance(info.value, kv.InternalError)
