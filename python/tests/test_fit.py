"""Fit execution: weights, exposures, monotone constraints, categorical columns, names and labels, the pool
choice and the release of the interpreter lock."""

import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import kelvarion._kelvarion as kv
from conftest import SANITIZED, make_claims, make_regression


def test_regression_fit_attributes(regression):
    x, y = regression
    model = kv._Booster(n_trees=30).fit(x, y)
    assert isinstance(model, kv._Model)
    assert model.n_features == 3
    assert model.feature_names == ["f0", "f1", "f2"]
    assert model.class_labels is None
    # A fit that learnt something: the residual spread shrinks well below the target's.
    resid = y - model.predict(x)
    assert resid.std() < 0.5 * y.std()


def test_names_and_labels_are_put_on_the_model(regression):
    x, y = regression
    names = ["age", "age", ""]  # taken as given: no check of duplicates or emptiness
    model = kv._Booster(n_trees=5).fit(x, y, feature_names=names, class_labels=["no", "yes"])
    assert model.feature_names == names
    labels = model.class_labels
    assert labels == ["no", "yes"]
    labels.append("maybe")  # each access gives a fresh list
    assert model.class_labels == ["no", "yes"]
    names_copy = model.feature_names
    names_copy[0] = "changed"
    assert model.feature_names == names


@pytest.mark.parametrize("names,n_cat,expected", [(["a", "b"], 0, (2, 3)), (["a", "b", "c"], 1, (3, 4))])
def test_feature_names_of_wrong_length(names, n_cat, expected):
    x, y, e, cat = make_claims(n=400)
    x = np.column_stack([x, x[:, 0]]).astype(np.float32)
    with pytest.raises(kv.KelvarionError) as info:
        kv._Booster(n_trees=3).fit(x, y, feature_names=names, cat_x=cat if n_cat else None)
    assert str(info.value) == "shape mismatch: feature_names len %d != n_features %d" % expected


def test_unit_weights_and_exposures_change_nothing(claims):
    x, y, _, cat = claims
    b = kv._Booster(objective="poisson", n_trees=20)
    ones = np.ones_like(y)
    plain = b.fit(x, y, cat_x=cat).predict(x, cat_x=cat)
    for kwargs in [dict(weight=ones), dict(exposure=ones), dict(weight=ones, exposure=ones)]:
        np.testing.assert_array_equal(b.fit(x, y, cat_x=cat, **kwargs).predict(x, cat_x=cat), plain)


def test_weights_shift_the_fit(regression):
    x, y = regression
    b = kv._Booster(n_trees=20)
    heavy = np.where(x[:, 2] > 0, 50.0, 1.0).astype(np.float32)
    # Target shifted up where the weight is large: the weighted fit follows the heavy rows.
    y2 = np.where(x[:, 2] > 0, y + 1.0, y - 1.0).astype(np.float32)
    flat = b.fit(x[:, :2].copy(), y2)
    weighted = b.fit(x[:, :2].copy(), y2, weight=heavy)
    assert weighted.predict(x[:, :2].copy()).mean() > flat.predict(x[:, :2].copy()).mean() + 0.5


def test_exposure_is_an_offset_not_a_feature(claims):
    x, y, e, cat = claims
    model = kv._Booster(objective="poisson", n_trees=50).fit(x, y, exposure=e, cat_x=cat)
    freq = model.predict(x, cat_x=cat)
    # Poisson with a log link keeps the total: expected claims (frequency x exposure) match observed ones.
    assert abs(float((freq * e).sum()) / float(y.sum()) - 1.0) < 0.02
    # Predictions are per unit of exposure: ignoring the exposure inflates the frequency by about 1/mean(e).
    no_exposure = kv._Booster(objective="poisson", n_trees=50).fit(x, y, cat_x=cat).predict(x, cat_x=cat)
    ratio = float(freq.mean() / no_exposure.mean())
    assert abs(ratio - 1.0 / float(e.mean())) < 0.15 * ratio


EXPOSURE_NEEDS_LOG_LINK = (
    "invalid input: exposure needs a log-link objective (poisson, gamma or tweedie) or logistic, where the "
    "ln(exposure) offset under the logit link is an approximation for rare events; squared_error has the identity "
    "link, where the ln(exposure) offset would shift every prediction: give rows their importance under "
    "squared_error through weight")


