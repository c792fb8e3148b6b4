"""The _Booster options: conversion, defaults, spellings of the text options and the construction checks."""

import math

import numpy as np
import pytest

import kelvarion._kelvarion as kv

NESTEROV = (
    "nesterov/AGBM acceleration is experimental and currently unstable (it diverges; the momentum-correction step "
    "is not yet implemented) \u2014 it is not supported in this release"
)

# Every construction check a booster can reach, in the order the checks run, with its exact message.
INVALID = [
    (dict(nesterov=True), NESTEROV),
    (dict(hist_precision="fast"), "hist_precision must be 'full' or 'quantized', got \"fast\""),
    (dict(n_trees=0), "n_trees must be > 0"),
    (dict(learning_rate=0.0), "learning_rate must be finite and > 0, got 0"),
    (dict(learning_rate=-0.1), "learning_rate must be finite and > 0, got -0.1"),
    (dict(learning_rate=math.nan), "learning_rate must be finite and > 0, got NaN"),
    (dict(learning_rate=1e300), "learning_rate must be finite and > 0, got inf"),
    (dict(lambda_=-1.0), "lambda must be finite and >= 0, got -1"),
    (dict(l1_leaf=math.inf), "l1_leaf must be finite and >= 0, got inf"),
    (dict(min_split_gain=-0.5), "min_split_gain must be finite and >= 0, got -0.5"),
    (dict(max_delta_step=0.0), "max_delta_step must be finite and > 0 when set, got 0"),
    (dict(subsample=0.0), "MVS rate must be finite and in (0, 1], got 0"),
    (dict(subsample=-0.5), "MVS rate must be finite and in (0, 1], got -0.5"),
    (dict(subsample=-math.inf), "MVS rate must be finite and in (0, 1], got -inf"),
    (dict(colsample_bytree=1.5), "colsample_bytree must be finite and in (0, 1], got 1.5"),
    (dict(colsample_bytree=0.0), "colsample_bytree must be finite and in (0, 1], got 0"),
    (dict(learning_rate_decay=-1.0), "learning_rate_decay must be finite and >= 0, got -1"),
    (dict(validation_fraction=1.0), "validation_fraction must be finite and in (0, 1), got 1"),
    (dict(validation_fraction=0.2, early_stopping_rounds=0),
     "early_stopping_rounds must be > 0 when validation_fraction is set"),
    (dict(leaf_refine_steps=2, leaf_refine_backtracks=0),
     "leaf_refine_backtracks must be > 0 when leaf_refine_steps is enabled"),
    (dict(ridge_refit_l2=-1.0), "refit l2 must be finite and >= 0, got -1"),
    (dict(ridge_refit_l2=1.0, ridge_refit_max_iter=0), "refit max_iter must be > 0"),
    (dict(n_bags=3, bag_subsample=0.0), "OuterBag bag_subsample must be finite and > 0"),
    (dict(n_bags=3, cell_refit_base=0.0), "OuterBag cell_refit base must be finite and > 0"),
    (dict(n_bags=3, cell_refit_base=1.0, cell_refit_gamma=-1.0), "OuterBag cell_refit gamma must be finite and >= 0"),
    (dict(n_bags=1, cell_refit_base=1.0), "OuterBag cell_refit requires n_bags >= 2 (needs an OOB residual)"),
    (dict(dart_drop_rate=1.0), "DART drop_rate must be finite and in [0, 1), got 1"),
    (dict(random_strength=-0.1), "random_strength must be finite and >= 0, got -0.1"),
    (dict(max_bin=1), "max_bin must be >= 2, got 1"),
    (dict(max_bin=0), "max_bin must be >= 2, got 0"),
    (dict(max_bin=255), "max_bin must be <= 254, got 255"),
    (dict(min_sum_hessian_in_leaf=-1.0), "CredibilityFloor.min_sum_hessian_in_leaf must be finite and >= 0, got -1"),
    (dict(min_weight_sum_in_leaf=math.nan), "CredibilityFloor.min_weight_sum_in_leaf must be finite and >= 0, got NaN"),
    (dict(path_smooth=-2.0), "CredibilityFloor.path_smooth must be finite and >= 0, got -2"),
    (dict(cat_leakage="holdout"), "cat_leakage must be 'kfold', 'ordered', or 'loo', got \"holdout\""),
    (dict(cat_target="median"), "cat_target must be 'mean' or 'log_mean', got \"median\""),
    (dict(cat_leakage="ordered", cat_n_perms=0), "Ordered target statistics require n_perms > 0"),
    (dict(cat_k=1), "KFold target statistics require k >= 2, got 1"),
    (dict(cat_min_data_per_group=-1.0), "min_data_per_group must be finite and >= 0, got -1"),
    (dict(cat_smooth=-1.0), "Smooth::Fixed m must be finite and >= 0, got -1"),
    (dict(objective="tweedie", tweedie_rho=3.0), "Tweedie rho must be in (1, 2) exclusive, got 3"),
    (dict(objective="tweedie", tweedie_rho=1.0), "Tweedie rho must be in (1, 2) exclusive, got 1"),
    (dict(objective="tweedie", tweedie_rho=math.nan), "Tweedie rho must be in (1, 2) exclusive, got NaN"),
    (dict(objective="huber"), "unknown objective `huber`"),
    (dict(objective=" poisson"), "unknown objective ` poisson`"),
    (dict(objective=""), "unknown objective ``"),
    (dict(n_jobs=0), "n_jobs must be >= 1 when set"),
]


