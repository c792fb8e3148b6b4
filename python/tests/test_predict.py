"""Prediction methods: serving rows, the link, output arrays and the refusal of a categorical model served
without its labels."""

import threading

import numpy as np
import pytest

import kelvarion._kelvarion as kv
from conftest import make_claims, make_regression

OUT_NOT_WRITABLE = "out must be a writable contiguous float32 array"
OUT_NOT_CONTIGUOUS = "out must be a contiguous writable float32 array"


@pytest.fixture(scope="module")
def fitted():
    x, y = make_regression(n=800)
    return kv._Booster(n_trees=30).fit(x, y), x


@pytest.fixture(scope="module")
def poisson_model():
    x, y, e, cat = make_claims(n=3000)
    return kv._Booster(objective="poisson", n_trees=40).fit(x, y, exposure=e, cat_x=cat), x, cat


@pytest.fixture(scope="module")
def logistic_model():
    x, y = make_regression(n=1500, seed=4)
    labels = (y > 0).astype(np.float32)
    return kv._Booster(objective="binary_logloss", n_trees=30).fit(x, labels), x


def test_identity_link_predict_equals_raw(fitted):
    model, x = fitted
    np.testing.assert_array_equal(model.predict(x), model.predict_raw(x))


def test_log_link_predict_is_exp_of_raw(poisson_model):
    model, x, cat = poisson_model
    raw = model.predict_raw(x, cat_x=cat)
    pred = model.predict(x, cat_x=cat)
    assert raw.dtype == np.float32 and pred.dtype == np.float32
    np.testing.assert_allclose(pred, np.exp(np.clip(raw, -30, 30)), rtol=1e-6)


def test_log_link_clamps_the_raw_score_at_30():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(50, 2)).astype(np.float32)
    y = np.full(50, 1e15, dtype=np.float32)  # the intercept alone is ln(1e15) > 30
    model = kv._Booster(objective="poisson", n_trees=2).fit(x, y)
    raw = model.predict_raw(x)
    assert (raw > 30).all()
    np.testing.assert_array_equal(model.predict(x), np.full(50, np.exp(np.float32(30.0)), dtype=np.float32))


def test_predict_proba(logistic_model):
    model, x = logistic_model
    proba = model.predict_proba(x)
    assert proba.shape == (x.shape[0], 2) and proba.dtype == np.float32
    p = model.predict(x)
    np.testing.assert_array_equal(proba[:, 1], p)
    np.testing.assert_array_equal(proba[:, 0], np.float32(1.0) - p)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, atol=1e-6)
    empty = model.predict_proba(np.zeros((0, 3), dtype=np.float32))
    assert empty.shape == (0, 2) and empty.dtype == np.float32
    with pytest.raises(TypeError, match="unexpected keyword argument 'out'"):
        model.predict_proba(x, out=np.zeros(len(x), dtype=np.float32))


def test_predict_proba_refused_for_other_links(fitted, poisson_model):
    for model in (fitted[0], poisson_model[0]):
        # The link is checked before the layout of x.
        for x in (np.zeros((4, 3), dtype=np.float32), np.asfortranarray(np.zeros((4, 3), dtype=np.float32))):
            with pytest.raises(TypeError) as info:
                model.predict_proba(x)
            assert str(info.value) == "predict_proba is only available for logit-link models"
        with pytest.raises(TypeError, match="'x'"):
            model.predict_proba(np.zeros((4, 3)))


@pytest.mark.parametrize("method", ["predict", "predict_raw"])
def test_out_array(fitted, method):
    model, x = fitted
    expected = getattr(model, method)(x)
    out = np.full(len(x), -7.0, dtype=np.float32)
    got = getattr(model, method)(x, out=out)
    assert got is out
    np.testing.assert_array_equal(out, expected)
    # None is the same as leaving it out.
    fresh = getattr(model, method)(x, out=None)
    assert fresh is not out
    np.testing.assert_array_equal(fresh, expected)


@pytest.mark.parametrize("method", ["predict", "predict_raw"])
def test_out_array_refusals(fitted, method):
    model, x = fitted
    n = len(x)
    readonly = np.zeros(n, dtype=np.float32)
    readonly.flags.writeable = False
    strided = np.zeros(2 * n, dtype=np.float32)[::2]
    short = np.full(n - 1, 3.0, dtype=np.float32)
    cases = [
        (readonly, TypeError, OUT_NOT_WRITABLE),
        (strided, TypeError, OUT_NOT_CONTIGUOUS),
        (short, kv.KelvarionError, f"shape mismatch: out len {n - 1} != prediction len {n}"),
    ]
    for out, exc, message in cases:
        before = out.copy()
        with pytest.raises(exc) as info:
            getattr(model, method)(x, out=out)
        assert type(info.value) is exc
        assert str(info.value) == message
        np.testing.assert_array_equal(out, before)  # nothing written on failure
    for wrong in (np.zeros(n, dtype=np.float64), np.zeros((n, 1), dtype=np.float32), [0.0] * n):
        with pytest.raises(TypeError, match="'out'"):
            getattr(model, method)(x, out=wrong)