@pytest.mark.parametrize("options", [
    dict(),
    dict(objective="squared_error", n_jobs=2),
    dict(n_bags=3),
    dict(n_bags=3, bag_subsample=0.5, cell_refit_base=1.0),
])
@pytest.mark.parametrize("with_cat", [False, True])
def test_exposure_refused_under_squared_error(options, with_cat):
    x, y, e, cat = make_claims(n=300)
    # Unit exposures would change nothing, yet they are refused all the same: the rule is the objective's.
    for exposure in (e, np.ones_like(e)):
        with pytest.raises(kv.KelvarionError) as info:
            kv._Booster(n_trees=3, **options).fit(x, y, exposure=exposure, cat_x=cat if with_cat else None)
        assert str(info.value) == EXPOSURE_NEEDS_LOG_LINK


@pytest.mark.parametrize("objective", ["poisson", "gamma", "tweedie", "logistic"])
@pytest.mark.parametrize("n_bags", [0, 3])
def test_exposure_taken_under_the_other_objectives(objective, n_bags):
    x, y, e, _ = make_claims(n=600)
    # Gamma needs positive targets, logistic 0/1 outcomes.
    target = {"gamma": y + 0.5, "logistic": (y > 0)}.get(objective, y).astype(np.float32)
    b = kv._Booster(objective=objective, n_trees=8, n_bags=n_bags)
    with_exposure = b.fit(x, target, exposure=e).predict_raw(x)
    without = b.fit(x, target).predict_raw(x)
    assert np.isfinite(with_exposure).all()
    assert not np.array_equal(with_exposure, without)


@pytest.mark.parametrize("with_exposure, summed", [(False, "weights"), (True, "weights times exposures")])
def test_level_weights_past_float32_refused_before_fitting(with_exposure, summed):
    x, y, e, cat = make_claims(n=300)
    # Each weight is a float32, but those of level C sum past the float32 range its stored weight would need.
    weight = np.where(np.array(cat[0]) == "C", 1e38, 1.0).astype(np.float32)
    with pytest.raises(kv.KelvarionError) as info:
        kv._Booster(objective="poisson", n_trees=3).fit(x, y, weight=weight, exposure=e if with_exposure else None,
                                                        cat_x=cat)
    assert str(info.value) == (
        f"invalid input: categorical encoder FeatureId(2)/TsEncodingId(0) level `C`: the {summed} of its rows sum "
        "past the float32 range; scale the weights down")


@pytest.mark.parametrize("with_cat", [False, True])
def test_length_errors(with_cat):
    x, y, e, cat = make_claims(n=300)
    kwargs = dict(cat_x=cat) if with_cat else {}
    b = kv._Booster(objective="poisson", n_trees=3)
    cases = [
        (dict(exposure=e[:5]), "shape mismatch: exposure len 5 != n_rows 300"),
        (dict(weight=e[:7]), "shape mismatch: weight len 7 != n_rows 300"),
    ]
    for extra, message in cases:
        with pytest.raises(kv.KelvarionError) as info:
            b.fit(x, y, **kwargs, **extra)
        assert str(info.value) == message
    bad = e.copy()
    bad[4] = 0.0
    # A zero exposure has no logarithm: refused as bad input (the binning or the offset names the entry).
    with pytest.raises(kv.KelvarionError, match="^invalid input: .*exposure.* must be finite and > 0"):
        b.fit(x, y, exposure=bad, **kwargs)


def test_interaction_order_checked_when_the_fit_starts(regression):
    x, y = regression
    for order in (0, 4):
        b = kv._Booster(n_trees=3, max_interaction_order=order)
        with pytest.raises(kv.KelvarionError) as info:
            b.fit(x, y)
        assert str(info.value) == f"invalid config: interaction.max_order must be in 1..=3, got {order}"


def monotone_profile(model, x, axis, cat_x=None):
    """Predictions along a sweep of one feature, the others held at each of a few rows."""
    grid = np.linspace(x[:, axis].min(), x[:, axis].max(), 40, dtype=np.float32)
    profiles = []
    for row in x[:10]:
        sweep = np.repeat(row[None, :], len(grid), axis=0)
        sweep[:, axis] = grid
        cats = None if cat_x is None else [[col[0]] * len(grid) for col in cat_x]
        profiles.append(model.predict(np.ascontiguousarray(sweep), cat_x=cats))
    return np.array(profiles)


