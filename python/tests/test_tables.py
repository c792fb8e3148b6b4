"""Explanation and rating tables: explain and tables of _Model, tables of _MultiClassModel, and _TableBank."""

import inspect
import json
import math
import time

import numpy as np
import pytest

import kelvarion._kelvarion as kv
from conftest import SANITIZED, LyingLength, make_claims

MC_LABELS = ["low", "mid", "high"]


def make_interacting(n=800, seed=0):
    """Three features with a main effect each and a product of two, so trees mix features."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3)).astype(np.float32)
    y = (2.0 * x[:, 0] - x[:, 1] + x[:, 0] * x[:, 2] + 0.1 * rng.normal(size=n)).astype(np.float32)
    return x, y


@pytest.fixture(scope="module")
def fitted():
    x, y = make_interacting()
    return kv._Booster(n_trees=25, learning_rate=0.2).fit(x, y, feature_names=["age", "power", "density"]), x


@pytest.fixture(scope="module")
def poisson():
    x, y, e, _ = make_claims(n=2000)
    return kv._Booster(objective="poisson", n_trees=20, learning_rate=0.2).fit(x, y, exposure=e), x


@pytest.fixture(scope="module")
def multiclass():
    rng = np.random.default_rng(4)
    x = rng.normal(size=(700, 3)).astype(np.float32)
    y = np.digitize(x[:, 0] + 0.5 * x[:, 1], [-0.5, 0.5]).astype(np.float32)
    return kv._Booster(n_trees=10, learning_rate=0.3).fit_multiclass(x, y, 3, MC_LABELS), x, y


# ---- Helpers built from the export alone -------------------------------------------------------------------


def merged_cells(values, borders):
    """Merged cell of every value: 0 for NaN, else one plus the number of borders strictly below it."""
    b = np.asarray(borders, dtype=np.float32)
    cells = 1 + np.searchsorted(b, values, side="left")
    return np.where(np.isnan(values), 0, cells)


def borders_by_raw(export):
    out = {}
    for t in export["tables"]:
        for axis in t["axes"]:
            out[axis["raw"]] = axis["borders"]
    return out


def cell_matrix(export, x):
    """One merged cell per raw feature for every row (0 for a feature no table uses)."""
    cells = np.zeros(x.shape, dtype=np.int64)
    for raw, borders in borders_by_raw(export).items():
        cells[:, raw] = merged_cells(x[:, raw], borders)
    return cells


def reconstruct(export, x):
    """f0 plus every table's value at each row's cells, read from the export's row-major value lists."""
    assert export["factored"] == []
    cells = cell_matrix(export, x)
    total = np.full(x.shape[0], export["f0"], dtype=np.float64)
    for t in export["tables"]:
        coords = tuple(cells[:, a["raw"]] for a in t["axes"])
        flat = np.ravel_multi_index(coords, t["shape"])
        total += np.asarray(t["values"], dtype=np.float64)[flat]
    return total


def approximate_document(doc_text, reason, occurrence=0):
    """A model document whose `occurrence`-th model is marked approximate with `reason`."""
    exact = '"mode": "Exact"'
    at = -1
    for _ in range(occurrence + 1):
        at = doc_text.index(exact, at + 1)
    approx = '"mode": {"Approximate": {"reason": ' + json.dumps(reason) + "}}"
    return doc_text[:at] + approx + doc_text[at + len(exact):]


# ---- Signatures ------------------------------------------------------------------------------------------


def test_signatures_and_docstrings():
    assert kv._Model.explain.__text_signature__ == (
        "($self, x, ref_measure=None, laplace=1.0, cat_x=None, overflow=None)")
    tables_sig = "($self, x, ref_measure=None, laplace=1.0, basis_json=None, cat_x=None, overflow=None)"
    assert kv._Model.tables.__text_signature__ == tables_sig
    assert kv._MultiClassModel.tables.__text_signature__ == tables_sig
    assert kv._MultiClassModel.tables.__doc__ == (
        "Per-class rating tables as a JSON object keyed by class label (each value the per-class\n"
        "[`Model`]'s rating export). Every per-class logit decomposes exactly (\u00a7 exactness per class).")
    assert [p.name for p in inspect.signature(kv._Model.tables).parameters.values()] == [
        "self", "x", "ref_measure", "laplace", "basis_json", "cat_x", "overflow"]
    assert kv._TableBank.sobol.__text_signature__ == "($self)"
    assert kv._TableBank.score_cells.__text_signature__ == "($self, cells)"
    assert kv._TableBank.__doc__ == "Low-level Python table-bank wrapper."
    with pytest.raises(TypeError):
        kv._TableBank()


