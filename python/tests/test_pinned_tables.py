"""Explanations pinned byte for byte: for a few fixed small models, the text of `tables`, and the intercept,
table count, Sobol shares and a few cell scores of `explain`, must be exactly what is recorded here. The
models cover a numeric Poisson fit with exposure, categorical factors, an outer-bagged fit with its cell
correction, a multiclass model, a three-way effect kept as factored boxes and a sparse three-way table. The
data comes from the integer hash of the pinned fits, and each fitted model's bytes are pinned as well, so a
failure here tells a changed explanation apart from a changed fit."""

import hashlib
import json
import re

import numpy as np
import pytest

import kelvarion._kelvarion as kv
from test_pinned_fits import SMALL, _unit


def sha(data):
    return hashlib.sha256(data).hexdigest()


def _three_features(n):
    """Three uniform factors with a main effect each and an interaction of the last two."""
    u = [_unit(n, s) for s in range(20, 24)]
    x = np.column_stack([u[0], u[1], u[2]]).astype(np.float32)
    y = (np.sin(6 * u[0]) + np.cos(5 * u[1]) * u[2] + 0.5 * (u[3] - 0.5)).astype(np.float32)
    return x, y


THREE_X, THREE_Y = _three_features(3000)


def _sparse_triple_document():
    """A squared-error model over three factors whose merged grids hold 128 cells each, so the three-way
    table (128^3 cells) is over the per-table budget, while its trees only reach a small low corner: the
    sparse fallback accumulates it sparse and then refuses it, since centring would fill every cell, and the
    default policy factors it."""
    n_borders = 200
    borders = [float(np.float32((i + 1) / (n_borders + 1))) for i in range(n_borders)]
    grid = {"borders": borders, "n_bins": n_borders + 2, "missing_bin": 0}

    def tree(splits, leaves):
        return [1.0, {"splits": [{"axis": a, "bin_le": b, "missing_left": m} for a, b, m in splits],
                      "leaves": leaves, "depth": len(splits)}]

    def leaf(i):
        return float(np.float32(((i * 37) % 23 - 11) / 256))

    trees = []
    # 126 distinct cuts per factor, one per main-effect tree: 128 merged cells per axis.
    for axis in range(3):
        for i in range(126):
            trees.append(tree([(axis, 1 + (i * 53) % 126, i % 5 == 0)], [leaf(i + axis), leaf(i + 7)] + [0.0] * 6))
    # Pair trees on every pair.
    for i, (a, b) in enumerate([(0, 1), (1, 2), (0, 2), (1, 0)]):
        trees.append(tree([(a, 40 + 9 * i, False), (b, 70 - 7 * i, True)],
                          [leaf(3 * i + k) for k in range(4)] + [0.0] * 4))
    # Three-way trees that are non-zero only in their all-low corner (leaf 7).
    for i, (a, b, c, miss) in enumerate([(0, 1, 2, False), (2, 0, 1, True), (1, 2, 0, False)]):
        trees.append(tree([(a, 3 + i, miss), (b, 5, False), (c, 2 + 2 * i, miss)], [0.0] * 7 + [leaf(i + 2)]))
    model = {
        "f0": 0.25,
        "trees": trees,
        "grids": [grid, grid, grid],
        "provenance": [{"raw": r, "kind": "Numeric"} for r in range(3)],
        "link": "Identity",
        "mode": "Exact",
        "schema": {
            "feature_names": ["a", "b", "c"],
            "feature_kinds": ["Numeric"] * 3,
            "cat_encoders": {"encoders": []},
            "class_labels": None,
            "objective": {"link": "Identity", "loss": "SquaredError", "tweedie_rho": None},
        },
        "schema_version": 2,
        "correction": None,
    }
    return json.dumps({"format_version": 1, "schema_version": 2, "model": model})


def _fit(options, y, **kwargs):
    return kv._Booster(**options).fit(SMALL["x"], SMALL[y], **kwargs)


