"""Native-softmax multiclass fits: _Booster.fit_multiclass and the _MultiClassModel it returns."""

import inspect
import json

import numpy as np
import pytest

import kelvarion._kelvarion as kv

LABELS = ["low", "mid", "high"]
FIT_MULTICLASS_DOC = (
    "Fit a native-softmax (multinomial) multiclass model. `y` holds integer class labels in\n"
    "`0..n_classes`; `class_labels` are the human-readable labels. Returns a `_MultiClassModel`.\n"
    "`self.objective` is ignored (softmax is implied); exposure is not applicable and is not\n"
    "accepted here."
)


def make_classes(n=900, seed=0, noise=0.25):
    """Three classes driven by the first feature, a share of rows relabelled at random; two noise features."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, 3)).astype(np.float32)
    y = np.digitize(x[:, 0], [-0.5, 0.5]).astype(np.float32)
    flip = rng.uniform(size=n) < noise
    y[flip] = rng.integers(0, 3, size=flip.sum()).astype(np.float32)
    return x, y


@pytest.fixture(scope="module")
def data():
    return make_classes()


@pytest.fixture(scope="module")
def fitted(data):
    x, y = data
    return kv._Booster(n_trees=40, learning_rate=0.2).fit_multiclass(x, y, 3, LABELS)


def softmax(raw):
    z = raw.astype(np.float64)
    z = np.exp(np.clip(z - z.max(axis=1, keepdims=True), -30, 30))
    return z / z.sum(axis=1, keepdims=True)


def test_signatures_and_docstrings():
    fit = kv._Booster.fit_multiclass
    assert fit.__text_signature__ == (
        "($self, x, y, n_classes, class_labels, weight=None, feature_names=None, monotone=None, cat_x=None)"
    )
    assert fit.__doc__ == FIT_MULTICLASS_DOC
    assert [p.name for p in inspect.signature(fit).parameters.values()] == [
        "self", "x", "y", "n_classes", "class_labels", "weight", "feature_names", "monotone", "cat_x"]
    for name in ("predict_raw", "predict_proba"):
        assert getattr(kv._MultiClassModel, name).__text_signature__ == "($self, x, cat_x=None)"
    assert kv._MultiClassModel.__doc__ == (
        "Low-level Python native-softmax multiclass model wrapper (`K` per-class exact logits).")
    with pytest.raises(TypeError):
        kv._MultiClassModel()


def test_probabilities_sum_to_one_and_beat_the_prior(data, fitted):
    x, y = data
    raw = fitted.predict_raw(x)
    proba = fitted.predict_proba(x)
    for out in (raw, proba):
        assert out.dtype == np.float32 and out.shape == (900, 3)
    np.testing.assert_allclose(proba.sum(axis=1), 1.0, atol=1e-6)
    np.testing.assert_allclose(proba, softmax(raw), atol=1e-6)
    labels = y.astype(int)
    fitted_loss = -np.log(proba[np.arange(900), labels]).mean()
    shares = np.bincount(labels, minlength=3) / 900.0
    prior_loss = -np.log(shares[labels]).mean()
    assert fitted_loss < 0.8 * prior_loss
    # The class that the first feature points to is the most probable one for most rows.
    clean = np.digitize(x[:, 0], [-0.5, 0.5])
    assert (proba.argmax(axis=1) == clean).mean() > 0.9


def test_zero_rows_give_empty_arrays_of_k_columns(fitted):
    empty = np.zeros((0, 3), dtype=np.float32)
    for out in (fitted.predict_raw(empty), fitted.predict_proba(empty)):
        assert out.shape == (0, 3) and out.dtype == np.float32


def test_attributes(data, fitted):
    x, y = data
    assert fitted.n_classes == 3
    assert fitted.class_labels == LABELS
    assert fitted.n_features == 3
    assert fitted.feature_names == ["f0", "f1", "f2"]
    # Attributes hand out copies.
    fitted.class_labels.append("x")
    assert fitted.class_labels == LABELS
    named = kv._Booster(n_trees=3).fit_multiclass(x, y, 3, LABELS, feature_names=["age", "power", "area"])
    assert named.feature_names == ["age", "power", "area"]
    # Every class model carries the names and the shared grids, not class 0 alone.
    classes = json.loads(named.to_json())["model"]["classes"]
    assert [c["schema"]["feature_names"] for c in classes] == [["age", "power", "area"]] * 3
    assert [len(c["grids"]) for c in classes] == [named.n_features] * 3
    two = kv._Booster(n_trees=3).fit_multiclass(x, (y > 0).astype(np.float32), 2, ["no", "yes"])
    assert two.n_classes == 2 and two.class_labels == ["no", "yes"]
    assert two.predict_proba(x[:5]).shape == (5, 2)


def with_value(y, row, value):
    y = y.copy()
    y[row] = value
    return y


@pytest.mark.parametrize(
    "change, message",
    [
        (lambda x, y: dict(y=with_value(y, 4, 2.5)),
         "invalid input: multiclass label[4] must be a non-negative integer, got 2.5"),
        (lambda x, y: dict(y=with_value(y, 7, -1.0)),
         "invalid input: multiclass label[7] must be a non-negative integer, got -1"),
        (lambda x, y: dict(y=with_value(y, 0, np.nan)),
         "invalid input: multiclass label[0] must be a non-negative integer, got NaN"),
        (lambda x, y: dict(y=with_value(y, 3, np.inf)),
         "invalid input: multiclass label[3] must be a non-negative integer, got inf"),
        (lambda x, y: dict(y=with_value(y, 9, 3.0)), "invalid input: multiclass label[9] = 3 >= n_classes 3"),
        (lambda x, y: dict(n_classes=1, class_labels=["only"]),
         "invalid input: multiclass requires >= 2 classes, got 1"),
        (lambda x, y: dict(class_labels=["a", "b"]), "shape mismatch: class_labels len 2 != n_classes 3"),
        # A repeated label would make a class vanish from the tables keyed by label; it is named, and refused
        # before any row's class id is read.
        (lambda x, y: dict(class_labels=["a", "b", "a"], y=with_value(y, 4, 2.5)),
         "invalid input: class label `a` appears more than once; each class needs a label of its own"),
        (lambda x, y: dict(n_classes=4, class_labels=["x", "", "y", ""]),
         "invalid input: class label `` appears more than once; each class needs a label of its own"),
        (lambda x, y: dict(y=y[:-1]), "shape mismatch: y len 59 != n_rows 60"),
        (lambda x, y: dict(weight=np.ones(59, dtype=np.float32)), "shape mismatch: weight len 59 != n_rows 60"),
        (lambda x, y: dict(feature_names=["a", "b"]), "shape mismatch: feature_names len 2 != n_features 3"),
        (lambda x, y: dict(monotone=[1, 0]), "shape mismatch: monotone len 2 != n_features 3"),
        (lambda x, y: dict(monotone=[1, 0, 2]), "invalid config: monotone[2] must be -1, 0, or 1, got 2"),
        (lambda x, y: dict(x=np.zeros((60, 0), dtype=np.float32)),
         "invalid input: x must contain at least one feature (numeric or categorical)"),
    ],
)
def test_refusals(change, message):
    x, y = make_classes(n=60, seed=1)
    args = dict(x=x, y=y, n_classes=3, class_labels=LABELS)
    args.update(change(x, y))
    with pytest.raises(kv.KelvarionError) as info:
        kv._Booster(n_trees=3).fit_multiclass(**args)
    assert type(info.value) is kv.KelvarionError
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call",
    [
        lambda b, x, y: b.fit_multiclass(x, y, 3),  # class_labels is required
        lambda b, x, y: b.fit_multiclass(x, y, 3, "low"),  # one str is not a list of labels
        lambda b, x, y: b.fit_multiclass(x, y, 3, LABELS, exposure=np.ones(60, dtype=np.float32)),
        lambda b, x, y: b.fit_multiclass(x, y, "3", LABELS),
        lambda b, x, y: b.fit_multiclass(x, list(y), 3, LABELS),
        lambda b, x, y: b.fit_multiclass(np.asfortranarray(x), y, 3, LABELS),
        lambda b, x, y: b.fit_multiclass(x, np.repeat(y, 2)[::2], 3, LABELS),
    ],
)
def test_argument_type_errors(call):
    x, y = make_classes(n=60, seed=1)
    with pytest.raises(TypeError):
        call(kv._Booster(n_trees=3), x, y)


def test_negative_class_count_overflows():
    x, y = make_classes(n=60, seed=1)
    with pytest.raises(OverflowError):
        kv._Booster(n_trees=3).fit_multiclass(x, y, -1, LABELS)


def test_negative_zero_is_class_zero_and_the_objective_is_ignored(data, fitted):
    x, y = data
    negative_zero = np.where(y == 0, np.float32(-0.0), y).astype(np.float32)
    assert np.signbit(negative_zero[y == 0]).all()
    again = kv._Booster(n_trees=40, learning_rate=0.2).fit_multiclass(x, negative_zero, 3, LABELS)
    np.testing.assert_array_equal(again.predict_raw(x), fitted.predict_raw(x))
    poisson = kv._Booster(n_trees=40, learning_rate=0.2, objective="poisson", tweedie_rho=1.2)
    np.testing.assert_array_equal(poisson.fit_multiclass(x, y, 3, LABELS).predict_raw(x), fitted.predict_raw(x))


def test_weights_reach_the_fit(data):
    x, y = data
    booster = kv._Booster(n_trees=10, learning_rate=0.2)
    plain = booster.fit_multiclass(x, y, 3, LABELS).predict_proba(x)
    ones = booster.fit_multiclass(x, y, 3, LABELS, weight=np.ones(len(y), dtype=np.float32)).predict_proba(x)
    np.testing.assert_array_equal(ones, plain)
    # Class 2 rows weighing ten times as much raise every row's class-2 probability.
    heavy = np.where(y == 2, 10.0, 1.0).astype(np.float32)
    weighted = booster.fit_multiclass(x, y, 3, LABELS, weight=heavy).predict_proba(x)
    assert (weighted[:, 2] > plain[:, 2]).all()


def test_early_stopping_on_a_validation_split(data):
    x, y = data
    # Labels without any relation to the features: the validation deviance soon stops improving.
    rng = np.random.default_rng(3)
    noise = rng.integers(0, 3, size=len(y)).astype(np.float32)
    stopped = kv._Booster(n_trees=300, learning_rate=0.5, validation_fraction=0.3, early_stopping_rounds=3)
    model = stopped.fit_multiclass(x, noise, 3, LABELS)
    proba = model.predict_proba(x)
    # Little better than the class shares: the trees that fit the noise were cut away.
    shares = np.bincount(noise.astype(int), minlength=3) / len(noise)
    assert np.abs(proba - shares).max() < 0.2
    full = kv._Booster(n_trees=300, learning_rate=0.5).fit_multiclass(x, noise, 3, LABELS).predict_proba(x)
    assert np.abs(full - shares).max() > 0.4


def test_categorical_columns():
    rng = np.random.default_rng(5)
    n = 1200
    area = rng.choice(["A", "B", "C"], size=n)
    x = rng.normal(size=(n, 1)).astype(np.float32)
    y = np.array([{"A": 0, "B": 1, "C": 2}[a] for a in area], dtype=np.float32)
    y[rng.uniform(size=n) < 0.2] = 0.0
    cat = [list(area)]
    model = kv._Booster(n_trees=20, learning_rate=0.3).fit_multiclass(x, y, 3, LABELS, cat_x=cat)
    assert model.n_features == 2
    assert model.feature_names == ["f0", "f1"]
    proba = model.predict_proba(x, cat_x=cat)
    assert proba.shape == (n, 3)
    # Areas B and C lean to their own class.
    assert proba[area == "B", 1].mean() > 0.6 and proba[area == "C", 2].mean() > 0.6
    with pytest.raises(kv.KelvarionError, match="^invalid input: cat_x is required"):
        model.predict_raw(x)
    # A validation split with ordered encodings is refused before anything is binned.
    ordered = kv._Booster(n_trees=5, validation_fraction=0.2, cat_leakage="ordered")
    with pytest.raises(kv.KelvarionError) as info:
        ordered.fit_multiclass(x, y, 3, LABELS, cat_x=cat)
    assert str(info.value).startswith(
        "invalid config: validation_fraction with native categoricals is only leakage-free under cat_leakage='kfold'")


def test_thread_count_changes_nothing(data):
    x, y = data
    results = [kv._Booster(n_trees=15, n_jobs=n, validation_fraction=0.2).fit_multiclass(x, y, 3, LABELS)
               for n in (None, 1, 4)]
    raws = [m.predict_raw(x) for m in results]
    for raw in raws[1:]:
        np.testing.assert_array_equal(raw, raws[0])


def test_serving_shape_errors(fitted):
    with pytest.raises(kv.KelvarionError, match=r"^shape mismatch: x has 2 columns, model has 3 features$"):
        fitted.predict_proba(np.zeros((4, 2), dtype=np.float32))
    with pytest.raises(TypeError):
        fitted.predict_raw(np.zeros((4, 3), dtype=np.float64))
    with pytest.raises(TypeError):
        fitted.predict_raw(np.zeros((4, 3), dtype=np.float32), out=None)