@pytest.mark.parametrize("direction", [1, -1])
def test_monotone_constraint(direction):
    rng = np.random.default_rng(3)
    n = 2000
    x = rng.uniform(-2, 2, size=(n, 2)).astype(np.float32)
    # A wiggly, non-monotone signal in feature 0 that an unconstrained fit follows.
    y = (np.sin(3 * x[:, 0]) + 0.5 * x[:, 1] + 0.1 * rng.normal(size=n)).astype(np.float32)
    b = kv._Booster(n_trees=60, learning_rate=0.2)
    free = np.diff(monotone_profile(b.fit(x, y), x, 0), axis=1)
    assert (free * direction < -1e-3).any()
    constrained = b.fit(x, y, monotone=[direction, 0], feature_names=["wiggle", "slope"])
    steps = np.diff(monotone_profile(constrained, x, 0), axis=1) * direction
    assert (steps >= 0).all()


def test_monotone_key_of_a_categorical_feature():
    x, y, e, cat = make_claims(n=1500)
    # Feature 2 is the categorical column; its key is f2 whatever the names say.
    model = kv._Booster(objective="poisson", n_trees=30).fit(
        x, y, exposure=e, cat_x=cat, monotone=[-1, 0, 1], feature_names=["age", "power", "area"])
    steps = np.diff(monotone_profile(model, x, 0, cat_x=cat), axis=1)
    assert (steps <= 0).all()


def test_categorical_fit():
    x, y, e, cat = make_claims(n=4000)
    model = kv._Booster(objective="poisson", n_trees=60).fit(x, y, exposure=e, cat_x=cat)
    assert model.n_features == 3
    assert model.feature_names == ["f0", "f1", "f2"]
    freq = model.predict(x, cat_x=cat)
    area = np.array(cat[0])
    by_area = {a: float(freq[area == a].mean()) for a in "ABCD"}
    # The simulated area effects rise from A to D; the fitted frequencies follow.
    assert by_area["A"] < by_area["B"] < by_area["C"] < by_area["D"]


def test_purely_categorical_fit():
    rng = np.random.default_rng(5)
    n = 1200
    labels = rng.choice(["x", "y", "z"], size=n)
    y = np.where(labels == "z", 3.0, 0.0).astype(np.float32) + rng.normal(size=n).astype(np.float32) * 0.1
    empty = np.zeros((n, 0), dtype=np.float32)
    model = kv._Booster(n_trees=40, learning_rate=0.3).fit(empty, y, cat_x=[list(labels)])
    assert model.n_features == 1
    pred = model.predict(np.zeros((3, 0), dtype=np.float32), cat_x=[["x", "z", "y"]])
    assert pred[1] > pred[0] + 2.0 and pred[1] > pred[2] + 2.0


def test_fit_is_deterministic_and_leaves_the_booster_unchanged(claims):
    x, y, e, cat = claims
    b = kv._Booster(objective="poisson", n_trees=25, subsample=0.7, colsample_bytree=0.8, seed=11)
    first = b.fit(x, y, exposure=e, cat_x=cat).predict(x, cat_x=cat)
    second = b.fit(x, y, exposure=e, cat_x=cat).predict(x, cat_x=cat)
    np.testing.assert_array_equal(first, second)
    other_seed = kv._Booster(objective="poisson", n_trees=25, subsample=0.7, colsample_bytree=0.8, seed=12)
    assert not np.array_equal(other_seed.fit(x, y, exposure=e, cat_x=cat).predict(x, cat_x=cat), first)


def test_inputs_are_copied_before_the_fit(regression):
    x, y = regression
    b = kv._Booster(n_trees=10)
    expected = b.fit(x, y).predict(x)
    xc, yc = x.copy(), y.copy()
    model = b.fit(xc, yc)
    xc[:] = 0.0  # changing the caller's arrays afterwards does not reach the model
    yc[:] = 0.0
    np.testing.assert_array_equal(model.predict(x), expected)


@pytest.mark.parametrize("with_cat", [False, True])
def test_predictions_equal_across_n_jobs(with_cat):
    x, y, e, cat = make_claims(n=20000, seed=4)
    cat_x = cat if with_cat else None
    results = []
    for n_jobs in [None, 1, 2, 3, 8, 16]:
        b = kv._Booster(objective="poisson", n_trees=20, n_jobs=n_jobs, seed=3, subsample=0.8)
        model = b.fit(x, y, exposure=e, cat_x=cat_x)
        results.append(model.predict_raw(x, cat_x=cat_x))
    for r in results[1:]:
        np.testing.assert_array_equal(r, results[0])


