"""Fitted models pinned byte for byte: a fixed small fit per objective and per ensemble strategy must give
exactly the bytes recorded here, on 1, 2, 3 and 8 threads. Any change to a sum's order, a draw or a rounding
changes a digest. The data comes from an integer hash, not from NumPy's generators, so it cannot drift."""

import hashlib

import numpy as np
import pytest

import kelvarion._kelvarion as kv

MASK = np.uint64(0xFFFFFFFFFFFFFFFF)


def _unit(n, stream):
    """n values in [0, 1) from a SplitMix64-style finaliser over (stream, row)."""
    with np.errstate(over="ignore"):
        z = np.arange(n, dtype=np.uint64) + np.uint64(stream) * np.uint64(0x9E3779B97F4A7C15)
        z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
        z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
        z = z ^ (z >> np.uint64(31))
    return (z >> np.uint64(11)).astype(np.float64) / float(1 << 53)


def portfolio(n):
    """Four numeric factors (one with missing values), one categorical factor, exposures and targets."""
    u = [_unit(n, s) for s in range(10)]
    age = 18 + 62 * u[0]
    power = np.floor(4 + 8 * u[1])
    density = np.exp(9 * u[2])
    bonus = np.where(u[3] < 0.05, np.nan, 50 + 100 * u[4])
    x = np.column_stack([age, power, density, bonus]).astype(np.float32)
    area = np.array(["A", "B", "C", "D", "E", "F"])[np.minimum((6 * u[5] ** 1.5).astype(int), 5)]
    area_effect = {"A": 0.6, "B": 0.9, "C": 1.0, "D": 1.3, "E": 1.7, "F": 2.5}
    exposure = (0.05 + 0.95 * u[6]).astype(np.float32)
    eta = -2.0 - 0.015 * (age - 18) + 0.05 * power + 0.05 * np.log(density) + np.log([area_effect[a] for a in area])
    rate = np.exp(eta)
    # Poisson counts by inversion of one uniform, exact in float64.
    lam = rate * exposure
    counts = np.zeros(n)
    p = np.exp(-lam)
    cdf = p.copy()
    for k in range(1, 8):
        counts += u[7] > cdf
        p = p * lam / k
        cdf += p
    severity = (1000 * np.exp(0.3 * power / 12 + 0.5 * u[8])).astype(np.float32)
    return dict(
        x=x,
        cat=[list(area)],
        exposure=exposure,
        counts=counts.astype(np.float32),
        binary=(counts > 0).astype(np.float32),
        severity=severity,
        tweedie=(counts * severity / 1000).astype(np.float32),
        gaussian=(eta + 0.3 * (u[9] - 0.5)).astype(np.float32),
        weight=(0.5 + u[9]).astype(np.float32),
        classes=np.minimum((3 * u[0] * 0.5 + 3 * u[7] * 0.5).astype(int), 2).astype(np.float32),
    )


SMALL = portfolio(3000)
# Large enough that losses run in several 8192-row chunks and histograms split axes into chunks.
LARGE = portfolio(40000)

# name: (data, booster options, fit arguments picked from the data)
CASES = {
    "squared_error": (SMALL, dict(n_trees=25, learning_rate=0.1), dict(y="gaussian")),
    "squared_error_weighted_sampled": (
        SMALL,
        dict(n_trees=25, learning_rate=0.1, subsample=0.7, colsample_bytree=0.75, hist_precision="quantized",
             l1_leaf=0.1, path_smooth=2.0, min_data_in_leaf=20, seed=3),
        dict(y="gaussian", weight=True),
    ),
    "logistic": (SMALL, dict(objective="logistic", n_trees=25, learning_rate=0.2, max_delta_step=0.7),
                 dict(y="binary")),
    "poisson_exposure_large": (LARGE, dict(objective="poisson", n_trees=30, learning_rate=0.1),
                               dict(y="counts", exposure=True)),
    "poisson_categorical_kfold": (LARGE, dict(objective="poisson", n_trees=20, learning_rate=0.1),
                                  dict(y="counts", exposure=True, cat=True)),
    "gamma_categorical_ordered": (
        SMALL,
        dict(objective="gamma", n_trees=15, learning_rate=0.1, cat_leakage="ordered", cat_n_perms=2,
             cat_target="log_mean", cat_smooth=5.0),
        dict(y="severity", cat=True),
    ),
    "gamma_refined": (SMALL, dict(objective="gamma", n_trees=15, learning_rate=0.1, leaf_refine_steps=2),
                      dict(y="severity", weight=True)),
    "tweedie_refit_reanchor": (
        SMALL,
        dict(objective="tweedie", tweedie_rho=1.3, n_trees=20, learning_rate=0.1, ridge_refit_l2=1.0,
             reanchor=True),
        dict(y="tweedie", exposure=True),
    ),
    "poisson_dart": (SMALL, dict(objective="poisson", n_trees=20, learning_rate=0.1, dart_drop_rate=0.2, seed=7),
                     dict(y="counts", exposure=True)),
    "poisson_decay_random": (
        SMALL,
        dict(objective="poisson", n_trees=20, learning_rate=0.1, learning_rate_decay=0.01,
             random_strength=0.5, seed=11),
        dict(y="counts", exposure=True),
    ),
    "poisson_early_stopping_monotone": (
        SMALL,
        dict(objective="poisson", n_trees=200, learning_rate=0.3, validation_fraction=0.25,
             early_stopping_rounds=5, max_interaction_order=2),
        dict(y="counts", exposure=True, monotone=[-1, 1, 0, 0]),
    ),
    "poisson_outer_bag_corrected": (
        SMALL,
        dict(objective="poisson", n_trees=10, learning_rate=0.05, n_bags=3, bag_subsample=0.7,
             cell_refit_base=1.0),
        dict(y="counts", exposure=True, cat=True),
    ),
    "multiclass": (SMALL, dict(n_trees=10, learning_rate=0.2), dict(y="classes", multiclass=True)),
}