@pytest.mark.parametrize("kwargs,message", INVALID)
def test_construction_check_message(kwargs, message):
    with pytest.raises(kv.KelvarionError) as info:
        kv._Booster(**kwargs)
    assert type(info.value) is kv.KelvarionError
    assert info.value.args == ("invalid config: " + message,)


@pytest.mark.parametrize(
    "kwargs,message",
    [
        # nesterov is refused before any other check, even with other options invalid.
        (dict(nesterov=True, n_trees=0, hist_precision="fast", n_jobs=0), NESTEROV),
        (dict(hist_precision="fast", n_trees=0), "hist_precision must be 'full' or 'quantized', got \"fast\""),
        # The configuration checks come before binning, credibility, encoding and objective checks.
        (dict(n_trees=0, max_bin=1, path_smooth=-1.0, cat_k=1, objective="x"), "n_trees must be > 0"),
        (dict(max_bin=1, path_smooth=-1.0, cat_k=1, objective="x"), "max_bin must be >= 2, got 1"),
        (dict(path_smooth=-1.0, cat_leakage="x", cat_k=1), "CredibilityFloor.path_smooth must be finite and >= 0, got -1"),
        (dict(cat_leakage="x", cat_target="y"), "cat_leakage must be 'kfold', 'ordered', or 'loo', got \"x\""),
        (dict(cat_target="y", cat_k=1), "cat_target must be 'mean' or 'log_mean', got \"y\""),
        (dict(cat_k=1, objective="x"), "KFold target statistics require k >= 2, got 1"),
        (dict(objective="x", n_jobs=0), "unknown objective `x`"),
        # Within the floor, the fields are checked in their order.
        (dict(min_sum_hessian_in_leaf=-1.0, path_smooth=-1.0),
         "CredibilityFloor.min_sum_hessian_in_leaf must be finite and >= 0, got -1"),
    ],
)
def test_checks_run_in_fixed_order(kwargs, message):
    with pytest.raises(kv.KelvarionError) as info:
        kv._Booster(**kwargs)
    assert str(info.value) == "invalid config: " + message


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(),
        dict(subsample=1.0),
        dict(subsample=2.0),
        dict(subsample=math.nan),
        dict(subsample=0.5),
        dict(mvs_min_rows=0, subsample=0.5),
        dict(n_bags=0, cell_refit_base=1.0),
        dict(n_bags=0, cell_refit_base=-5.0, cell_refit_gamma=math.nan),
        dict(n_bags=0, bag_subsample=0.0),
        dict(n_bags=2, cell_refit_base=1.0),
        dict(ridge_refit_max_iter=0),
        dict(dart_drop_rate=0.0),
        dict(cat_k=1, cat_leakage="loo"),
        dict(cat_k=0, cat_leakage="ordered"),
        dict(cat_n_perms=0),
        dict(tweedie_rho=3.0),
        dict(tweedie_rho=3.0, objective="poisson"),
        dict(max_interaction_order=0),
        dict(max_interaction_order=4),
        dict(max_bin=2),
        dict(max_bin=254),
        dict(cat_smooth=0.0),
        dict(learning_rate=1),
        dict(learning_rate=np.float32(0.1), n_trees=np.int64(7), seed=2**64 - 1),
        dict(n_jobs=2**64 - 1),
    ],
)
def test_accepted_option_values(kwargs):
    assert isinstance(kv._Booster(**kwargs), kv._Booster)