# ---- explain and _TableBank -----------------------------------------------------------------------------


def test_bank_reproduces_raw_scores_at_every_row(fitted):
    model, x = fitted
    bank = model.explain(x)
    export = json.loads(model.tables(x))
    assert bank.f0 == export["f0"]
    cells = cell_matrix(export, x)
    scores = np.array([bank.score_cells(list(map(int, row))) for row in cells])
    raw = model.predict_raw(x)
    np.testing.assert_allclose(scores, raw, rtol=1e-5, atol=1e-5)
    # The same rows through the export's own value lists.
    np.testing.assert_allclose(reconstruct(export, x), raw, rtol=1e-5, atol=1e-5)
    # cells may be any sequence of ints, by keyword too.
    assert bank.score_cells(cells=np.asarray(cells[0], dtype=np.uint32)) == scores[0]
    assert bank.score_cells(tuple(map(int, cells[1]))) == scores[1]
    # bytes and bytearray are sequences of small ints, read as cells like any other.
    assert max(cells[2]) < 256
    assert bank.score_cells(bytes(cells[2].tolist())) == bank.score_cells(bytearray(cells[2].tolist())) == scores[2]


def test_sobol_shares_sum_to_one_largest_first(fitted):
    model, x = fitted
    bank = model.explain(x)
    sobol = bank.sobol()
    assert len(sobol) == bank.n_tables > 1
    shares = [s for _, s in sobol]
    assert shares == sorted(shares, reverse=True)
    assert math.fsum(shares) == pytest.approx(1.0, abs=1e-12)
    for ids, share in sobol:
        assert isinstance(ids, list) and ids == sorted(set(ids)) and 1 <= len(ids) <= 3
        assert isinstance(share, float) and share >= 0.0
    # Feature 0 drives the target, so its main effect carries the largest share.
    assert sobol[0][0] == [0]
    # The export sorts its tables by the same shares.
    export = json.loads(model.tables(x))
    assert [(t["feature_set"], t["sobol"]) for t in export["tables"]] == [tuple(e) for e in sobol]


def test_sobol_of_a_bank_without_variance_is_zero_in_feature_set_order(fitted):
    # Every leaf of every tree equal: each tree is constant, so every purified table is zero, the total
    # variance is 0, and no share can be ranked.
    model, x = fitted
    doc = json.loads(model.to_json())
    for _, tree in doc["model"]["trees"]:
        tree["leaves"] = [0.25] * 8
    flat = kv._Model.from_json(json.dumps(doc))
    bank = flat.explain(x)
    sobol = bank.sobol()
    assert len(sobol) == bank.n_tables > 1
    assert [s for _, s in sobol] == [0.0] * len(sobol)
    # Feature sets compare element by element, a prefix first: Python's own list order.
    assert [ids for ids, _ in sobol] == sorted(ids for ids, _ in sobol)
    # The export ranks its tables by the same shares, so equal shares keep the same order there.
    assert [t["feature_set"] for t in json.loads(flat.tables(x))["tables"]] == [ids for ids, _ in sobol]
    assert bank.f0 == pytest.approx(float(flat.predict_raw(x)[0]), rel=1e-6)


def test_bank_without_tables_scores_its_intercept():
    # Constant features leave nothing to split: no tables, and the score of any cell vector is f0.
    x = np.ones((60, 2), dtype=np.float32)
    y = np.random.default_rng(2).normal(size=60).astype(np.float32)
    model = kv._Booster(n_trees=5).fit(x, y)
    bank = model.explain(x)
    assert bank.n_tables == 0 and bank.sobol() == []
    assert bank.score_cells([]) == bank.f0 == pytest.approx(float(model.predict_raw(x)[0]), rel=1e-6)