PINNED = {
    "squared_error": "631c801b1451d1ab274e6fd3fe32fa415eb5bc0c48f417d12d840a6f908173de",
    "squared_error_weighted_sampled": "3404d4a3e6fd55f8979f0d539a8d059f2191c5ee80a9e07dd5f0014c194e2644",
    "logistic": "eef4c9bbfabdfd82f08700e42f93dc28ec14bfdf9aa3262416697042f04aa4d8",
    "poisson_exposure_large": "9b5b0d8259efd7dc6e0553f1ddcb8d3fed2f3f271c7c12c4ae8d28648a7424b5",
    "poisson_categorical_kfold": "e5590848c1eeb4e588aaec0cdff3caa7cf2f04d408a08c97a7cadf3737f769ad",
    "gamma_categorical_ordered": "3d68a3af8ffe306bd6bbf33157b3ff349bc344c28462f4dc7cae21d4a62c6265",
    "gamma_refined": "202a9f9c3c93121a7b6a67bbd3240fbe435b9dc4f67d560e22ea7effd810ab94",
    "tweedie_refit_reanchor": "890c5323ac958883484b5235db6e78d87a659dcd525fef507127a17bb46cebbd",
    "poisson_dart": "0bde5c67a2e7b4c2c67bad2a4881e3dce4423efb41a44fb1e7c2e7cdd1eb235a",
    "poisson_decay_random": "ca72b786bda9d2d201bbdf6d498438fff0b9909a0b8487a8f7f314cc7871bbf5",
    "poisson_early_stopping_monotone": "c16da9acd3433afd5dd855fa9fb1152c2bc70b59b22b8ba9304ec84815dd0851",
    "poisson_outer_bag_corrected": "2ae5159199922686470f9a5311f1424c066723e6dbee5ac31cf6f32620110d9a",
    "multiclass": "53dd22e683b41143f220800c4cf22fa839ce68c816781e5f16bb6ee1c537285a",
}


def fit_case(name, n_jobs):
    data, options, args = CASES[name]
    booster = kv._Booster(n_jobs=n_jobs, **options)
    y = data[args["y"]]
    kwargs = {}
    if args.get("weight"):
        kwargs["weight"] = data["weight"]
    if args.get("cat"):
        kwargs["cat_x"] = data["cat"]
    if args.get("multiclass"):
        return booster.fit_multiclass(data["x"], y, 3, ["low", "mid", "high"], **kwargs)
    if args.get("exposure"):
        kwargs["exposure"] = data["exposure"]
    if "monotone" in args:
        kwargs["monotone"] = args["monotone"]
    return booster.fit(data["x"], y, **kwargs)


def digest(model):
    return hashlib.sha256(model.to_bytes()).hexdigest()


@pytest.mark.parametrize("name", sorted(CASES))
def test_fitted_bytes_are_pinned_on_every_thread_count(name):
    digests = {n_jobs: digest(fit_case(name, n_jobs)) for n_jobs in (1, 2, 3, 8)}
    assert digests == {n_jobs: PINNED[name] for n_jobs in digests}