# name: (model maker, serving rows, explain/tables options, basis for one extra tables call)
CASES = {
    "poisson_exposure": (
        lambda: _fit(dict(objective="poisson", n_trees=40, learning_rate=0.1), "counts",
                     exposure=SMALL["exposure"]),
        dict(x=SMALL["x"]),
        dict(),
        {"reference": [{"feature_set": [0], "coord": [3]}]},
    ),
    "poisson_exposure_uniform": (
        lambda: _fit(dict(objective="poisson", n_trees=40, learning_rate=0.1), "counts",
                     exposure=SMALL["exposure"]),
        dict(x=SMALL["x"][:700]),
        dict(ref_measure="uniform"),
        None,
    ),
    "gamma_categorical": (
        lambda: _fit(dict(objective="gamma", n_trees=25, learning_rate=0.1), "severity", cat_x=SMALL["cat"]),
        dict(x=SMALL["x"], cat_x=SMALL["cat"]),
        dict(laplace=0.5),
        None,
    ),
    "outer_bag_corrected": (
        lambda: _fit(dict(objective="poisson", n_trees=10, learning_rate=0.05, n_bags=3, bag_subsample=0.7,
                          cell_refit_base=1.0), "counts", exposure=SMALL["exposure"], cat_x=SMALL["cat"]),
        dict(x=SMALL["x"], cat_x=SMALL["cat"]),
        dict(),
        None,
    ),
    "factored_triple": (
        lambda: kv._Booster(n_trees=300, learning_rate=0.3, random_strength=1.0, seed=1).fit(THREE_X, THREE_Y),
        dict(x=THREE_X),
        dict(),
        None,
    ),
    "sparse_triple": (
        lambda: kv._Model.from_json(_sparse_triple_document()),
        dict(x=THREE_X[:1000]),
        dict(),
        None,
    ),
}


PINNED = {'factored_triple': {'model': '9b9d8722ce2cecde11ee6293816f4ca501a86bfe9700b96c1da8bf5a86d32a6a',
                     'tables': '1b47ca4b7d2aa64a150b04c101536c8b2e44bfde7d2b8f800c1662fc22660107',
                     'f0': '-0x1.361d709c47331p-4',
                     'n_tables': 7,
                     'factored': 1,
                     'sobol': 'e1dbb3b7484124dbe2a0f30ac6515fc8ac5bbd083f9f9e528d6baffd3a4214dd',
                     'scores': ['-0x1.b4ff07703fffdp-4',
                                '0x1.b109261320004p-3',
                                '0x1.16a1b97600004p-1',
                                '0x1.d21d5808bfffbp-1']},
 'gamma_categorical': {'model': '6816a55bf84ce06571da5d1682b787fdac10d1ac2f48141296963c5902a6b466',
                       'tables': 'c86497e7a5caa24914fec2679bc9581ff87d7800ece4eae40ba698a5e414caf4',
                       'f0': '0x1.d749db2a1b748p+2',
                       'n_tables': 21,
                       'factored': 0,
                       'sobol': 'd33c24e376a4f4f8b1dc6254d83020df4dd1251501dff989457f351bbc818bfa',
                       'scores': ['0x1.d8028357cc401p+2',
                                  '0x1.d15cc2aab7fffp+2',
                                  '0x1.d137a6b134401p+2',
                                  '0x1.d868d5ac0bfffp+2']},
 'outer_bag_corrected': {'model': '2ae5159199922686470f9a5311f1424c066723e6dbee5ac31cf6f32620110d9a',
                         'tables': '964eaf5a1d8bd6513b7edb3a5b45c46e9cb94635316c192c19b3e6dfb4bf9f1f',
                         'f0': '-0x1.8ea74e6f2f56ap+0',
                         'n_tables': 13,
                         'factored': 0,
                         'sobol': '28e0159188b8cde98a4d73c51c532584cf121273e6a313cc1bb1648837408b2f',
                         'scores': ['-0x1.87ad7cc1d74cbp+0',
                                    '-0x1.ef8ec52634bfap+0',
                                    '-0x1.91ae9a504cd9fp-1',
                                    '-0x1.0ea9e25f63f30p+0']},
 'poisson_exposure': {'model': 'f92ea24245746f8a20160a22c31411a2b263cec5dc9ea88c69b9fad75583a4be',
                      'tables': '9535621a8480939476a5c28bc03beb16934b153ec08516ced8a0f4110ad36c02',
                      'f0': '-0x1.aae071aa164f2p+0',
                      'n_tables': 14,
                      'factored': 0,
                      'sobol': '96b67c919739e657edc05d7667df845ddfd20845a98046271578615579574e6a',
                      'scores': ['-0x1.dd0b6c7fc0000p+0',
                                 '-0x1.8e87a670a0001p+0',
                                 '-0x1.a8186ecdc0003p+0',
                                 '-0x1.092593bb50000p+1'],
                      'rebased': 'd5dc062debe638de10d1c7c9febae440d06cd3146991ec6cc545da4c783d6863'},
 'poisson_exposure_uniform': {'model': 'f92ea24245746f8a20160a22c31411a2b263cec5dc9ea88c69b9fad75583a4be',
                              'tables': '2c14e4879a1d9111934d5902eda747cd285ddadcf66e9d700ce835fcd4f5a72a',
                              'f0': '-0x1.b9d76690ac5eap+0',
                              'n_tables': 14,
                              'factored': 0,
                              'sobol': '5f6b8b7dd2c6802d84844bfcc0102892756213aa5c5f3d0543de83dbd8a95856',
                              'scores': ['-0x1.dd0b6c7fc0001p+0',
                                         '-0x1.8e87a6709ffffp+0',
                                         '-0x1.a8186ecdbfffep+0',
                                         '-0x1.092593bb4ffffp+1']},
 'sparse_triple': {'model': 'b03a15eddc99edbc5bb229feeafb3e0a75d1625a14644c49103343f330301e22',
                   'tables': '90cb2afe2debd8e4e1c6c01dafbbeabfb996402605e600f7c51a8f50fb9faf4c',
                   'f0': '0x1.e72310e9ef6b8p-3',
                   'n_tables': 7,
                   'factored': 1,
                   'sobol': '9cc95d4fb622d616c9a83e5119e868fc4e926076ed9cfb599c3b7861cc02e009',
                   'scores': ['0x1.4800000000001p-2',
                              '0x1.5400000000001p-2',
                              '0x1.2c00000000001p-2',
                              '0x1.0400000000000p-2']},
 'multiclass': {'model': '53dd22e683b41143f220800c4cf22fa839ce68c816781e5f16bb6ee1c537285a',
                'tables': '0326801469bec0c61ca6ecdc880168fef34212ff4c0096a3487ef4d30d3a4b99'}}


