"""Exactness checks of the explanation at any unit of the target and past the exhaustive walk: correct banks are
handed out, and their exports rebuild the raw scores within the tolerance the checks allow."""

import json
import re

import numpy as np
import pytest

import kelvarion._kelvarion as kv
from test_tables import reconstruct


def tolerance(model):
    """trees x 4 x 2^-23 x max(1, the largest term of a raw score): a bound on the f32 sums of predict_raw."""
    doc = json.loads(model.to_json())["model"]
    terms = [abs(doc["f0"])]
    for alpha, tree in doc["trees"]:
        reach = 2 ** min(len(tree["splits"]), 3)
        terms += [abs(alpha * leaf) for leaf in tree["leaves"][:reach]]
    return max(len(doc["trees"]), 1) * 4 * 2.0**-23 * max(1.0, max(terms))


def amounts(scale, outlier=None):
    """2,000 rows of three normal features; a gamma amount doubled where x0 > 0, times `scale`."""
    rng = np.random.default_rng(0)
    x = rng.standard_normal((2000, 3)).astype(np.float32)
    y = rng.gamma(2.0, 1.0, 2000) * (1 + (x[:, 0] > 0)) * scale
    if outlier is not None:
        y[17] = outlier
    return x, y.astype(np.float32)


@pytest.mark.parametrize("n_trees", [2, 50])
@pytest.mark.parametrize("scale, outlier", [(1e3, None), (1e5, None), (3e5, None), (1e6, None), (1e8, None),
                                            (1e9, None), (1e12, None), (1.0, 3e8)])
def test_squared_error_amounts_explain_in_their_own_units(scale, outlier, n_trees):
    x, y = amounts(scale, outlier)
    model = kv._Booster(n_trees=n_trees).fit(x, y)
    bank = model.explain(x)
    export = json.loads(model.tables(x))
    assert bank.f0 == export["f0"]
    raw = model.predict_raw(x).astype(np.float64)
    # The raw scores reach the target's unit, so the tolerance is scaled (and never below the unscaled one).
    tol = tolerance(model)
    assert tol >= max(n_trees, 1) * 4 * 2.0**-23
    np.testing.assert_allclose(reconstruct(export, x), raw, rtol=0, atol=tol)


def tail_interaction():
    """Targets within +-600: small main effects, +5 beyond the 99.5 % quantile of x0 or x1 and +300 where both
    are, with eight rows put there. The pair's variance sits in cells of small reference weight."""
    rng = np.random.default_rng(4)
    x = rng.standard_normal((3000, 5))
    y = 0.1 * rng.standard_normal(3000) + 0.2 * x[:, 2] + 0.2 * x[:, 3] + 0.2 * x[:, 4]
    q0, q1 = np.quantile(x[:, 0], 0.995), np.quantile(x[:, 1], 0.995)
    x[:8, 0] = q0 + 0.1 + rng.random(8)
    x[:8, 1] = q1 + 0.1 + rng.random(8)
    a0, a1 = x[:, 0] > q0, x[:, 1] > q1
    y = y + 5 * (a0 | a1) + 300 * (a0 & a1)
    return x.astype(np.float32), y.astype(np.float32)


def joint_cells(model):
    """Merged cells of every feature multiplied: the borders some split uses, plus two each."""
    doc = json.loads(model.to_json())["model"]
    used = [set() for _ in doc["grids"]]
    for _, tree in doc["trees"]:
        for split in tree["splits"]:
            used[split["axis"]].add(split["bin_le"])
    return int(np.prod([len(u) + 2 for u in used]))


@pytest.fixture(scope="module")
def tail_model():
    x, y = tail_interaction()
    return kv._Booster(n_trees=60, learning_rate=0.5, seed=6).fit(x, y), x


def test_variance_in_cells_of_small_weight_is_checked_exactly(tail_model):
    model, x = tail_model
    # Past the exhaustive walk, where a sampled estimate of the variance refused some of these measures.
    assert joint_cells(model) > 2**20
    for laplace in [1.0, 100.0, 300.0, 500.0, 1000.0, 1e6]:
        export = json.loads(model.tables(x, laplace=laplace))
        np.testing.assert_allclose(reconstruct(export, x), model.predict_raw(x), rtol=0, atol=tolerance(model))


@pytest.mark.parametrize("learning_rate", [1e4, 1e6])
def test_multiclass_logits_far_from_one_explain(learning_rate):
    # Three classes split by x0 alone: a large step size drives the logits to 1e7 and beyond.
    rng = np.random.default_rng(0)
    x = rng.standard_normal((2000, 3)).astype(np.float32)
    y = np.where(x[:, 0] > 0.5, 2, np.where(x[:, 0] < -0.5, 0, 1)).astype(np.float32)
    labels = ["low", "mid", "high"]
    model = kv._Booster(n_trees=50, learning_rate=learning_rate).fit_multiclass(x, y, 3, labels)
    raw = model.predict_raw(x).astype(np.float64)
    assert np.abs(raw).max() > 1e6
    by_label = json.loads(model.tables(x))
    for k, label in enumerate(labels):
        # Each class's logits are a sum of its own trees: the bound of the class's checks, scaled by its terms.
        terms = np.abs(raw[:, k]).max()
        np.testing.assert_allclose(reconstruct(by_label[label], x), raw[:, k], rtol=0,
                                   atol=50 * 4 * 2.0**-23 * max(1.0, terms))