# Every spelling of the text options, and spellings that normalisation must bring to one of them.
SPELLINGS = [
    ("hist_precision", ["full", "f64", "fullf64", "quantized", "qhist", "i32", "quantizedi32",
                        " Quantized ", "FULL", "\t\nQHist\u3000", "\u00a0f64\u2003"]),
    ("cat_leakage", ["ordered", "kfold", "k_fold", "crossfit", "cross_fit", "loo", "leaveoneout",
                     "leave_one_out", " KFold ", "LOO\n"]),
    ("cat_target", ["mean", "rate", "log", "logmean", "log_mean", " Log_Mean "]),
    ("objective", ["l2", "regression", "squarederror", "squared_error", "logistic", "log_loss", "classifier",
                   "binary_logloss", "poisson", "gamma", "tweedie", "Binary-LogLoss", "SQUARED-ERROR", "Log-Loss"]),
]


@pytest.mark.parametrize("option,text", [(o, t) for o, texts in SPELLINGS for t in texts])
def test_recognised_spellings(option, text):
    assert isinstance(kv._Booster(**{option: text}), kv._Booster)


@pytest.mark.parametrize(
    "option,text,message",
    [
        # Trimming is for these three options only; the objective keeps surrounding blanks.
        ("objective", "poisson ", "unknown objective `poisson `"),
        ("objective", "Log Loss", "unknown objective `log loss`"),
        # '-' is read as '_' only for the objective.
        ("cat_target", "log-mean", "cat_target must be 'mean' or 'log_mean', got \"log-mean\""),
        ("cat_leakage", "k-fold", "cat_leakage must be 'kfold', 'ordered', or 'loo', got \"k-fold\""),
        # The quoted form escapes quotes, backslashes and control characters; trimming happened first.
        ("hist_precision", ' a"b\\c\nd\x01 ', "hist_precision must be 'full' or 'quantized', got \"a\\\"b\\\\c\\nd\\u{1}\""),
        ("hist_precision", "Ful\u00c9", "hist_precision must be 'full' or 'quantized', got \"ful\u00c9\""),
        ("cat_target", "   ", "cat_target must be 'mean' or 'log_mean', got \"\""),
        ("cat_leakage", "A\tB", "cat_leakage must be 'kfold', 'ordered', or 'loo', got \"a\\tb\""),
        # Invisible or attaching characters inside the text are written as code points: a no-break space, a
        # combining accent, a private-use character; printable non-ASCII text stays as it is.
        ("hist_precision", "ful\u00a0l", "hist_precision must be 'full' or 'quantized', got \"ful\\u{a0}l\""),
        ("cat_target", "Me\u0301an", "cat_target must be 'mean' or 'log_mean', got \"me\\u{301}an\""),
        ("cat_leakage", "\ue000k\u00e9", "cat_leakage must be 'kfold', 'ordered', or 'loo', got \"\\u{e000}k\u00e9\""),
    ],
)
def test_normalisation_and_quoting(option, text, message):
    with pytest.raises(kv.KelvarionError) as info:
        kv._Booster(**{option: text})
    assert str(info.value) == "invalid config: " + message


