"""Stored model documents of a few hundred kilobytes whose explanation would build tables far past the budget,
and the rows to explain them on: each feature has 255 bins whose every border some tree cuts, so every feature
keeps 255 merged cells and a three-way table 16,581,375. Used by the tests and runnable as a script, which
writes one document to a file: python3 budget_documents.py KIND PATH."""

import itertools
import json
import sys

import numpy as np

import kelvarion._kelvarion as kv

N_BINS = 255
BORDERS = N_BINS - 2


def base_document(n_features, n_bins=N_BINS, rows=2000):
    """The document of a one-tree fit on `rows` uniform rows, its grids replaced by `n_bins` bins over the integer
    borders 0, 1, ... (bin b holds the values in (b - 2, b - 1]), and the rows."""
    x = np.random.default_rng(0).uniform(-1, n_bins - 2, (rows, n_features)).astype(np.float32)
    doc = json.loads(kv._Booster(n_trees=1).fit(x, x[:, 0].copy()).to_json())
    doc["model"]["grids"] = [{"borders": [float(b) for b in range(n_bins - 2)], "n_bins": n_bins, "missing_bin": 0}
                             for _ in range(n_features)]
    return doc, x


def tree(features, cuts, leaves, missing_left=False):
    return [0.5, {"splits": [{"axis": int(f), "bin_le": int(c), "missing_left": missing_left}
                             for f, c in zip(features, cuts)],
                  "leaves": [float(np.float32(v)) for v in leaves], "depth": len(features)}]


def cutting_trees(triples, n_borders=BORDERS):
    """Three-way trees of zero leaves, the triples taken in turn, each cutting its features at their next
    border: they give every feature of the triples all its borders and add nothing."""
    uses = {}
    trees = []
    features = {f for t in triples for f in t}
    k = 0
    while any(uses.get(f, 0) < n_borders for f in features):
        t = triples[k % len(triples)]
        cuts = [1 + uses.get(f, 0) % n_borders for f in t]
        for f in t:
            uses[f] = uses.get(f, 0) + 1
        trees.append(tree(t, cuts, [0.0] * 8))
        k += 1
    return trees


def sparse_triples(n_features):
    """Every triple of `n_features` features holds one tree that is non-zero in its eight low cells only (the
    missing cell and the first finite one of each feature): 8 non-zero cells of 16,581,375, which the sparse
    policy accepts. A 93 KB document for three features, 132 KB for four, 156 KB for five."""
    doc, x = base_document(n_features)
    triples = list(itertools.combinations(range(n_features), 3))
    trees = cutting_trees([triples[0], triples[-1]])
    trees += [tree(t, [1, 1, 1], [0.0] * 7 + [0.01 * (i + 1)], missing_left=True) for i, t in enumerate(triples)]
    doc["model"]["trees"] = trees
    return json.dumps(doc), x


def pair_covering_triples(n_features):
    """Triples of the features, every pair of features in at least one, taken greedily."""
    uncovered = set(itertools.combinations(range(n_features), 2))
    triples = []
    while uncovered:
        a, b = min(uncovered)
        best = max((c for c in range(n_features) if c not in (a, b)),
                   key=lambda c: (tuple(sorted((a, c))) in uncovered) + (tuple(sorted((b, c))) in uncovered))
        t = tuple(sorted((a, b, best)))
        uncovered -= set(itertools.combinations(t, 2))
        triples.append(t)
    return triples


def covering_triples(n_features=32):
    """Three-way trees of random leaves whose triples cover every pair of `n_features` features, each feature cut
    at every border: every triple is past one table's budget, and the pair tables that factoring sheds them into
    hold 496 x 65,025 = 32,252,400 cells for 32 features. About 815 KB."""
    doc, x = base_document(n_features)
    triples = pair_covering_triples(n_features)
    rng = np.random.default_rng(1)
    trees = cutting_trees(triples)
    for t in trees:
        t[1]["leaves"] = [float(np.float32(v)) for v in rng.standard_normal(8) * 0.01]
    doc["model"]["trees"] = trees
    return json.dumps(doc), x


def many_deferred(n_triples=5000, n_features=33, n_bins=130):
    """One three-way tree of random leaves for each of the first `n_triples` triples of `n_features` features
    with `n_bins` bins, each feature cut at every border: every triple's table (130^3 cells) is past one table's
    budget, so every set is factored. About 980 KB."""
    doc, x = base_document(n_features, n_bins)
    rng = np.random.default_rng(2)
    triples = list(itertools.islice(itertools.combinations(range(n_features), 3), n_triples))
    uses = [0] * n_features
    trees = []
    for t in triples:
        cuts = []
        for f in t:
            cuts.append(1 + uses[f] % (n_bins - 2))
            uses[f] += 1
        trees.append(tree(t, cuts, rng.standard_normal(8) * 0.01))
    doc["model"]["trees"] = trees
    return json.dumps(doc), x


def disjoint_pair_triples(n_features, n_triples):
    """`n_triples` triples of the features no two of which share a pair, taken greedily."""
    used = set()
    triples = []
    for t in itertools.combinations(range(n_features), 3):
        pairs = set(itertools.combinations(t, 2))
        if not pairs & used:
            used |= pairs
            triples.append(t)
        if len(triples) == n_triples:
            return triples
    raise ValueError("too few features")