def test_zero_rows(fitted):
    model, _ = fitted
    empty_x = np.zeros((0, 3), dtype=np.float32)
    pred = model.predict(empty_x)
    assert pred.shape == (0,) and pred.dtype == np.float32
    out = np.zeros(0, dtype=np.float32)
    assert model.predict_raw(empty_x, out=out) is out
    # A zero-size out passes whatever its layout.
    assert model.predict(empty_x, out=np.zeros(4, dtype=np.float32)[::2][:0]).shape == (0,)


@pytest.mark.parametrize("n_cols", [0, 2, 4])
def test_column_count_must_match(fitted, n_cols):
    model, _ = fitted
    with pytest.raises(kv.KelvarionError) as info:
        model.predict(np.zeros((5, n_cols), dtype=np.float32))
    assert str(info.value) == f"shape mismatch: x has {n_cols} columns, model has 3 features"


# Column counts an empty x may declare at no cost: every serving call refuses one the model does not have before
# any work for each column (2**40 empty columns would ask for terabytes, or for hours).
WIDE = [1 << 26, 1 << 40]


@pytest.fixture(scope="module")
def wide_models():
    x, y = make_regression(n=600)
    labels = [["a", "b", "c"][i % 3] for i in range(600)]
    classes = (np.arange(600) % 3).astype(np.float32)
    return {
        "numeric": kv._Booster(n_trees=3).fit(x, y),
        "logit": kv._Booster(objective="logistic", n_trees=3).fit(x, (y > 0).astype(np.float32)),
        "mixed": kv._Booster(n_trees=3).fit(np.ascontiguousarray(x[:, :2]), y, cat_x=[labels]),
        "multiclass": kv._Booster(n_trees=3).fit_multiclass(x, classes, 3, ["a", "b", "c"]),
    }


SERVING = {
    "predict": lambda m, x, **kw: m.predict(x, **kw),
    "predict_raw": lambda m, x, **kw: m.predict_raw(x, **kw),
    "predict out": lambda m, x, **kw: m.predict(x, out=np.zeros(0, np.float32), **kw),
    "explain": lambda m, x, **kw: m.explain(x, **kw),
    "tables": lambda m, x, **kw: m.tables(x, **kw),
}
MULTICLASS_SERVING = {
    "predict_raw": lambda m, x, **kw: m.predict_raw(x, **kw),
    "predict_proba": lambda m, x, **kw: m.predict_proba(x, **kw),
    "tables": lambda m, x, **kw: m.tables(x, **kw),
}


@pytest.mark.parametrize("width", WIDE)
def test_empty_x_of_a_column_count_the_model_does_not_have(wide_models, width):
    x = np.zeros((0, width), np.float32)
    calls = [(name, "numeric", call) for name, call in SERVING.items()]
    calls += [("predict_proba", "logit", lambda m, x, **kw: m.predict_proba(x, **kw))]
    calls += [(name, "multiclass", call) for name, call in MULTICLASS_SERVING.items()]
    for name, kind, call in calls:
        with pytest.raises(kv.KelvarionError) as info:
            call(wide_models[kind], x)
        assert str(info.value) == f"shape mismatch: x has {width} columns, model has 3 features", name
        # With cat_x, columns are matched by feature id: those the model does not read are passed over, up to
        # the feature ids' limit.
        if width > 1 << 32:
            with pytest.raises(kv.KelvarionError) as info:
                call(wide_models[kind], x, cat_x=[])
            assert str(info.value) == "invalid input: more than u32::MAX features is out of scope for v1", name
        elif name.startswith("predict"):
            assert call(wide_models[kind], x, cat_x=[]).shape[0] == 0, name
    for name, call in SERVING.items():
        # Its categorical column's id follows x's columns; without cat_x the categorical refusal comes first.
        with pytest.raises(kv.KelvarionError, match="^invalid input: cat_x is required: "):
            call(wide_models["mixed"], x)
        if width < 1 << 32:
            with pytest.raises(kv.KelvarionError) as info:
                call(wide_models["mixed"], x, cat_x=[[]])
            assert str(info.value) == "shape mismatch: missing categorical raw/id column FeatureId(2)/TsEncodingId(0)"