def test_concurrent_fits_on_one_booster(claims):
    x, y, e, cat = claims
    b = kv._Booster(objective="poisson", n_trees=20, n_jobs=2)
    expected = b.fit(x, y, exposure=e, cat_x=cat).predict(x, cat_x=cat)
    out = [None] * 4
    errors = []

    def work(i):
        try:
            out[i] = b.fit(x, y, exposure=e, cat_x=cat).predict(x, cat_x=cat)
        except Exception as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    for r in out:
        np.testing.assert_array_equal(r, expected)


@pytest.mark.parametrize("n_jobs", [None, 2])
def test_lock_released_during_fit(n_jobs):
    """Another Python thread runs while a fit is in progress.

    With a switch interval far longer than the fit, the interpreter never takes the lock from a thread that
    holds it; the main thread can only run Python code during the fit if the fit released the lock itself.
    """
    x, y = make_regression(n=60000, n_features=6, seed=9)
    b = kv._Booster(n_trees=40, n_jobs=n_jobs)
    started = threading.Event()
    state = {"done": False}

    def run_fit():
        started.set()
        b.fit(x, y)
        state["done"] = True

    old = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        t = threading.Thread(target=run_fit)
        t.start()
        started.wait()
        # The fit thread kept the lock from started.set() into fit(): getting here means fit() released it.
        seen_running = not state["done"]
        t.join()
    finally:
        sys.setswitchinterval(old)
    assert seen_running
    assert state["done"]


def test_pool_request_beyond_the_thread_limit(regression):
    x, y = regression
    b = kv._Booster(n_trees=3, n_jobs=2**32 + 1)  # accepted as an unsigned machine word
    with pytest.raises(kv.KelvarionError) as info:
        b.fit(x, y)
    # Refused as a pool that cannot be built, never silently narrowed to another thread count.
    assert str(info.value) == (
        "invalid config: could not build rayon pool: 4294967297 threads exceed the limit of 2147483647")


# Under the sanitizers the runtime's own allocations for each new thread (its signal stack) meet the cap first and
# end the process from inside the runtime, before the system can refuse the thread: the release pass tests this.
@pytest.mark.skipif(SANITIZED, reason="the sanitizer runtime aborts where the address-space cap refuses it")
def test_pool_the_system_cannot_start_is_an_error():
    """Threads the system refuses to start are reported as a pool that cannot be built.

    The child process caps its address space a little above what it already uses, so that only a few dozen
    thread stacks fit; a pool of 5000 threads must then fail as an error the caller can catch, not abort the
    process, and the process goes on fitting with a pool it can have.
    """
    script = textwrap.dedent("""
        import resource
        import numpy as np
        import kelvarion._kelvarion as kv

        x = np.arange(200, dtype=np.float32).reshape(100, 2)
        y = x[:, 0].copy()
        with open("/proc/self/status") as f:
            size_kb = next(int(line.split()[1]) for line in f if line.startswith("VmSize:"))
        limit = (size_kb + 512 * 1024) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        try:
            kv._Booster(n_trees=3, n_jobs=5000).fit(x, y)
            print("fitted")
        except kv.KelvarionError as exc:
            print(exc)
        print(kv._Booster(n_trees=3, n_jobs=2).fit(x, y).n_features)
    """)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(kv.__file__)))
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0].startswith("invalid config: could not build rayon pool: ")
    assert len(lines[0]) > len("invalid config: could not build rayon pool: ")
    assert lines[1:] == ["2"]