def correction_within_trees(n_features=12, n_triples=16, n_bins=125):
    """Three-way trees of random leaves over 16 triples of 12 features of 125 bins, each feature cut at every
    border: 16 dense tables of 125^3 cells, 31,250,000 cells within the bank's 32,000,000. And a correction, as an
    outer-bagged fit lays it, over every feature and every pair of a triple (12 x 125 + 48 x 125^2 = 751,500
    cells): each a margin of a triple's table, which purification makes anyway."""
    doc, x = base_document(n_features, n_bins)
    triples = disjoint_pair_triples(n_features, n_triples)
    rng = np.random.default_rng(3)
    trees = cutting_trees(triples, n_bins - 2)
    for t in trees:
        t[1]["leaves"] = [float(np.float32(v)) for v in rng.standard_normal(8) * 0.01]
    sets = [(f,) for f in range(n_features)] + sorted({p for t in triples for p in itertools.combinations(t, 2)})
    identity = list(range(n_bins))
    doc["model"]["trees"] = trees
    doc["model"]["correction"] = {"tables": [
        {"axes": list(s), "shape": [n_bins] * len(s), "bin_to_cell": [identity] * len(s),
         "values": [float(v) for v in np.round(rng.standard_normal(n_bins ** len(s)) * 0.001, 6)]}
        for s in sets]}
    return json.dumps(doc), x


def feature_triples(n_features):
    """Triples of consecutive features that hold every feature, the last overlapping the one before."""
    starts = list(range(0, n_features - 2, 3))
    if starts[-1] + 3 < n_features:
        starts.append(n_features - 3)
    return [(s, s + 1, s + 2) for s in starts]


def sparse_corners(n_features, cut=90):
    """Every triple of `n_features` features holds one tree that is non-zero in its low corner only, the cells
    at or below bin `cut` of each feature: (cut + 1)^3 non-zero cells of 16,581,375, 4.5 % for cut 90, within the
    sparse policy's threshold. 364 triples for 14 features (about 300 KB), 2,024 for 24 (about 800 KB)."""
    doc, x = base_document(n_features)
    trees = cutting_trees(feature_triples(n_features))
    trees += [tree(t, [cut] * 3, [0.0] * 7 + [0.01 * (1 + i % 50)], missing_left=True)
              for i, t in enumerate(itertools.combinations(range(n_features), 3))]
    doc["model"]["trees"] = trees
    return json.dumps(doc), x


def every_triple(n_features=31):
    """One three-way tree of random leaves for every triple of `n_features` features, each feature cut at its
    next border in turn: for 31 features each keeps all 255 cells, every triple is factored and sheds into every
    pair, 465 x 65,025 = 30,236,625 pair cells, within the bank (about 1.8 MB). For 18 features each keeps 138
    cells, and the 816 triples (2.6 M cells each) shed into 153 pairs (about 340 KB)."""
    doc, x = base_document(n_features)
    rng = np.random.default_rng(4)
    uses = [0] * n_features
    trees = []
    for t in itertools.combinations(range(n_features), 3):
        cuts = []
        for f in t:
            cuts.append(1 + uses[f] % BORDERS)
            uses[f] += 1
        trees.append(tree(t, cuts, rng.standard_normal(8) * 0.01))
    doc["model"]["trees"] = trees
    return json.dumps(doc), x


def dense_classes(n_classes=3, n_triples=4, n_features=12, n_bins=125):
    """A multiclass document whose every class holds three-way trees of random leaves over `n_triples` triples
    of 12 features of 125 bins, each feature cut at every border: each class explains into dense tables of
    n_triples x 125^3 cells, 7,812,500 for 4 triples and 31,250,000 (within the bank) for 16."""
    doc, x = base_document(n_features, n_bins)
    disjoint = feature_triples(n_features)
    triples = disjoint if n_triples == len(disjoint) else disjoint_pair_triples(n_features, n_triples)
    rng = np.random.default_rng(5)
    if n_classes == 1:
        # The same trees as one class of a multiclass document, as a model of its own.
        trees = cutting_trees(triples, n_bins - 2)
        for t in trees:
            t[1]["leaves"] = [float(np.float32(v)) for v in rng.standard_normal(8) * 0.01]
        doc["model"]["trees"] = trees
        return json.dumps(doc), x
    y = np.arange(len(x)) % n_classes
    labels = [f"class{k}" for k in range(n_classes)]
    fitted = kv._Booster(n_trees=1).fit_multiclass(x, y.astype(np.float32), n_classes, labels)
    multi = json.loads(fitted.to_json())
    for cls in multi["model"]["classes"]:
        trees = cutting_trees(triples, n_bins - 2)
        for t in trees:
            t[1]["leaves"] = [float(np.float32(v)) for v in rng.standard_normal(8) * 0.01]
        cls["grids"] = doc["model"]["grids"]
        cls["trees"] = trees
    return json.dumps(multi), x


KINDS = {
    "correction": correction_within_trees,
    "sparse3": lambda: sparse_triples(3),
    "sparse4": lambda: sparse_triples(4),
    "sparse5": lambda: sparse_triples(5),
    "pairs32": covering_triples,
    "deferred5000": many_deferred,
    "corners14": lambda: sparse_corners(14),
    "corners24": lambda: sparse_corners(24),
    "triples31": every_triple,
    "triples18": lambda: every_triple(18),
    "classes3x4": lambda: dense_classes(3, 4),
    "class1x4": lambda: dense_classes(1, 4),
    "classes3x16": lambda: dense_classes(3, 16),
    "classes3x1": lambda: dense_classes(3, 1, n_features=3),
}

if __name__ == "__main__":
    text, rows = KINDS[sys.argv[1]]()
    with open(sys.argv[2], "w") as f:
        f.write(text)
    np.save(sys.argv[2] + ".rows.npy", rows)