def test_score_cells_errors():
    # Feature 0 is constant, so the first table of the bank starts at raw feature 1.
    rng = np.random.default_rng(5)
    x = rng.normal(size=(400, 3)).astype(np.float32)
    x[:, 0] = 3.0
    y = (x[:, 1] - x[:, 2]).astype(np.float32)
    bank = kv._Booster(n_trees=10).fit(x, y).explain(x)
    assert min(ids[0] for ids, _ in bank.sobol()) == 1
    cases = [
        ([], kv.KelvarionError, "shape mismatch: x_cells missing raw feature 1 for table eval"),
        ([0], kv.KelvarionError, "shape mismatch: x_cells missing raw feature 1 for table eval"),
        ([0, 10_000, 1], kv.InternalError, "effect-table coordinate out of range"),
    ]
    for cells, cls, text in cases:
        with pytest.raises(cls) as err:
            bank.score_cells(cells)
        assert str(err.value) == text
    for bad, cls in [("012", TypeError), (5, TypeError), ([1, -1, 1], OverflowError), ([1, 2**32, 1], OverflowError),
                     ([1.5, 1, 1], TypeError)]:
        with pytest.raises(cls, match="cells"):
            bank.score_cells(bad)
    with pytest.raises(TypeError):
        bank.score_cells()
    # A length is only a hint: cells whose __len__ claims more than they hold are read as they come.
    for length in (2**40, 2**62):
        with pytest.raises(TypeError, match="^argument 'cells': expected int, got str$"):
            bank.score_cells(LyingLength([0, "1", 1], length))
        with pytest.raises(IndexError):
            bank.score_cells(LyingLength([0, 1, 1], length))


def test_explain_with_categorical_columns_counts_every_row():
    x, y, e, cat = make_claims(n=1500)
    model = kv._Booster(objective="poisson", n_trees=15, learning_rate=0.2).fit(x, y, exposure=e, cat_x=cat)
    bank = model.explain(x, cat_x=cat)
    assert bank.n_tables > 0
    export = json.loads(model.tables(x, cat_x=cat))
    assert export["f0"] == bank.f0
    raws = {raw for t in export["tables"] for raw in t["feature_set"]}
    assert 2 in raws  # the categorical column is feature 2, after the numeric ones
    for t in export["tables"]:
        assert sum(t["support"]) == x.shape[0]
        assert len(t["values"]) == len(t["support"]) == math.prod(t["shape"])


# ---- tables --------------------------------------------------------------------------------------------


def test_tables_text_is_pretty_json_and_repeatable(fitted):
    model, x = fitted
    text = model.tables(x)
    assert text == model.tables(x)
    export = json.loads(text)
    assert list(export) == ["format_version", "schema_version", "mode", "link", "objective", "f0",
                            "reference_measure", "tables", "factored"]
    assert text.startswith('{\n  "format_version": 1,\n  "schema_version": 2,\n  "mode": "Exact",')
    assert not text.endswith("\n")
    assert export["reference_measure"] == {"ProductMarginals": {"laplace": 1.0}}
    assert all(t["relativities"] is None for t in export["tables"])
    names = {0: "age", 1: "power", 2: "density"}
    for t in export["tables"]:
        assert t["feature_names"] == [names[i] for i in t["feature_set"]]
    # Every argument by position.
    assert model.tables(x, None, 1.0, None, None, None) == text


def test_basis_rebases_one_table_into_the_intercept(fitted):
    model, x = fitted
    plain = json.loads(model.tables(x))
    pair = next(t for t in plain["tables"] if len(t["feature_set"]) == 2)
    coord = list(np.unravel_index(int(np.argmax(pair["support"])), pair["shape"]))
    flat = int(np.ravel_multi_index(coord, pair["shape"]))
    v = pair["values"][flat]
    assert v != 0.0
    basis = json.dumps({"reference": [{"feature_set": pair["feature_set"], "coord": [int(c) for c in coord]}]})
    rebased = json.loads(model.tables(x, basis_json=basis))
    assert rebased["f0"] == plain["f0"] + v
    moved = next(t for t in rebased["tables"] if t["feature_set"] == pair["feature_set"])
    assert moved["values"][flat] == 0.0
    assert moved["values"] == [w - v for w in pair["values"]]
    for before, after in zip(plain["tables"], rebased["tables"]):
        if before["feature_set"] != pair["feature_set"]:
            assert after == before
    # Predictions are unchanged by rebasing.
    np.testing.assert_allclose(reconstruct(rebased, x), model.predict_raw(x), rtol=1e-5, atol=1e-5)
    # An empty reference list rebases nothing.
    assert model.tables(x, basis_json='{"reference": []}') == model.tables(x)


