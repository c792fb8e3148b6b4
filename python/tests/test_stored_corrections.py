"""Stored models whose correction tables lay out cells other than the trees' merged cells: they load and
predict, and their tables and explanations price as the model predicts (the borders where the correction's
value changes join the merged grids), whatever cells the document lays the same correction on, or are refused
with the table budget, before any table is made, where the correction asks for more cells than it allows."""

import json
import os
import re
import subprocess
import sys
import time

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


def lay_out(axes, maps, value):
    """A correction table over `axes` whose cells are the per-axis bin -> cell `maps`; `value` gives each cell's
    value from its cells, which may be read by no bin."""
    shape = [max(cells) + 1 for cells in maps]
    values = [value(*cell) for cell in np.ndindex(*shape)]
    return {"axes": axes, "shape": shape, "bin_to_cell": maps, "values": values}


PAIR_VALUES = [0.01, -0.02, 0.0, -0.04, 0.05, -0.06]


def in_thirds(n_bins):
    return [3 * b // n_bins for b in range(n_bins)]


def pair_value(half, third):
    return PAIR_VALUES[3 * half + third]


def pair(n0, n1):
    return lay_out([0, 1], [lower_half(n0), in_thirds(n1)], pair_value)


def pair_cell_split(n0, n1):
    # The upper half's cell split in two at three quarters, both parts of the same values.
    cells = [0 if b < n0 // 2 else 1 if b < 3 * n0 // 4 else 2 for b in range(n0)]
    return lay_out([0, 1], [cells, in_thirds(n1)], lambda c, third: pair_value(min(c, 1), third))


def pair_renumbered(n0, n1):
    # Cells numbered the other way round, with a cell no bin reads between them.
    cells = [2 * (1 - h) for h in lower_half(n0)]
    return lay_out([0, 1], [cells, in_thirds(n1)], lambda c, third: 9.0 if c == 1 else pair_value(1 - c // 2, third))


def pair_bin_by_bin(n0, n1):
    # Every bin a cell of its own, -0.0 where the pair has 0.0 on every other bin.
    half, thirds = lower_half(n0), in_thirds(n1)

    def value(a, b):
        v = pair_value(half[a], thirds[b])
        return -0.0 if v == 0.0 and b % 2 else v

    return lay_out([0, 1], [list(range(n0)), list(range(n1))], value)


def zero_bin_by_bin(n0, n1):
    return lay_out([1], [list(range(n1))], lambda b: 0.0 if b % 3 else -0.0)


def zero_pair(n0, n1):
    return lay_out([0, 1], [by_thirds(n0), coarse(n1)], lambda a, b: 0.0)


# (base, the same correction laid out otherwise): each pair predicts alike bit for bit, so its tables must match.
LAYOUTS = [
    ([pair], [pair_cell_split]),
    ([pair], [pair_renumbered]),
    ([pair], [pair_bin_by_bin]),
    ([pair], [pair, zero_bin_by_bin]),
    ([pair], [zero_pair, pair]),
    ([], [zero_bin_by_bin]),
    ([], [zero_pair, zero_bin_by_bin]),
]


@pytest.mark.parametrize("base,laid", LAYOUTS, ids=["cell split", "renumbered", "bin by bin", "zero table after",
                                                    "zero pair before", "zero alone", "zero tables alone"])
def test_the_tables_do_not_depend_on_how_the_document_lays_out_the_correction(two_feature_document, base, laid):
    doc, x = two_feature_document
    n0, n1 = (g["n_bins"] for g in doc["model"]["grids"])

    def stored(tables):
        model = json.loads(json.dumps(doc))
        model["model"]["correction"] = {"tables": [t(n0, n1) for t in tables]} if tables else None
        return kv._Model.from_json(json.dumps(model))

    expected, model = stored(base), stored(laid)
    np.testing.assert_array_equal(model.predict_raw(x), expected.predict_raw(x))
    text = model.tables(x)
    assert text == expected.tables(x)
    assert model.explain(x).f0 == expected.explain(x).f0
    # The trees cut each feature at a few borders and the pair's values at one or two more: a correction laid
    # bin by bin no longer widens its features' tables to a cell per bin.
    assert max(max(t["shape"]) for t in json.loads(text)["tables"]) < 20


# A document of about 114 KB: three features cut by one-feature trees at every border, and a correction of 27
# values over all three, whose table would hold 255^3 merged cells (five features and three such triples: 190 KB).
# Or one of about 25 KB: no tree, and sixteen corrections over three features of 125 bins.
PAST_THE_BUDGET = """
import json, resource, sys
import numpy as np
import kelvarion._kelvarion as kv

n_features, sets, n_bins = json.loads(sys.argv[1])
x = np.random.default_rng(0).uniform(-1, n_bins, (2000, n_features)).astype(np.float32)
doc = json.loads(kv._Booster(n_trees=1).fit(x, x[:, 0].copy()).to_json())
m = doc["model"]
m["grids"] = [{"borders": [float(b) for b in range(n_bins - 2)], "n_bins": n_bins, "missing_bin": 0}
              for _ in range(n_features)]
if n_bins == 255:
    m["trees"] = [[0.25, {"splits": [{"axis": a, "bin_le": b, "missing_left": False}],
                   "leaves": [0.01 * ((a + b) % 5), -0.01] + [0.0] * 6, "depth": 1}]
                  for a in range(n_features) for b in range(1, n_bins - 1)]
    cells = [0] + [1 + (b > 100) for b in range(1, n_bins)]
else:
    # No tree: the correction's values change between every two neighbouring bins.
    m["trees"] = []
    cells = [0] + [1 + b % 2 for b in range(1, n_bins)]
m["correction"] = {"tables": [{"axes": s, "shape": [3, 3, 3], "bin_to_cell": [cells] * 3,
                               "values": [0.001 * (i % 7 if n_bins == 255 else i) for i in range(27)]} for s in sets]}
text = json.dumps(doc)
model = kv._Model.from_json(text)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
errors = []
for overflow in [None, "factored", "error", "sparse"]:
    kwargs = {} if overflow is None else {"overflow": overflow}
    for method in (model.tables, model.explain):
        try:
            method(x, **kwargs)
            errors.append(None)
        except kv.KelvarionError as e:
            errors.append([type(e).__name__, str(e)])
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print(json.dumps({"bytes": len(text), "errors": errors, "grown_kb": grown}))
"""


@pytest.mark.parametrize("n_features,sets,n_bins,refusal", [
    (3, [[0, 1, 2]], 255, "table FeatureSet([0, 1, 2]) would materialize 16581375 cells (budget 2000000)"),
    (5, [[0, 1, 2], [1, 2, 3], [2, 3, 4]], 255,
     "table FeatureSet([0, 1, 2]) would materialize 16581375 cells (budget 2000000)"),
    # Each table lays 125^3 = 1,953,125 cells, within one table's budget; laid out sixteen times and folded
    # into one new table, past the bank's 32,000,000.
    (3, [[0, 1, 2]] * 16, 125, "bank would materialize 33203125 cells (budget 32000000)"),
], ids=["one triple", "three triples", "a few kilobytes past the bank"])
def test_a_correction_past_the_budget_is_refused_before_its_tables_are_made(n_features, sets, n_bins, refusal):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(kv.__file__)))
    done = subprocess.run([sys.executable, "-c", PAST_THE_BUDGET, json.dumps([n_features, sets, n_bins])], env=env,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    # Under every policy, for tables and explain alike.
    assert out["errors"] == [["KelvarionError", "table budget exceeded: " + refusal]] * 8
    # Refused before the cells are laid out: one table of them alone would take 15 MB or more.
    assert out["grown_kb"] < 8 * 1024
    if n_bins == 125:
        assert out["bytes"] < 32 * 1024


def test_thousands_of_one_cell_corrections_are_explained_as_the_model_predicts_in_seconds():
    # 2,000 tables of one cell each over 8 features of 24 bins (a document of about 300 KB): the checks' points
    # read the tables per feature, not one by one, so the explanation takes well under a second where it took
    # 15 to 25; the bound only catches minutes. With the trees, the tables price as the model predicts.
    rng = np.random.default_rng(0)
    x = rng.standard_normal((2000, 8)).astype(np.float32)
    y = (x[:, 0] + 0.5 * x[:, 1] * x[:, 2] + rng.standard_normal(2000)).astype(np.float32)
    doc = json.loads(kv._Booster(n_trees=50, max_bin=24).fit(x, y).to_json())
    grids = doc["model"]["grids"]
    tables = []
    for i in range(2000):
        n_bins = grids[i % 8]["n_bins"]
        cell = 1 + (i * 7) % (n_bins - 1)
        tables.append({"axes": [i % 8], "shape": [2], "bin_to_cell": [[int(b == cell) for b in range(n_bins)]],
                       "values": [0.0, 0.001 * (i % 13 - 6)]})
    doc["model"]["correction"] = {"tables": tables}
    model = kv._Model.from_json(json.dumps(doc))
    start = time.perf_counter()
    export = json.loads(model.tables(x))
    bank = model.explain(x)
    assert time.perf_counter() - start < 10.0
    assert bank.n_tables == len(export["tables"])
    np.testing.assert_allclose(reconstruct(export, x), model.predict_raw(x), rtol=0, atol=tolerance(model))