@pytest.mark.parametrize(
    "kwargs,exc,fragment",
    [
        (dict(n_trees=None), TypeError, "n_trees"),
        (dict(n_trees=-1), OverflowError, "n_trees"),
        (dict(n_trees=2**32), OverflowError, "n_trees"),
        (dict(n_trees=1.5), TypeError, "n_trees"),
        (dict(n_trees="10"), TypeError, "n_trees"),
        (dict(max_bin=256), OverflowError, "max_bin"),
        (dict(n_bags=70000), OverflowError, "n_bags"),
        (dict(seed=-1), OverflowError, "seed"),
        (dict(seed=2**64), OverflowError, "seed"),
        (dict(n_jobs=-1), OverflowError, "n_jobs"),
        (dict(learning_rate=None), TypeError, "learning_rate"),
        (dict(learning_rate="0.1"), TypeError, "learning_rate"),
        (dict(learning_rate=10**400), OverflowError, "learning_rate"),
        (dict(cell_refit_gamma=None), TypeError, "cell_refit_gamma"),
        (dict(nesterov=1), TypeError, "nesterov"),
        (dict(reanchor=None), TypeError, "reanchor"),
        (dict(objective=3), TypeError, "objective"),
        (dict(hist_precision=b"full"), TypeError, "hist_precision"),
    ],
)
def test_conversion_errors_name_the_parameter(kwargs, exc, fragment):
    with pytest.raises(exc) as info:
        kv._Booster(**kwargs)
    assert type(info.value) is exc
    assert f"'{fragment}'" in str(info.value)


class _FloatRaises:
    def __init__(self, exc):
        self.exc = exc

    def __float__(self):
        raise self.exc


@pytest.mark.parametrize("exc", [KeyboardInterrupt, ValueError, ZeroDivisionError])
def test_float_conversion_passes_on_the_objects_own_error(exc):
    # Ctrl-C (or any error) inside __float__ is the caller's, not a wrong type of argument.
    with pytest.raises(exc):
        kv._Booster(learning_rate=_FloatRaises(exc("boom")))


def test_float_conversion_type_error_names_the_parameter():
    with pytest.raises(TypeError) as info:
        kv._Booster(learning_rate=_FloatRaises(TypeError("boom")))
    assert "'learning_rate'" in str(info.value)


@pytest.mark.parametrize(
    "kwargs,exc,fragment",
    [
        # Conversion errors come before every check, in parameter order.
        (dict(n_trees=0, max_bin=256), OverflowError, "max_bin"),
        (dict(nesterov=True, n_jobs=-1), OverflowError, "n_jobs"),
        (dict(n_trees=None, max_bin=256), TypeError, "n_trees"),
        (dict(seed=-1, learning_rate="x"), TypeError, "learning_rate"),
    ],
)
def test_conversion_errors_come_first_in_parameter_order(kwargs, exc, fragment):
    with pytest.raises(exc) as info:
        kv._Booster(**kwargs)
    assert f"'{fragment}'" in str(info.value)


def test_positional_and_keyword_arguments():
    assert isinstance(kv._Booster(10, 0.1, 1.0), kv._Booster)
    # Position 7 is max_bin: 255 is refused by its check, showing positions map to parameters in order.
    with pytest.raises(kv.KelvarionError, match=r"^invalid config: max_bin must be <= 254, got 255$"):
        kv._Booster(10, 0.1, 1.0, 0.0, 0.0, None, 255)
    with pytest.raises(TypeError):
        kv._Booster(*([None] * 42))
    with pytest.raises(TypeError, match="unexpected keyword argument 'lambda'"):
        kv._Booster(**{"lambda": 1.0})
    with pytest.raises(TypeError, match="multiple values for argument 'learning_rate'"):
        kv._Booster(10, 0.1, learning_rate=0.2)


def test_none_accepted_only_where_optional():
    optional = ["max_delta_step", "objective", "subsample", "validation_fraction", "hist_precision",
                "ridge_refit_l2", "dart_drop_rate", "cat_smooth", "cat_target", "cat_leakage", "cell_refit_base",
                "n_jobs"]
    for name in optional:
        assert isinstance(kv._Booster(**{name: None}), kv._Booster)
    import inspect

    for p in inspect.signature(kv._Booster).parameters.values():
        if p.name in optional:
            assert p.default is None
            continue
        with pytest.raises(TypeError, match=f"'{p.name}'"):
            kv._Booster(**{p.name: None})