def three_way_correction_document(cells):
    """A stored model over three features of `cells` - 2 borders each: one tree over all three per border, so
    that every merged cell is kept, and a correction table over the three features, `cells` cubed values."""
    x = np.random.default_rng(0).standard_normal((50, 3)).astype(np.float32)
    doc = json.loads(kv._Booster(n_trees=1).fit(x, x[:, 0].copy()).to_json())
    n_borders = cells - 2
    model = doc["model"]
    model["grids"] = [{"borders": [float(b) for b in range(n_borders)], "n_bins": cells, "missing_bin": 0}
                      for _ in range(3)]
    model["trees"] = [[0.5, {"splits": [{"axis": a, "bin_le": b, "missing_left": a == 1} for a in (2, 0, 1)],
                             "leaves": [0.125 * ((b + k) % 5) - 0.25 for k in range(8)], "depth": 3}]
                      for b in range(1, n_borders + 1)]
    values = np.zeros(cells**3)
    values[::7] = 0.001
    model["correction"] = {"tables": [{"axes": [0, 1, 2], "shape": [cells] * 3,
                                       "bin_to_cell": [list(range(cells))] * 3, "values": values.tolist()}]}
    return json.dumps(doc)


def test_three_way_correction_over_a_triple_too_large_for_a_table_is_refused_with_the_budget():
    # 126 merged cells a feature is the smallest cube past the 2,000,000 cells of one table: the default
    # policy would factor the trees' triple, but a correction's cells are no sum of boxes.
    text = three_way_correction_document(126)
    model = kv._Model.from_json(text)
    x = np.random.default_rng(1).uniform(-1, 125, (200, 3)).astype(np.float32)
    assert np.isfinite(model.predict_raw(x)).all()
    over = "table budget exceeded: table FeatureSet([0, 1, 2]) would materialize 2000376 cells (budget 2000000)"
    for overflow in [None, "factored", "error"]:
        kwargs = {} if overflow is None else {"overflow": overflow}
        with pytest.raises(kv.KelvarionError, match=re.escape(over)):
            model.tables(x, **kwargs)
        with pytest.raises(kv.KelvarionError, match=re.escape(over)):
            model.explain(x, **kwargs)
    # One cell a feature fewer, the table fits and the correction is explained with the trees.
    small = kv._Model.from_json(three_way_correction_document(125))
    export = json.loads(small.tables(x))
    np.testing.assert_allclose(reconstruct(export, x), small.predict_raw(x), rtol=0, atol=tolerance(small))


@pytest.mark.parametrize("f0, scale", [(1e6, 1e-2), (1e9, 1e3)])
def test_models_far_from_zero_explain_with_the_strict_tolerance(f0, scale):
    # y = f0 + scale x (x0 + [x1 > 0] x2): an intercept that dwarfs the trees, which the checks still see.
    rng = np.random.default_rng(5)
    x = rng.standard_normal((3000, 3)).astype(np.float32)
    y = (f0 + scale * (x[:, 0] + (x[:, 1] > 0) * x[:, 2])).astype(np.float32)
    model = kv._Booster(n_trees=50).fit(x, y)
    export = json.loads(model.tables(x))
    raw = model.predict_raw(x).astype(np.float64)
    # predict_raw returns f32 scores: the scaled bound of the tests above holds their rounding.
    np.testing.assert_allclose(reconstruct(export, x), raw, rtol=0, atol=tolerance(model))


def random_model(seed):
    """A small fit of a random objective, target scale, step size, interaction order and laplace."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((600, int(rng.integers(2, 6)))).astype(np.float32)
    signal = x[:, 0] + (x[:, 1] > 0) * x[:, -1] + 0.5 * x[:, 0] * x[:, 1]
    objective = ["squared_error", "poisson", "gamma", "logistic"][seed % 4]
    scale = 10.0 ** rng.uniform(-6, 12)
    if objective == "squared_error":
        y = (signal + 0.3 * rng.standard_normal(600) + rng.choice([0.0, 1e3, 1e6])) * scale
    elif objective == "poisson":
        y = rng.poisson(np.exp(np.clip(0.5 * signal, -5, 5))) * scale
    elif objective == "gamma":
        y = rng.gamma(2.0, np.exp(np.clip(0.5 * signal, -5, 5))) * scale
    else:
        y = (signal + rng.standard_normal(600) > 0).astype(np.float64)
    booster = kv._Booster(objective=objective, n_trees=int(rng.integers(1, 120)),
                          learning_rate=float(10 ** rng.uniform(-2, 0)), max_interaction_order=int(rng.integers(1, 4)))
    return booster.fit(x, y.astype(np.float32)), x, float(10 ** rng.uniform(-30, 30))


@pytest.mark.parametrize("seed", range(16))
def test_random_models_of_every_scale_are_explained(seed):
    model, x, laplace = random_model(seed)
    export = json.loads(model.tables(x, laplace=laplace))
    raw = model.predict_raw(x).astype(np.float64)
    np.testing.assert_allclose(reconstruct(export, x), raw, rtol=0, atol=tolerance(model))
