"""Writes the seed corpus of the fuzz targets from the library's own fits: every kind of model (numeric,
categorical under each leakage scheme, outer-bagged with the cell correction, multiclass, DART, refined and
refitted, approximate) in both encodings, and a few rating bases. Small fits on few bins keep each seed at a
few kilobytes. Run from the repository root after building the module:

    PYTHONPATH=python /usr/bin/python3 fuzz/make_corpus.py
"""

import json
import pathlib

import numpy as np

import kelvarion._kelvarion as kv

ROOT = pathlib.Path(__file__).resolve().parent / "corpus"
SMALL = dict(n_trees=4, max_bin=6, learning_rate=0.2)


def portfolio(n=400, seed=5):
    rng = np.random.default_rng(seed)
    age = rng.uniform(18, 80, size=n)
    power = rng.integers(4, 12, size=n).astype(float)
    power[rng.uniform(size=n) < 0.05] = np.nan
    area = rng.choice(["A", "B", "C", "D", "rare"], size=n, p=[0.3, 0.3, 0.2, 0.19, 0.01])
    exposure = rng.uniform(0.1, 1.0, size=n).astype(np.float32)
    effect = {"A": 0.7, "B": 1.0, "C": 1.3, "D": 1.8, "rare": 2.0}
    rate = 0.3 * np.exp(-0.02 * (age - 18)) * np.array([effect[a] for a in area])
    counts = rng.poisson(rate * exposure).astype(np.float32)
    severity = (1000 * np.exp(0.3 * rng.normal(size=n))).astype(np.float32)
    return dict(
        x=np.column_stack([age, power]).astype(np.float32),
        cat=[list(area)],
        exposure=exposure,
        counts=counts,
        severity=severity,
        gaussian=(0.05 * age + rng.normal(size=n)).astype(np.float32),
        binary=(counts > 0).astype(np.float32),
        classes=np.minimum((age - 18) // 21, 2).astype(np.float32),
    )


def single_models(d):
    fit = lambda options, y, **kw: kv._Booster(**{**SMALL, **options}).fit(d["x"], d[y], **kw)
    yield "squared_error", fit({}, "gaussian")
    yield "logistic_labels", fit(dict(objective="logistic"), "binary", class_labels=["no", "yes"])
    yield "poisson_exposure", fit(dict(objective="poisson"), "counts", exposure=d["exposure"])
    yield "poisson_cat_kfold", fit(dict(objective="poisson", cat_leakage="kfold", cat_k=3), "counts",
                                   exposure=d["exposure"], cat_x=d["cat"])
    yield "gamma_cat_ordered", fit(dict(objective="gamma", cat_leakage="ordered", cat_n_perms=2,
                                        cat_target="log_mean", cat_smooth=5.0), "severity", cat_x=d["cat"])
    yield "tweedie_refit_reanchor", fit(dict(objective="tweedie", tweedie_rho=1.3, ridge_refit_l2=1.0,
                                             reanchor=True), "counts", exposure=d["exposure"])
    yield "gamma_refined", fit(dict(objective="gamma", leaf_refine_steps=2), "severity")
    yield "poisson_dart", fit(dict(objective="poisson", dart_drop_rate=0.3, seed=7), "counts",
                              exposure=d["exposure"])
    yield "poisson_outer_bag_corrected", fit(dict(objective="poisson", n_bags=2, bag_subsample=0.7,
                                                  cell_refit_base=1.0), "counts", exposure=d["exposure"],
                                             cat_x=d["cat"])


def approximate(model):
    """The same model marked approximate: no fit makes one, but a document may carry it."""
    doc = json.loads(model.to_json())
    doc["model"]["mode"] = {"Approximate": {"reason": "seed: marked approximate"}}
    return kv._Model.from_json(json.dumps(doc))


def multiclass_models(d):
    booster = kv._Booster(**{**SMALL, "n_trees": 3})
    yield "numeric", booster.fit_multiclass(d["x"], d["classes"], 3, ["low", "mid", "high"])
    yield "categorical", booster.fit_multiclass(d["x"], d["classes"], 3, ["a", "b", "c"], cat_x=d["cat"])


# Bases for the fuzz target's fixed bank (main effects [0] and [1], the pair [0, 1], the factored [0, 1, 2]):
# accepted forms, a rebasing of every table, and each refusal the export makes.
BASES = {
    "empty": {"reference": []},
    "main_effect": {"reference": [{"feature_set": [0], "coord": [2]}]},
    "every_table": {"reference": [{"feature_set": [0], "coord": [1]}, {"feature_set": [1], "coord": [3]},
                                  {"feature_set": [0, 1], "coord": [2, 1]}]},
    "array_forms": [[[[1], [0]], [[0, 1], [0, 0]]]],
    "extra_keys": {"note": {"x": [1, 2]}, "reference": [{"coord": [1], "feature_set": [1], "why": None}]},
    "repeated_set": {"reference": [{"feature_set": [0], "coord": [0]}, {"feature_set": [0], "coord": [2]}]},
    "factored": {"reference": [{"feature_set": [0, 1, 2], "coord": [0, 0, 0]}]},
    "unknown_set": {"reference": [{"feature_set": [1, 0], "coord": [0, 0]}]},
    "coord_count": {"reference": [{"feature_set": [0, 1], "coord": [1]}]},
    "coord_range": {"reference": [{"feature_set": [1], "coord": [4]}]},
}


def write(target, name, content):
    path = ROOT / target / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(content.encode() if isinstance(content, str) else content)


def main():
    d = portfolio()
    for target in ("model_json", "model_binary", "multiclass_json", "multiclass_binary", "rating_basis"):
        for old in (ROOT / target).glob("*"):
            old.unlink()
    models = list(single_models(d))
    models.append(("poisson_approximate", approximate(dict(models)["poisson_exposure"])))
    for name, model in models:
        write("model_json", name + ".json", model.to_json())
        write("model_binary", name + ".bin", model.to_bytes())
    for name, model in multiclass_models(d):
        write("multiclass_json", name + ".json", model.to_json())
        write("multiclass_binary", name + ".bin", model.to_bytes())
    for name, basis in BASES.items():
        write("rating_basis", name + ".json", json.dumps(basis, indent=1))


if __name__ == "__main__":
    main()