# Pairs of option sets and whether their fits must agree: options that shape the fit change the model, and
# options the booster drops or ignores in the given company (a value for another leakage scheme, row sampling
# off, no refit, no bags, rho without the Tweedie objective) change nothing.
OPTION_PAIRS = [
    (dict(), dict(cat_k=3), False),
    (dict(cat_leakage="ordered"), dict(cat_leakage="ordered", cat_n_perms=3), False),
    (dict(cat_leakage="ordered"), dict(cat_leakage="ordered", cat_k=3), True),
    (dict(cat_leakage="loo"), dict(cat_leakage="loo", cat_k=3), True),
    (dict(), dict(cat_n_perms=3), True),
    (dict(), dict(cat_smooth=0.0), False),
    (dict(), dict(cat_min_data_per_group=500.0), False),
    (dict(subsample=0.5), dict(subsample=0.5, mvs_min_rows=1900), False),
    (dict(), dict(mvs_min_rows=1900), True),
    (dict(), dict(subsample=1.0, mvs_min_rows=1900), True),
    (dict(), dict(tweedie_rho=1.2), True),
    (dict(objective="tweedie", tweedie_rho=1.2), dict(objective="tweedie", tweedie_rho=1.8), False),
    (dict(), dict(bag_subsample=0.3, cell_refit_base=1.0), True),
    (dict(n_bags=2), dict(n_bags=2, bag_subsample=0.5), False),
    (dict(), dict(ridge_refit_max_iter=1), True),
    (dict(), dict(ridge_refit_l2=1.0), False),
    (dict(ridge_refit_l2=1.0), dict(ridge_refit_l2=1.0, ridge_refit_max_iter=1), False),
    (dict(), dict(dart_drop_rate=0.5), False),
    (dict(), dict(max_interaction_order=1), False),
]


@pytest.fixture(scope="module")
def small_claims():
    return make_claims(n=2000)


@pytest.mark.parametrize("first,second,same", OPTION_PAIRS)
def test_options_reach_the_fit(small_claims, first, second, same):
    x, y, e, cat = small_claims

    def raw(options):
        b = kv._Booster(**{**dict(objective="poisson", n_trees=15, learning_rate=0.1), **options})
        return b.fit(x, y, exposure=e, cat_x=cat).predict_raw(x, cat_x=cat)

    assert np.array_equal(raw(first), raw(second)) == same


def test_leaf_size_floor_reaches_the_fit(small_claims):
    x, y, e, cat = small_claims
    # No split can leave min_data_in_leaf rows on both sides when it equals the row count: the model is its
    # intercept alone.
    pred = kv._Booster(objective="poisson", n_trees=15, min_data_in_leaf=len(y)).fit(
        x, y, exposure=e, cat_x=cat).predict(x, cat_x=cat)
    assert np.ptp(pred) == 0.0


def test_outer_bag_options_reach_the_ensemble(claims):
    x, y, e, cat = claims
    single = kv._Booster(objective="poisson", n_trees=10).fit(x, y, exposure=e, cat_x=cat).predict(x, cat_x=cat)
    bagged = kv._Booster(objective="poisson", n_trees=10, n_bags=3, bag_subsample=0.5)
    model = bagged.fit(x, y, exposure=e, cat_x=cat)
    # Three bags of half the rows, merged: not the single run's model.
    assert not np.array_equal(model.predict(x, cat_x=cat), single)
    # The out-of-bag cell correction adds tables to the same three bags: same bags and soup, other scores.
    uncorrected = kv._Booster(objective="poisson", n_trees=10, n_bags=3).fit(x, y, exposure=e, cat_x=cat)
    corrected = kv._Booster(objective="poisson", n_trees=10, n_bags=3, cell_refit_base=1.0)
    corrected_model = corrected.fit(x, y, exposure=e, cat_x=cat)
    plain_raw = uncorrected.predict_raw(x, cat_x=cat)
    corrected_raw = corrected_model.predict_raw(x, cat_x=cat)
    assert np.all(np.isfinite(corrected_raw))
    assert not np.array_equal(corrected_raw, plain_raw)
    # Refitting with the same options gives the same corrected model.
    assert np.array_equal(corrected.fit(x, y, exposure=e, cat_x=cat).predict_raw(x, cat_x=cat), corrected_raw)