def test_wide_x_with_labels_reads_the_model_columns(wide_models):
    # With cat_x, a numeric model reads its own columns of a wider x by feature id, as it reads x itself.
    model = wide_models["numeric"]
    x, _ = make_regression(n=50, seed=9)
    wide = np.ascontiguousarray(np.hstack([x, np.full((50, 5), np.nan, np.float32)]))
    np.testing.assert_array_equal(model.predict(wide, cat_x=[]), model.predict(x))
    np.testing.assert_array_equal(wide_models["multiclass"].predict_proba(wide, cat_x=[]),
                                  wide_models["multiclass"].predict_proba(x))


def test_x_layout_on_predict(fitted):
    model, x = fitted
    with pytest.raises(TypeError) as info:
        model.predict(np.asfortranarray(x))
    assert str(info.value) == "x must be a C-contiguous numpy.ndarray with dtype float32"
    np.testing.assert_array_equal(model.predict(np.asfortranarray(x).copy(order="C")), model.predict(x))


def test_missing_and_infinite_values(fitted):
    model, x = fitted
    rows = np.repeat(x[:1], 5, axis=0)
    rows[1, 0] = np.inf
    rows[2, 0] = 1e30
    rows[3, 0] = -np.inf
    rows[4, 0] = -1e30
    pred = model.predict(rows)
    assert pred[1] == pred[2]  # +inf codes to the top bin, like any value above every border
    assert pred[3] == pred[4]  # -inf codes to the first bin
    nan_row = x[:1].copy()
    nan_row[0, 0] = np.nan
    assert np.isfinite(model.predict(nan_row)).all()


def test_categorical_model_refuses_rows_without_labels(poisson_model):
    model, x, cat = poisson_model
    # Three numeric columns would match the model's three axes by count, coding the categorical axis
    # from a numeric column: refused, naming the column.
    x3 = np.column_stack([x, np.zeros(len(x), dtype=np.float32)]).astype(np.float32)
    for rows in (x3, x):
        for method in ("predict", "predict_raw"):
            with pytest.raises(kv.KelvarionError) as info:
                getattr(model, method)(rows)
            assert str(info.value) == (
                'invalid input: cat_x is required: the model has categorical features "f2" (raw 2); '
                "pass their labels in cat_x, after the numeric columns of x")


def test_refusal_names_every_categorical_column():
    x, y, e, cat = make_claims(n=800)
    cat2 = cat + [["u" if i % 3 else "v" for i in range(len(y))]]
    model = kv._Booster(objective="poisson", n_trees=5).fit(
        x, y, exposure=e, cat_x=cat2, feature_names=["age", "power", "area", 'say "hi"'])
    with pytest.raises(kv.KelvarionError) as info:
        model.predict(x)
    assert str(info.value) == (
        'invalid input: cat_x is required: the model has categorical features "area" (raw 2), '
        '"say \\"hi\\"" (raw 3); pass their labels in cat_x, after the numeric columns of x')


def test_categorical_serving(poisson_model):
    model, x, cat = poisson_model
    pred = model.predict(x[:6], cat_x=[cat[0][:6]])
    np.testing.assert_array_equal(pred, model.predict(x, cat_x=cat)[:6])
    # An unseen label takes the encoder's prior: a finite prediction, the same for every unseen label.
    unseen = model.predict(x[:3], cat_x=[["Z", "never seen", ""]])
    assert np.isfinite(unseen).all()
    same_row = np.repeat(x[:1], 2, axis=0)
    a, b = model.predict(same_row, cat_x=[["Z", "Y"]])
    assert a == b
    # Labels whose column is too short are refused by the serving binning.
    with pytest.raises(kv.KelvarionError, match="^shape mismatch: "):
        model.predict(x[:6], cat_x=[cat[0][:5]])
    with pytest.raises(TypeError, match="'cat_x'"):
        model.predict(x[:6], cat_x=cat[0][:6])


def test_numeric_model_ignores_label_columns(fitted):
    model, x = fitted
    np.testing.assert_array_equal(model.predict(x, cat_x=[["a"] * len(x)]), model.predict(x))


def test_concurrent_predictions(poisson_model):
    model, x, cat = poisson_model
    expected = model.predict(x, cat_x=cat)
    results = [None] * 6

    def work(i):
        results[i] = model.predict(x, cat_x=cat)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        np.testing.assert_array_equal(r, expected)