def cell_vectors(export, n_features):
    """A few merged-cell vectors spread over every axis the export shows (cell 0 elsewhere)."""
    extents = [1] * n_features
    for t in export["tables"]:
        for axis in t["axes"]:
            extents[axis["raw"]] = axis["cells"]
    return [[(7 * k + 3 * f + k * f) % extents[f] for f in range(n_features)] for k in range(4)]


def observe(name):
    make, rows, options, basis = CASES[name]
    model = make()
    text = model.tables(**rows, **options)
    export = json.loads(text)
    bank = model.explain(**rows, **options)
    sobol = [(ids, share.hex()) for ids, share in bank.sobol()]
    out = {
        "model": sha(model.to_bytes()),
        "tables": sha(text.encode()),
        "f0": bank.f0.hex(),
        "n_tables": bank.n_tables,
        "factored": len(export["factored"]),
        "sobol": sha(repr(sobol).encode()),
        "scores": [bank.score_cells(v).hex() for v in cell_vectors(export, model.n_features)],
    }
    if basis is not None:
        out["rebased"] = sha(model.tables(**rows, **options, basis_json=json.dumps(basis)).encode())
    return out


def observe_multiclass():
    model = kv._Booster(n_trees=10, learning_rate=0.2).fit_multiclass(
        SMALL["x"], SMALL["classes"], 3, ["low", "mid", "high"])
    return {"model": sha(model.to_bytes()), "tables": sha(model.tables(SMALL["x"][:1500]).encode())}


@pytest.mark.parametrize("name", sorted(CASES))
def test_explanation_is_pinned(name):
    got = observe(name)
    want = PINNED[name]
    # The fit first: a changed model explains differently, and that is the fit's regression, not this one's.
    assert got["model"] == want["model"]
    assert got == want


def test_multiclass_tables_are_pinned():
    got = observe_multiclass()
    want = PINNED["multiclass"]
    assert got["model"] == want["model"]
    assert got == want


def test_pinned_cases_cover_what_they_claim():
    """Both factored cases hold a triple as boxes, so the pins really reach that path; the sparse fallback
    accumulates the second one's triple sparse and refuses it, as the error policy refuses it at once."""
    assert PINNED["factored_triple"]["factored"] == 1
    assert PINNED["sparse_triple"]["factored"] == 1
    model = CASES["sparse_triple"][0]()
    x = CASES["sparse_triple"][1]["x"]
    refusal = "table budget exceeded: table FeatureSet([0, 1, 2]) would materialize 2097152 cells (budget 2000000)"
    for overflow in ("sparse", "error"):
        with pytest.raises(kv.KelvarionError, match=re.escape(refusal)):
            model.tables(x, overflow=overflow)