# A fit of zero rows gives no model (the initial score, the multiclass initial scores and the categorical encoders
# refuse it) whatever x's column count: its error is the one the whole road gives, reached without work for each
# declared column (an empty x may declare 2**40 of them at no cost). Numbers that follow from the count, the
# monotone map's feature count and the categorical columns' feature ids, are x's own.
EMPTY_WIDE_FITS = [
    (dict(), "invalid input: squared-error init_score: all-zero (or non-positive) weights",
     "invalid input: multiclass init: non-positive total weight"),
    (dict(y=2), "shape mismatch: y len 2 != n_rows 0", "shape mismatch: y len 2 != n_rows 0"),
    (dict(weight=1), "shape mismatch: weight len 1 != n_rows 0", "shape mismatch: weight len 1 != n_rows 0"),
    (dict(monotone=[1]), "shape mismatch: monotone len 1 != n_features {w}",
     "shape mismatch: monotone len 1 != n_features {w}"),
    (dict(cat_x=[[]]), "invalid input: categorical base rate denominator \u03a3w\u00b7e must be > 0",
     "invalid input: categorical base rate denominator \u03a3w\u00b7e must be > 0"),
    (dict(cat_x=[["a"]]), "shape mismatch: categorical raw FeatureId({w}) len 1 != n_rows 0",
     "shape mismatch: categorical raw FeatureId({w}) len 1 != n_rows 0"),
    (dict(cat_x=[[]], y=5), "shape mismatch: numeric raw FeatureId(0) len 0 != n_rows 5",
     "shape mismatch: numeric raw FeatureId(0) len 0 != n_rows 5"),
    (dict(options=dict(n_bags=2)), "invalid input: OuterBag with 2 bags requires at least one training row",
     "invalid input: multiclass init: non-positive total weight"),
    (dict(options=dict(validation_fraction=0.2)),
     "invalid input: squared-error init_score: all-zero (or non-positive) weights",
     "invalid config: validation_fraction requires at least two rows"),
]


@pytest.mark.parametrize("width", [1 << 26, 1 << 31])
@pytest.mark.parametrize("case,single,multiclass", EMPTY_WIDE_FITS, ids=range(len(EMPTY_WIDE_FITS)))
def test_fit_of_zero_rows_and_many_columns(width, case, single, multiclass):
    case = dict(case)
    booster = kv._Booster(n_trees=2, n_jobs=2, **case.pop("options", {}))
    x = np.zeros((0, width), np.float32)
    y = np.zeros(case.pop("y", 0), np.float32)
    if "weight" in case:
        case["weight"] = np.ones(case["weight"], np.float32)
    if "monotone" in case:
        # A full-length monotone list passes its check; the fit then fails as without it.
        with pytest.raises(kv.KelvarionError) as info:
            booster.fit(np.zeros((0, 3), np.float32), y, monotone=[1, -1, 0])
        assert str(info.value) == EMPTY_WIDE_FITS[0][1]
    with pytest.raises(kv.KelvarionError) as info:
        booster.fit(x, y, **case)
    assert str(info.value) == single.format(w=width)
    with pytest.raises(kv.KelvarionError) as info:
        booster.fit_multiclass(x, y, 3, ["a", "b", "c"], **case)
    assert str(info.value) == multiclass.format(w=width)


PAST_U32 = "invalid input: more than u32::MAX features is out of scope for v1"
# x's layout and the options come before the column count; the feature ids' limit, numeric columns or not,
# before what binning and the fit would refuse.
PAST_THE_FEATURE_IDS = [
    (1 << 40, dict(), kv.KelvarionError, PAST_U32),
    ((1 << 32) + 1, dict(), kv.KelvarionError, PAST_U32),
    ((1 << 32) + 1, dict(weight=np.ones(1, np.float32)), kv.KelvarionError, PAST_U32),
    ((1 << 32) + 1, dict(cat_x=[]), kv.KelvarionError, PAST_U32),
    (1 << 32, dict(cat_x=[[]]), kv.KelvarionError, PAST_U32),
    (1 << 40, dict(monotone=[1]), kv.KelvarionError, "shape mismatch: monotone len 1 != n_features {w}"),
    (1 << 40, dict(dtype=np.float64), TypeError, None),
    # The last id that fits: the zero-row fit's own refusal.
    (1 << 32, dict(), kv.KelvarionError, ("invalid input: squared-error init_score: all-zero (or non-positive) "
                                          "weights", "invalid input: multiclass init: non-positive total weight")),
]


@pytest.mark.parametrize("multiclass", [False, True])
@pytest.mark.parametrize("width,case,error,text", PAST_THE_FEATURE_IDS, ids=range(len(PAST_THE_FEATURE_IDS)))
def test_fit_of_zero_rows_past_the_feature_ids(multiclass, width, case, error, text):
    case = dict(case)
    x, y = np.zeros((0, width), case.pop("dtype", np.float32)), np.zeros(0, np.float32)
    booster = kv._Booster(n_trees=2)
    with pytest.raises(error) as info:
        if multiclass:
            booster.fit_multiclass(x, y, 2, ["a", "b"], **case)
        else:
            booster.fit(x, y, **case)
    assert not isinstance(info.value, kv.InternalError)
    if text is not None:
        expected = text[multiclass] if isinstance(text, tuple) else text
        assert str(info.value) == expected.format(w=width)