def test_log_link_relativities(poisson):
    model, x = poisson
    plain = json.loads(model.tables(x))
    assert plain["link"] == "Log"
    for t in plain["tables"]:
        assert t["relativities"] == pytest.approx([math.exp(v) for v in t["values"]], rel=1e-15)
    main = next(t for t in plain["tables"] if len(t["feature_set"]) == 1)
    base = int(np.argmax(main["support"]))
    basis = json.dumps({"reference": [{"feature_set": main["feature_set"], "coord": [base]}]})
    rebased = json.loads(model.tables(x, basis_json=basis))
    moved = next(t for t in rebased["tables"] if t["feature_set"] == main["feature_set"])
    assert moved["relativities"][base] == 1.0


def test_uniform_measure_and_laplace(fitted):
    model, x = fitted
    uniform = json.loads(model.tables(x, ref_measure="uniform", laplace=0.0))
    assert uniform["reference_measure"] == "Uniform"
    np.testing.assert_allclose(reconstruct(uniform, x), model.predict_raw(x), rtol=1e-5, atol=1e-5)
    smooth = json.loads(model.tables(x, laplace=0.1))
    assert smooth["reference_measure"] == {"ProductMarginals": {"laplace": 0.1}}
    # The measure changes the centring, not the sum.
    assert smooth["f0"] != uniform["f0"]
    np.testing.assert_allclose(reconstruct(smooth, x), model.predict_raw(x), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("method", ["explain", "tables"])
def test_option_spellings(fitted, method):
    model, x = fitted
    call = getattr(model, method)

    def same(a, b):
        if method == "tables":
            return a == b
        return (a.f0, a.sobol()) == (b.f0, b.sobol())

    base = call(x)
    for ref in ["Product-Marginals", "PRODUCT", "product_marginals"]:
        assert same(call(x, ref_measure=ref), base)
    assert same(call(x, ref_measure="UNIFORM"), call(x, ref_measure="uniform"))
    for overflow in ["Sparse_Fallback", "SPARSE", "error", "Hard", "factor", "FACTORED"]:
        assert same(call(x, overflow=overflow), base)

    refused = [
        ({"ref_measure": "product marginals"}, "invalid config: unknown reference measure `product marginals`"),
        ({"ref_measure": "Product-Marginals "}, "invalid config: unknown reference measure `product_marginals `"),
        ({"ref_measure": ""}, "invalid config: unknown reference measure ``"),
        ({"overflow": "Sparse-Fallback"},
         "invalid config: overflow must be 'factored', 'error', or 'sparse', got `sparse-fallback`"),
        ({"overflow": " error"}, "invalid config: overflow must be 'factored', 'error', or 'sparse', got ` error`"),
        ({"overflow": ""}, "invalid config: overflow must be 'factored', 'error', or 'sparse', got ``"),
        ({"laplace": 0.0}, "invalid config: ProductMarginals laplace must be finite and > 0"),
        ({"laplace": float("nan"), "ref_measure": "product"},
         "invalid config: ProductMarginals laplace must be finite and > 0"),
    ]
    for kwargs, text in refused:
        with pytest.raises(kv.KelvarionError) as err:
            call(x, **kwargs)
        assert type(err.value) is kv.KelvarionError
        assert str(err.value) == text
    with pytest.raises(TypeError, match="laplace"):
        call(x, laplace=None)
    with pytest.raises(TypeError, match="ref_measure"):
        call(x, ref_measure=1)


def test_basis_errors(fitted):
    model, x = fitted
    plain = json.loads(model.tables(x))
    pair = next(t for t in plain["tables"] if len(t["feature_set"]) == 2)
    lo, hi = pair["feature_set"]
    for text in ["{}", "", "not json", '{"reference": [{"feature_set": [0], "coord": [-1]}]}']:
        with pytest.raises(kv.SerializationError) as err:
            model.tables(x, basis_json=text)
        assert str(err.value).startswith("could not parse RatingBasis JSON: ")
    with pytest.raises(kv.SerializationError, match="missing field `reference`"):
        model.tables(x, basis_json="{}")
    cases = [
        ([hi, lo], [1, 1], f"invalid config: rating basis references support [{hi}, {lo}] not present in the bank"),
        ([lo, hi], [1], "shape mismatch: rating basis for order-2 table has 1 coordinates"),
    ]
    for ids, coord, text in cases:
        basis = json.dumps({"reference": [{"feature_set": ids, "coord": coord}]})
        with pytest.raises(kv.KelvarionError) as err:
            model.tables(x, basis_json=basis)
        assert str(err.value) == text
    basis = json.dumps({"reference": [{"feature_set": [lo, hi], "coord": [1, 100_000]}]})
    with pytest.raises(kv.InternalError, match="^rating basis coordinate escaped table$"):
        model.tables(x, basis_json=basis)


def test_first_fault_decides_the_message(fitted):
    model, x = fitted
    bad_x = np.asfortranarray(x)
    with pytest.raises(TypeError, match="^x must be a C-contiguous numpy.ndarray with dtype float32$"):
        model.tables(bad_x, ref_measure="nope", basis_json="{}", overflow="nope")
    # Argument conversion comes before the copy of x.
    with pytest.raises(TypeError, match="overflow"):
        model.tables(bad_x, overflow=3)
    with pytest.raises(kv.KelvarionError, match="unknown reference measure `nope`"):
        model.tables(x, ref_measure="nope", basis_json="{}", overflow="nope")
    with pytest.raises(kv.SerializationError):
        model.tables(x, basis_json="{}", overflow="nope")
    # Serving comes before the explanation's own checks.
    with pytest.raises(kv.KelvarionError, match="^shape mismatch: x has 2 columns, model has 3 features$"):
        model.tables(x[:, :2].copy(), laplace=0.0)
    with pytest.raises(kv.KelvarionError, match="^shape mismatch: x has 2 columns, model has 3 features$"):
        model.explain(x[:, :2].copy(), laplace=0.0)


def test_approximate_model_is_refused(fitted):
    model, x = fitted
    approx = kv._Model.from_json(approximate_document(model.to_json(), "averaged over bags"))
    for call in (lambda: approx.explain(x), lambda: approx.tables(x)):
        with pytest.raises(kv.ExactnessError) as err:
            call()
        assert str(err.value) == "averaged over bags"
        assert isinstance(err.value, kv.KelvarionError)


# ---- Multiclass tables -----------------------------------------------------------------------------------


def test_multiclass_tables_keyed_by_label(multiclass):
    model, x, _ = multiclass
    text = model.tables(x)
    assert text == model.tables(x)
    by_label = json.loads(text)
    assert list(by_label) == sorted(MC_LABELS) == ["high", "low", "mid"]
    raw = model.predict_raw(x)
    for label, export in by_label.items():
        assert list(export) == sorted(export)
        assert list(export) == ["f0", "factored", "format_version", "link", "mode", "objective",
                                "reference_measure", "schema_version", "tables"]
        for t in export["tables"]:
            assert list(t) == sorted(t)
            for axis in t["axes"]:
                assert list(axis) == ["borders", "cells", "name", "raw"]
        # Each class's tables reproduce that class's logits.
        k = MC_LABELS.index(label)
        np.testing.assert_allclose(reconstruct(export, x), raw[:, k], rtol=1e-5, atol=1e-5)


def test_multiclass_numbers_are_widened(multiclass):
    model, x, _ = multiclass
    text = model.tables(x, laplace=0.1)
    assert '"laplace": 0.10000000149011612' in text
    export = json.loads(text)["low"]
    # Borders are f32 values written as the text of their f64 widening; read back they are unchanged f32.
    for t in export["tables"]:
        for axis in t["axes"]:
            for b in axis["borders"]:
                assert float(np.float32(b)) == b


def test_stored_multiclass_with_a_repeated_label_loads_but_gives_no_tables(multiclass):
    model, x, _ = multiclass
    # Fits refuse repeated labels, so the stored document is edited: files written before may carry them.
    doc = json.loads(model.to_json())
    doc["model"]["class_labels"] = ["b", "a", "b"]
    from_json = kv._MultiClassModel.from_json(json.dumps(doc))
    from_bytes = kv._MultiClassModel.from_bytes(from_json.to_bytes())
    for stored in (from_json, from_bytes):
        assert stored.class_labels == ["b", "a", "b"]
        np.testing.assert_array_equal(stored.predict_raw(x), model.predict_raw(x))
        np.testing.assert_array_equal(stored.predict_proba(x), model.predict_proba(x))
        with pytest.raises(kv.KelvarionError) as info:
            stored.tables(x)
        assert str(info.value) == ("invalid input: class label `b` appears more than once; the tables are keyed "
                                   "by class label and would lose a class")


@pytest.mark.parametrize("labels, keys", [
    (["b", "a", "c"], ["a", "b", "c"]),
    # Byte order, not signed-char order: the two-byte UTF-8 form of an accented letter sorts after "z".
    (["\u00e9", "z", 'a"b'], ['a"b', "z", "\u00e9"]),
    (["B", "a", "_"], ["B", "_", "a"]),
])
def test_multiclass_labels_in_byte_order(multiclass, labels, keys):
    _, x, y = multiclass
    model = kv._Booster(n_trees=4, learning_rate=0.3).fit_multiclass(x, y, 3, labels)
    text = model.tables(x)
    assert list(json.loads(text)) == keys
    assert text.startswith("{\n  " + json.dumps(keys[0], ensure_ascii=False) + ": {\n")


def test_multiclass_errors(multiclass):
    model, x, _ = multiclass
    approx = kv._MultiClassModel.from_json(approximate_document(model.to_json(), "class mid differs", occurrence=1))
    with pytest.raises(kv.ExactnessError, match="^class mid differs$"):
        approx.tables(x)
    # Two approximate classes: the first in class order is the one reported.
    twice = approximate_document(approximate_document(model.to_json(), "third", occurrence=2), "second",
                                 occurrence=1)
    with pytest.raises(kv.ExactnessError, match="^second$"):
        kv._MultiClassModel.from_json(twice).tables(x)
    with pytest.raises(kv.KelvarionError, match="unknown reference measure `joint`"):
        model.tables(x, ref_measure="joint")
    with pytest.raises(kv.KelvarionError, match="got `x`"):
        model.tables(x, overflow="X")
    with pytest.raises(kv.SerializationError, match="^could not parse RatingBasis JSON: "):
        model.tables(x, basis_json="[]")
    with pytest.raises(TypeError, match="laplace"):
        model.tables(x, laplace=None)


def test_concurrent_calls_on_one_model_agree(fitted, multiclass):
    # The numeric work runs without the interpreter lock on each call's own handle: calls from several
    # threads on one model (and queries on one bank) give exactly the serial results.
    from concurrent.futures import ThreadPoolExecutor

    model, x = fitted
    mc, mx, _ = multiclass
    bank = model.explain(x)
    cells = [1] * x.shape[1]
    want = (model.tables(x), mc.tables(mx), model.explain(x).sobol(), bank.score_cells(cells))
    jobs = [lambda: model.tables(x), lambda: mc.tables(mx), lambda: model.explain(x).sobol(),
            lambda: bank.score_cells(cells)]
    with ThreadPoolExecutor(max_workers=4) as pool:
        futures = [pool.submit(jobs[i % 4]) for i in range(16)]
        got = [f.result() for f in futures]
    for i, value in enumerate(got):
        assert value == want[i % 4]


def merged_borders(model):
    """The merged grid per raw feature of a numeric-only model, from its document: the borders some split
    uses (a split at bin_le b separates the values at or below border b - 1), ascending."""
    doc = json.loads(model.to_json())["model"]
    used = {}
    for _, tree in doc["trees"]:
        for split in tree["splits"]:
            borders = doc["grids"][split["axis"]]["borders"]
            if 1 <= split["bin_le"] <= len(borders):
                used.setdefault(split["axis"], set()).add(borders[split["bin_le"] - 1])
    return {axis: sorted(b) for axis, b in used.items()}


def merged_cell_counts(model):
    """Cells per raw feature of the merged grid: its borders plus the missing cell and the cell at or below the
    first border."""
    return {axis: len(b) + 2 for axis, b in merged_borders(model).items()}


@pytest.fixture(scope="module")
def oversized():
    """A three-way surface fitted by many trees: the triple's dense table would exceed two million cells."""
    rng = np.random.default_rng(0)
    x = rng.normal(size=(20000, 3)).astype(np.float32)
    y = (np.sin(3 * x[:, 0]) * np.sin(3 * x[:, 1]) * np.sin(3 * x[:, 2])).astype(np.float32)
    return kv._Booster(n_trees=600, learning_rate=0.3).fit(x, y), x


def test_overflow_error_refuses_an_oversized_table(oversized):
    model, x = oversized
    counts = merged_cell_counts(model)
    cells = counts[0] * counts[1] * counts[2]
    assert cells > 2_000_000
    for overflow in ["error", "Hard"]:
        for call in (model.explain, model.tables):
            with pytest.raises(kv.KelvarionError) as err:
                call(x, overflow=overflow)
            assert str(err.value) == (
                f"table budget exceeded: table FeatureSet([0, 1, 2]) would materialize {cells} cells (budget 2000000)")


def test_factored_triple_is_counted_ranked_and_scored(oversized):
    # The default policy keeps the oversized triple as factored boxes instead of a table: it counts as one
    # table, has its Sobol share, and score_cells adds its boxes to the tables, so the served rows' raw scores
    # come back. (One explanation only: a 600-tree triple is slow to check.)
    model, x = oversized
    rows = x[:300]
    bank = model.explain(rows)
    sobol = bank.sobol()
    sets = [ids for ids, _ in sobol]
    assert len(sobol) == bank.n_tables
    assert sorted(sets) == [[0], [0, 1], [0, 1, 2], [0, 2], [1], [1, 2], [2]]
    assert math.fsum(s for _, s in sobol) == pytest.approx(1.0, abs=1e-12)
    cells = np.zeros(rows.shape, dtype=np.int64)
    for raw, borders in merged_borders(model).items():
        cells[:, raw] = merged_cells(rows[:, raw], borders)
    scores = np.array([bank.score_cells(list(map(int, c))) for c in cells])
    np.testing.assert_allclose(scores, model.predict_raw(rows), rtol=1e-5, atol=1e-5)


def wide_document(n_features, n_trees, seed=0):
    """A stored model of many numeric features, each with borders -0.5 and 0.5, and trees of one or two splits
    on features drawn at random: every table holds at most 9 cells, and almost every feature is read."""
    rng = np.random.default_rng(seed)
    trees = []
    for _ in range(n_trees):
        k = int(rng.integers(1, 3))
        splits = [{"axis": int(f), "bin_le": int(rng.integers(1, 3)), "missing_left": bool(rng.integers(0, 2))}
                  for f in rng.choice(n_features, k, replace=False)]
        leaves = [float(np.float32(v)) for v in rng.normal(scale=0.01, size=8)]
        trees.append([0.5, {"splits": splits, "leaves": leaves, "depth": k}])
    kinds = ["Numeric"] * n_features
    doc = {"format_version": 1, "schema_version": 2, "model": {
        "f0": 0.25, "trees": trees, "grids": [{"borders": [-0.5, 0.5], "n_bins": 4, "missing_bin": 0}] * n_features,
        "provenance": [{"raw": i, "kind": "Numeric"} for i in range(n_features)], "link": "Identity", "mode": "Exact",
        "schema": {"feature_names": [f"f{i}" for i in range(n_features)], "feature_kinds": kinds,
                   "cat_encoders": {"encoders": []}, "class_labels": None,
                   "objective": {"link": "Identity", "loss": "SquaredError", "tweedie_rho": None}},
        "schema_version": 2, "correction": None}}
    return kv._Model.from_json(json.dumps(doc))


# The checks visit 2^20 points whatever the width of the model; each costs what the tables and trees read at
# it. A thousand features and two thousand tables of at most 9 cells take about 10 s (37 s with three times
# as many busy threads as cores); a check whose points cost the model's width took 35 to 90 s. The bound only
# shows that the call ends (bench/bench_explain.py measures the speed), and the sanitizers' pass, slower many
# times over, does not run it.
WIDE_LIMIT = 60.0


@pytest.mark.skipif(SANITIZED, reason="a bound on time, not on memory safety")
def test_wide_document_gives_its_tables_within_a_generous_bound():
    model = wide_document(1000, 2000)
    rows = np.random.default_rng(1).normal(size=(500, 1000)).astype(np.float32)
    start = time.perf_counter()
    text = model.tables(rows)
    elapsed = time.perf_counter() - start
    assert elapsed < WIDE_LIMIT
    export = json.loads(text)
    assert len(export["tables"]) > 1000
    # The tables give back the model's raw scores at the rows.
    np.testing.assert_allclose(reconstruct(export, rows), model.predict_raw(rows), rtol=1e-5, atol=1e-5)
