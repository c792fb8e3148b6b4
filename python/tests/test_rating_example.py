"""The main job, examples/rating_example.py: it runs end to end and draws its picture, the labels it names in
each categorical cell are the labels the model prices with that cell's relativity, its rebased tables price
every policy as the model does, and every wrong invocation ends in one line and exit code 2."""

import ast
import errno
import gzip
import io
import itertools
import json
import math
import os
import pty
import select
import signal
import stat
import struct
import subprocess
import sys
import threading
import time
import zipfile
from pathlib import Path

from matplotlib.transforms import Bbox

import numpy as np
import pytest

import kelvarion._kelvarion as kv
from conftest import as_from_a_shell

REPO = Path(__file__).resolve().parents[2]
EXAMPLE = REPO / "examples" / "rating_example.py"
sys.path.insert(0, str(EXAMPLE.parent))
import rating_cells  # noqa: E402
import rating_data  # noqa: E402
import rating_example  # noqa: E402
import rating_files  # noqa: E402


def split_outside_quotes(text, separator):
    """`text` split at each `separator` that is not within a quoted label (whose quotes are escaped inside)."""
    parts, start, quoted, i = [], 0, False, 0
    while i < len(text):
        if quoted and text[i] == "\\":
            i += 2
            continue
        if text[i] == '"':
            quoted = not quoted
        elif not quoted and text.startswith(separator, i):
            parts.append(text[start:i])
            i = start = i + len(separator)
            continue
        i += 1
    return parts + [text[start:]]


def read_label(shown):
    """A label as a name shows it, read back: "(empty)" the empty label, a quoted one with its escapes undone."""
    if shown == "(empty)":
        return ""
    return ast.literal_eval(shown) if shown.startswith('"') else shown


def name_parts(name):
    """A printed or drawn label cell's name read back: its labels, its rare labels, and whether it takes unseen
    labels."""
    name = name.removesuffix("  " + rating_example.BASE_MARK).removesuffix("  " + rating_example.EMPTY_MARK)
    labels, rare, unseen = [], [], False
    for part in split_outside_quotes(name, "; "):
        if part == "unseen labels":
            unseen = True
        elif part.startswith("rare: "):
            rare += [read_label(label) for label in split_outside_quotes(part.removeprefix("rare: "), ", ")]
        elif part != "missing":
            labels += [read_label(label) for label in split_outside_quotes(part, ", ")]
    return labels, rare, unseen


def named_labels(name):
    """The labels a printed or drawn cell name lists, rare ones included."""
    labels, rare, _ = name_parts(name)
    return labels + rare


def test_main_job_on_a_generated_portfolio_writes_its_picture(tmp_path):
    out = tmp_path / "pictures"  # not there yet: the job makes it
    # The package this process imported (the sanitized one in the test command's sanitizer pass).
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(os.path.dirname(kv.__file__)),
                                                       os.environ.get("PYTHONPATH", "")]))
    run = subprocess.run([sys.executable, str(EXAMPLE), "--synthetic", "20000", "--trees", "40", "--out", str(out)],
                         cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300, umask=0o027)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    path = (out / "rating_tables.png").resolve()
    assert f"picture: {path}" in lines
    assert stat.S_IMODE(path.stat().st_mode) == 0o640  # what the job's umask gives a new file
    assert run.stderr == ""  # not a terminal: no progress line

    png = path.read_bytes()
    assert png[:8] == b"\x89PNG\r\n\x1a\n" and png[12:16] == b"IHDR"
    assert struct.unpack(">II", png[16:24]) == (2000, 2200)  # 20 x 22 inches at 100 dpi, never cropped
    import matplotlib.image
    pixels = matplotlib.image.imread(path)  # decodes every chunk, so a truncated or corrupt file fails here
    assert pixels.shape[:2] == (2200, 2000)
    assert len(np.unique(pixels.reshape(-1, pixels.shape[2]), axis=0)) > 50  # drawn on, not a blank canvas

    # Generated data is said to be so, first and last.
    assert lines[0].startswith("data: SYNTHETIC: 20,000 generated policies with made-up effects")
    assert "SYNTHETIC" in lines[-1] and "not real rating tables" in lines[-1]

    # The printed categorical main effect lists every label of its factor in exactly one cell; its base level
    # reads 1.000, and it has no missing cell, which no label can reach.
    heading = next(i for i, line in enumerate(lines) if line.endswith("and the labels of each cell:"))
    factor = lines[heading].split()[2]
    head = next(i for i in range(heading, len(lines)) if lines[i].split()[-1:] == ["cell"])
    assert lines[head - 1].split() == ["only", "this", "factor", "moved", "its", "main-effect", "training", "holdout"]
    assert lines[head].split() == ["from", "the", "base", "policy", "table", "alone", "years", "policies", "cell"]
    rows = []
    for line in lines[head + 1:]:
        if not line.startswith("  ") or line.startswith("  ("):
            break
        rows.append(line.split(None, 4))
    listed = [label for row in rows for label in named_labels(row[4])]
    portfolio = rating_example.synthetic_portfolio(100)
    expected = set(portfolio.cat_x[rating_example.CATEGORICAL.index(factor)])
    assert sorted(listed) == sorted(expected)
    base = [row for row in rows if row[4].endswith(rating_example.BASE_MARK)]
    assert len(base) == 1 and base[0][:2] == ["1.000", "1.000"] and base[0][2] != "0"
    assert all(not row[4].startswith("missing") and not row[4].endswith(rating_example.EMPTY_MARK) for row in rows)

    # Every factor of the model is in the manual, each with the tables it enters, and every main effect has its
    # block of cells there, in that order.
    heading = next(i for i, line in enumerate(lines) if line.startswith("base levels,"))
    listed = [line.split()[0] for line in lines[heading + 2:heading + 2 + len(rating_example.NUMERIC +
                                                                                 rating_example.CATEGORICAL)]]
    assert listed == rating_example.NUMERIC + rating_example.CATEGORICAL
    with_main_effect = [line.split()[0] for line in lines[heading + 2:heading + 2 + len(listed)]
                        if "  main effect" in line]
    counted = next(line for line in lines if line.startswith("rating tables: ")).split("(")[1].split()[0]
    assert list(manual_blocks(lines)) == with_main_effect and len(with_main_effect) == int(counted) >= 6


def one_factor_model():
    """A Poisson fit on one categorical factor with eight common labels and two rare ones."""
    rng = np.random.default_rng(5)
    n = 3000
    labels = [f"Z{i}" for i in range(1, 11)]
    share = np.array([20, 16, 14, 12, 10, 9, 8, 6, 0.15, 0.1])
    effect = dict(zip(labels, [0.6, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.8, 2.5, 3.0]))
    zone = list(rng.choice(labels, size=n, p=share / share.sum()))
    exposure = rng.uniform(0.2, 1.0, n).astype(np.float32)
    claims = rng.poisson(0.1 * np.array([effect[z] for z in zone]) * exposure).astype(np.float32)
    x = np.zeros((n, 0), dtype=np.float32)
    model = kv._Booster(objective="poisson", n_trees=30, learning_rate=0.3).fit(
        x, claims, exposure=exposure, feature_names=["Zone"], cat_x=[zone])
    return model, x, zone, labels


def test_label_cells_price_every_label_with_its_cells_relativity():
    model, x, zone, labels = one_factor_model()
    doc = json.loads(model.to_json())["model"]
    export = json.loads(model.tables(x, cat_x=[zone]))
    (table,) = export["tables"]
    axis = table["axes"][0]
    mapping = rating_example.label_cells(doc, axis)
    assert set(mapping.cell_of) == set(labels)
    assert mapping.rare == {"Z9", "Z10"}  # too little weight to be encoded alone

    # Model predictions are exp(f0 + the main effect's value), scored in f32; the relativity is exp(value).
    asked = labels + ["never seen"]
    cells = [mapping.cell_of[label] for label in labels] + [mapping.unseen]
    predicted = model.predict(np.zeros((len(asked), 0), dtype=np.float32), cat_x=[asked]).astype(np.float64)
    relativities = np.asarray(table["relativities"])[cells]
    np.testing.assert_allclose(predicted / math.exp(export["f0"]), relativities, rtol=2e-6)
    assert len(set(cells)) >= 5 and len(set(relativities.round(6))) >= 5  # the cells really differ

    # The names show each label in its own cell, the rare ones as such, and where unseen labels go.
    names = rating_example.cell_names(doc, axis)
    assert names[0] == "missing" and len(names) == axis["cells"]
    assert {label: c for c, name in enumerate(names) for label in named_labels(name)} == mapping.cell_of
    assert "rare: Z9, Z10" in names[mapping.cell_of["Z9"]]
    assert "unseen labels" in names[mapping.unseen]


def label_doc(cells, rare=(), unseen=0):
    """A model document and an export axis of one label factor whose cells 1, 2, ... hold the labels of `cells`
    in turn and, in the cell after them, the `rare` labels folded together; a label never seen takes the cell
    `unseen` counts from 1."""
    levels = [{"label": f"level {k}", "members": list(held), "encoding": float(k)} for k, held in enumerate(cells)]
    if rare:
        levels.append({"label": rating_cells.RARE_LABEL, "members": list(rare), "encoding": float(len(cells))})
    encoder = {"raw": 0, "levels": levels, "base": float(unseen - 1)}
    doc = {"schema": {"cat_encoders": {"encoders": [encoder]}}}
    axis = {"raw": 0, "name": "Region", "borders": [k + 0.5 for k in range(len(levels) - 1)],
            "cells": len(levels) + 1}
    return doc, axis


# Labels that a plain list of names would mix up: the empty label and one written "(empty)", a label that reads as
# two and the two, a line end and a backslash and n, labels that read like the words of a name, quotes, a control
# character, labels that differ only by a space before or after them (a console line is cut at its end).
AWKWARD_CELLS = [[""], ["(empty)"], ["a, b"], ["a", "b"], ["x; unseen labels"], ["x"], ["B\n12"], ["B\\n12"],
                 ["rare: z"], ["unseen labels", "missing"], ['R "24"', "\x1b[31m"], ["(no label)", "C:\\"],
                 ["B1"], ["B1 "], [" B1"], ["B2", " B2 "]]


@pytest.mark.parametrize("unseen", [1, 2, 5, 6])
def test_label_cells_names_read_back_as_their_labels_whatever_the_labels(unseen, capsys):
    """Every label cell's name, as the manual prints it, reads back to its labels, its rare labels and whether it
    takes unseen labels, and no two cells share a name, also where the cell taking unseen labels holds the label
    "(empty)", or "x" beside a label "x; unseen labels". The names hold no character that is not printable, and
    the manual prints them as they are."""
    doc, axis = label_doc(AWKWARD_CELLS, rare=["z", "y, \r"], unseen=unseen)
    names = rating_example.cell_names(doc, axis)
    listed = lambda labels: sorted(labels, key=rating_cells._natural)  # noqa: E731
    expected = ([(listed(cell), [], k + 1 == unseen) for k, cell in enumerate(AWKWARD_CELLS)]
                + [([], listed(["z", "y, \r"]), False)])
    assert [name_parts(name) for name in names[1:]] == expected
    assert len(set(names)) == len(names)
    assert all(name.isprintable() for name in names), names
    assert names[1:3] == ["(empty)" + ("; unseen labels" if unseen == 1 else ""),
                          '"(empty)"' + ("; unseen labels" if unseen == 2 else "")]
    assert names[5:7] == ['"x; unseen labels"' + ("; unseen labels" if unseen == 5 else ""),
                          "x" + ("; unseen labels" if unseen == 6 else "")]
    assert names[13:] == ["B1", '"B1 "', '" B1"', '" B2 ", B2', 'rare: "y, \\r", z']
    rows = [["1.000", "1.000", "1", "1", name] for name in names[1:]]
    rating_example.print_table(None, rows, [True] * 4 + [False])
    assert [line.split("  ")[-1] for line in capsys.readouterr().out.splitlines()] == names[1:]


@pytest.mark.parametrize("blank", [0.2, 0.001], ids=["common", "rare"])
def test_an_empty_label_is_named_wherever_a_label_is_shown(capsys, blank):
    """A blank VehBrand is a label like any other, common or folded with the rare ones: its cell's name says
    "(empty)" where nothing would show, in the manual and on the picture's axis, and so does a policy's column."""
    import matplotlib.pyplot as plt
    from rating_picture import rating_figure

    rng = np.random.default_rng(8)
    n = 3000
    brand = list(rng.choice(["B1", "B2", "", "B12"], size=n, p=[0.5 - blank, 0.3, blank, 0.2]))
    effect = {"B1": 1.0, "B2": 1.5, "": 0.5, "B12": 2.5}
    exposure = rng.uniform(0.2, 1.0, n).astype(np.float32)
    claims = rng.poisson(0.2 * np.array([effect[b] for b in brand]) * exposure).astype(np.float32)
    x = np.zeros((n, 0), dtype=np.float32)
    model = kv._Booster(objective="poisson", n_trees=30, learning_rate=0.3).fit(
        x, claims, exposure=exposure, feature_names=["VehBrand"], cat_x=[brand])
    book = rating_example.Portfolio("book", "book", x, [brand], claims, exposure)
    doc, _, factors, export = rating_example.rebased_tables(model, book, book)
    (table,) = export["tables"]
    axis = table["axes"][0]
    names = rating_example.cell_names(doc, axis)
    labels = rating_example.label_cells(doc, axis)
    cell = labels.cell_of[""]
    assert ("" in labels.rare) == (blank < 0.01)
    parts = names[cell].split("; ")
    listed = next(p for p in parts if p.startswith("rare: ")) if "" in labels.rare else parts[0]
    assert "(empty)" in listed.removeprefix("rare: ").split(", ")
    assert all(name and not name.startswith((",", ";")) and ", ," not in name
                                                        for name in names)

    rating_example.print_manual(doc, export, factors)
    rows = manual_blocks(capsys.readouterr().out.splitlines())["VehBrand"][1]
    assert [named_labels(row[4]) for row in rows if "" in named_labels(row[4])] == [named_labels(names[cell])]
    policy = rating_example.Portfolio("book", "book", np.asarray([[5, 0, 55, 50, 7.1]], dtype=np.float32),
                                      [["D"], [""], ["Regular"], ["R11"]], np.zeros(1, dtype=np.float32),
                                      np.ones(1, dtype=np.float32))
    rating_example.print_policies(policy, np.asarray([0.1], dtype=np.float32), [0])
    assert capsys.readouterr().out.splitlines()[2].split()[5:8] == ["D", "(empty)", "Regular"]

    fig = rating_figure(export, doc, factors, 0.1, "an empty label")
    try:
        (ax,) = [a for a in fig.axes if a.get_title(loc="left").startswith("VehBrand:")]
        labels = [t.get_text().replace("\n", " ") for t in ax.get_xticklabels()]
        assert names[cell] in labels
    finally:
        plt.close(fig)


def test_numeric_cells_are_named_by_their_bounds():
    axis = {"raw": 0, "name": "BonusMalus", "borders": [51.0, 61.5, 100.0], "cells": 5}
    doc = {"schema": {"cat_encoders": {"encoders": []}}}
    assert rating_example.label_cells(doc, axis) is None
    assert rating_example.cell_names(doc, axis) == ["missing", "<= 51", "(51, 61.5]", "(61.5, 100]", "> 100"]
    # Density by the values of the data its borders came from, as rating_cells.csv bounds its cells.
    borders = np.log(np.asarray([200, 5000], dtype=np.float32))
    density = dict(axis, name="Density", borders=borders.tolist(), cells=4)
    values = np.asarray([150.0, 200.0, 5000.0, 7000.0])
    bounds = rating_files.numeric_bounds("Density", borders, rating_files.to_model("Density", values), values)
    assert rating_example.cell_names(doc, density, bounds) == ["missing", "<= 200", "(200, 5000]", "> 5000"]
    assert rating_example.cell_names(doc, dict(axis, borders=[], cells=2)) == ["missing", "all"]


def test_reading_the_data_file_gives_each_field_as_written(tmp_path):
    """The job's reader splits the whole file at once: every row keeps its fields, numbers are float() of their
    text rounded to float32 (Density as its logarithm), labels stay text (an apostrophe included), and a final
    line end or CRLF line ends add no row."""
    header = "IDpol,ClaimNb,Exposure,Area,VehPower,VehAge,DrivAge,BonusMalus,VehBrand,VehGas,Density,Region"
    rows = [
        "1,1,0.1,D,5,0,55,50,B12,Regular,1217,R82",
        "3,0,0.77,B,6,2,52,50,B12,Diesel,54,Provence-Alpes-Cotes-D'Azur",
        "10,2,0.09,F,4,17,29,90,B3,Regular,27000,R11",
    ]
    for name, text in [("lf", "\n".join([header] + rows) + "\n"), ("crlf", "\r\n".join([header] + rows))]:
        path = tmp_path / f"{name}.csv.gz"
        with gzip.open(path, "wt", newline="") as f:
            f.write(text)
        data = rating_example.read_fremtpl2(path)
        assert len(data) == 3
        fields = [row.split(",") for row in rows]
        index = {col: i for i, col in enumerate(header.split(","))}
        for j, col in enumerate(rating_example.NUMERIC):
            want = np.asarray([float(r[index[col]]) for r in fields], dtype=np.float32)
            if col == "Density":
                want = np.log(want)
            assert data.x[:, j].tobytes() == want.tobytes(), col
        for j, col in enumerate(rating_example.CATEGORICAL):
            assert data.cat_x[j] == [r[index[col]] for r in fields]
        assert data.claims.tolist() == [1.0, 0.0, 2.0]
        assert data.exposure.tobytes() == np.asarray([0.1, 0.77, 0.09], dtype=np.float32).tobytes()

    # An empty number of a rating factor is a missing value; an empty claim count is refused.
    path = tmp_path / "empty.csv.gz"
    with gzip.open(path, "wt", newline="") as f:
        f.write("\n".join([header, "1,1,0.1,D,5,,55,50,B12,Regular,1217,R82", "2,,0.5,D,5,1,55,50,B1,Diesel,9,R82"]))
    with pytest.raises(rating_example.DataError, match="line 3, column ClaimNb: '' is not a number"):
        rating_example.read_fremtpl2(path)
    with gzip.open(path, "wt", newline="") as f:
        f.write("\n".join([header, "1,1,0.1,D,5,,55,50,B12,Regular,1217,R82"]))
    assert np.isnan(rating_example.read_fremtpl2(path).x[0, rating_example.NUMERIC.index("VehAge")])


# ---- Base levels and rebasing -----------------------------------------------------------------------------


def small_book(n=6000, seed=3):
    """A generated book split 80/20 as the job splits it, and a Poisson fit of 40 trees on the training part."""
    data = rating_example.synthetic_portfolio(n, seed=seed)
    order = np.random.default_rng(0).permutation(n)
    train, holdout = data.take(order[: int(0.8 * n)]), data.take(order[int(0.8 * n):])
    model = kv._Booster(objective="poisson", n_trees=40, learning_rate=0.1, max_bin=32, min_data_in_leaf=50,
                        seed=1).fit(train.x, train.claims, exposure=train.exposure,
                                    feature_names=rating_example.NUMERIC + rating_example.CATEGORICAL,
                                    cat_x=train.cat_x)
    return model, train, holdout


def test_rebased_tables_price_every_policy_as_the_model_does():
    model, train, holdout = small_book()
    doc, unbased, factors, rebased = rating_example.rebased_tables(model, train, holdout)
    assert unbased["factored"] == [] and {len(t["feature_set"]) for t in unbased["tables"]} == {1, 2, 3}

    # The job bins policies as serving does: its cells give the export's own holdout counts, table by table.
    for table in rebased["tables"]:
        flat = np.zeros(len(holdout), dtype=np.int64)
        for axis in table["axes"]:
            flat = flat * axis["cells"] + rating_example.axis_cells(doc, axis, holdout)
        assert np.bincount(flat, minlength=len(table["support"])).tolist() == table["support"], table["feature_set"]

    # Every table reads exactly 1 at its factors' base levels, and rebasing moved those values into f0.
    for table in rebased["tables"]:
        coord = [factors[raw].base for raw in table["feature_set"]]
        assert np.asarray(table["relativities"]).reshape(table["shape"])[tuple(coord)] == 1.0
    main = {t["feature_set"][0]: t for t in rebased["tables"] if len(t["feature_set"]) == 1}
    before = {t["feature_set"][0]: t for t in unbased["tables"] if len(t["feature_set"]) == 1}
    for raw, table in main.items():
        old = np.asarray(before[raw]["relativities"])
        np.testing.assert_allclose(table["relativities"], old / old[factors[raw].base], rtol=1e-12)
    assert rebased["f0"] != unbased["f0"]

    # Base rate times the relativities of a policy's cells is the model's prediction, before and after; the
    # base rate is the prediction for a policy at every base level, which is exp(f0) after rebasing.
    predicted = model.predict(holdout.x, cat_x=holdout.cat_x).astype(np.float64)
    base = rating_example.base_policy(train, factors)
    base_rate = float(model.predict(base.x, cat_x=base.cat_x)[0])
    tol = 40 * 4 * 2.0**-23 + 2.0**-23  # the tables' exactness tolerance on the log scale, plus f32 output
    for export, rate in [(unbased, math.exp(unbased["f0"])), (rebased, base_rate)]:
        priced = rate * rating_example.policy_relativities(doc, export, holdout).prod(axis=0)
        np.testing.assert_allclose(priced, predicted, rtol=tol)
    np.testing.assert_allclose(base_rate, math.exp(rebased["f0"]), rtol=tol)
    for raw, factor in factors.items():
        assert rating_example.axis_cells(doc, factor.axis, base)[0] == factor.base


def test_base_level_is_the_cell_with_the_most_training_exposure():
    """Most policies sit in Z1 on short exposures, most years at risk in Z3: exposure decides."""
    rng = np.random.default_rng(11)
    zone = ["Z1"] * 3000 + ["Z2"] * 800 + ["Z3"] * 1200
    exposure = np.asarray([0.1] * 3000 + [0.5] * 800 + [0.9] * 1200, dtype=np.float32)
    effect = {"Z1": 0.5, "Z2": 1.0, "Z3": 2.0}
    claims = rng.poisson(0.2 * np.array([effect[z] for z in zone]) * exposure).astype(np.float32)
    x = np.zeros((len(zone), 0), dtype=np.float32)
    model = kv._Booster(objective="poisson", n_trees=20, learning_rate=0.3).fit(
        x, claims, exposure=exposure, feature_names=["Zone"], cat_x=[zone])
    book = rating_example.Portfolio("book", "book", x, [zone], claims, exposure)
    doc = json.loads(model.to_json())["model"]
    export = json.loads(model.tables(x, cat_x=[zone]))
    (factor,) = rating_example.factors_of(doc, export, book).values()
    cells = rating_example.label_cells(doc, factor.axis).cell_of
    assert len({cells["Z1"], cells["Z2"], cells["Z3"]}) == 3
    assert factor.base == cells["Z3"]
    assert factor.policies[cells["Z1"]] == 3000


def test_a_cell_has_no_policies_only_when_neither_training_nor_holdout_has_one(capsys):
    """Missing values in training only: their cell keeps its evidence; without them it has none."""
    rng = np.random.default_rng(2)
    n = 4000
    age = rng.uniform(18, 80, n).astype(np.float32)
    exposure = rng.uniform(0.2, 1.0, n).astype(np.float32)
    claims = rng.poisson(0.1 * np.exp(-0.03 * (age - 18)) * exposure).astype(np.float32)
    holdout_age = age[:500].reshape(-1, 1).copy()
    for with_missing in (True, False):
        x = age.reshape(-1, 1).copy()
        if with_missing:
            x[::10, 0] = np.nan
        model = kv._Booster(objective="poisson", n_trees=20, learning_rate=0.2).fit(
            x, claims, exposure=exposure, feature_names=["DrivAge"])
        doc = json.loads(model.to_json())["model"]
        book = rating_example.Portfolio("book", "book", x, [], claims, exposure)
        export = json.loads(model.tables(holdout_age))
        (table,) = export["tables"]
        (factor,) = rating_example.factors_of(doc, export, book).values()
        empty = rating_example.without_policies(table, factor)
        assert table["support"][0] == 0  # no holdout policy misses its age
        assert empty.tolist() == [not with_missing] + [False] * (len(empty) - 1)
        rating_example.print_manual(doc, export, {table["feature_set"][0]: factor})
        rows = capsys.readouterr().out.splitlines()[4:]  # below the words on the columns, heading and header
        assert rows[0].endswith("missing" + ("" if with_missing else "  " + rating_example.EMPTY_MARK))
        assert (rows[-1] == "  " + rating_example.EMPTY_NOTE) == (not with_missing)


def test_policies_table_keeps_its_columns_with_long_labels(capsys):
    x = np.asarray([[5, 0, 55, 50, math.log(1217.0)], [6, 2, 52, 50, math.log(54.0)]], dtype=np.float32)
    cat_x = [["D", "B"], ["B12", "B12"], ["Regular", "Diesel"], ["Rhone-Alpes", "Provence-Alpes-Cotes-D'Azur"]]
    book = rating_example.Portfolio("book", "book", x, cat_x, np.asarray([1, 0], dtype=np.float32),
                                    np.asarray([0.1, 0.77], dtype=np.float32))
    rating_example.print_policies(book, np.asarray([0.0731, 0.1202], dtype=np.float32), range(2))
    lines = capsys.readouterr().out.splitlines()
    header, rows = lines[1], lines[2:]
    assert len({len(line) for line in [header] + rows}) == 1  # every column as wide as its longest entry
    assert header.split()[-2:] == ["predicted", "frequency"] and "claims" in header.split()
    assert rows[0].split() == ["5", "0", "55", "50", "1,217", "D", "B12", "Regular", "Rhone-Alpes", "0.100", "1",
                               "0.0731"]
    assert rows[1].split()[4] == "54" and "Provence-Alpes-Cotes-D'Azur" in rows[1]


# ---- Wrong invocations ------------------------------------------------------------------------------------

FREQ_HEADER = "IDpol,ClaimNb,Exposure,Area,VehPower,VehAge,DrivAge,BonusMalus,VehBrand,VehGas,Density,Region"


def write_gz(path, lines):
    with gzip.open(path, "wt", newline="") as f:
        f.write("\n".join(lines) + "\n")
    return path


def freq_rows(n, exposure="0.5"):
    return [f"{i},{i % 3 == 0:d},{exposure},D,{4 + i % 8},{i % 15},{18 + i % 60},{50 + i % 40},B{1 + i % 5},"
            f"Regular,{100 + i},R{11 + i % 9}" for i in range(n)]


def unwritable_folder(tmp_path):
    """A folder the job cannot write into: one without write permission, or, for root, who writes through
    permissions, the read-only /sys; None where neither is refused."""
    locked = tmp_path / "locked"
    locked.mkdir()
    locked.chmod(0o500)
    for folder in (locked, Path("/sys")):
        try:
            (folder / "probe").touch()
            (folder / "probe").unlink()
        except OSError:
            return folder
    return None


def wrong_invocations(tmp_path):
    sev = write_gz(tmp_path / "sev.csv.gz", ["IDpol,ClaimAmount", "1,995.2", "3,1128.1"])
    ragged = write_gz(tmp_path / "ragged.csv.gz", [FREQ_HEADER] + freq_rows(3) + ["9,0,0.5,D,5"])
    text = write_gz(tmp_path / "text.csv.gz",
                    [FREQ_HEADER] + freq_rows(2) + ["9,0,0.5,D,five,0,55,50,B1,Regular,1,R11"])
    negative = write_gz(tmp_path / "negative.csv.gz", [FREQ_HEADER] + freq_rows(2000, exposure="-1"))
    plain = tmp_path / "plain.csv"
    plain.write_text(FREQ_HEADER + "\n")
    (tmp_path / "folder").mkdir()
    (tmp_path / "loop").symlink_to(tmp_path / "loop")
    locked = unwritable_folder(tmp_path)
    cases = [
        # arguments, whether the usage line comes first (a malformed command line), words the error line holds
        ([str(tmp_path / "nope" / "freMTPL2freq.csv.gz")], False,
         ["nope/freMTPL2freq.csv.gz: no such file", "--synthetic"]),
        ([str(tmp_path / "folder")], False, ["folder is a folder", "CSV file"]),
        ([str(sev)], False, ["sev.csv.gz is not the freMTPL2freq", "ClaimNb", "IDpol, ClaimAmount"]),
        ([str(plain)], False, ["plain.csv holds no policies, only its header"]),
        ([str(ragged)], False, ["ragged.csv.gz: line 5 has 5 fields where the header has 12"]),
        ([str(text)], False, ["text.csv.gz: line 4, column VehPower: 'five' is not a number"]),
        ([str(negative)], False, ["negative.csv.gz: line 2, column Exposure: '-1' cannot be used: exposure must be "
                                  "a finite number of years > 0"]),
        (["--synthetic", "1000", "--out", str(sev)], False, [f"argument --out: {sev} is a file, not a folder"]),
        (["--synthetic", "1000", "--out", str(sev / "pictures")], False, [f"{sev} is a file, not a folder"]),
        (["--synthetic", "1000", "--out", str(tmp_path / "loop" / "pictures")], False,
         [f"argument --out: cannot write into {tmp_path / 'loop' / 'pictures'}: Too many levels of symbolic links"]),
        (["--trees", "0"], True, ["argument --trees: expected a whole number from 1 to 100,000, got 0"]),
        (["--trees", "-5"], True, ["argument --trees: expected a whole number from 1 to 100,000, got -5"]),
        (["--trees", "100001"], True, ["argument --trees: expected a whole number from 1 to 100,000, got 100,001"]),
        (["--trees", "4294967295"], True, ["argument --trees", "got 4,294,967,295"]),
        (["--trees", "many"], True, ["argument --trees: expected a whole number, got 'many'"]),
        (["--synthetic", "10"], True, ["argument --synthetic: expected a whole number from 1,000 to 10,000,000, "
                                       "got 10"]),
        (["--synthetic", "5000", str(sev)], True, ["either DATA or --synthetic"]),
        (["--colour", "red"], True, ["unrecognized arguments: --colour"]),
    ]
    if locked is not None:
        cases.append((["--synthetic", "1000", "--out", str(locked / "pictures")], False,
                      [f"argument --out: cannot write into {locked}: Permission denied"]))
    if Path("/proc/self").is_dir():  # a folder that exists and takes no files
        cases.append((["--synthetic", "1000", "--out", "/proc"], False,
                      ["argument --out: cannot write into /proc: the folder takes no new files"]))
    return cases


def test_every_wrong_invocation_ends_in_one_error_line_with_exit_code_2_and_no_picture(tmp_path, capsys):
    """A malformed command line gets the usage line and one error line; anything else that stops the job (a
    file, a folder, the data) one error line alone. Each stops before the fit, the picture folder included."""
    for args, usage, words in wrong_invocations(tmp_path):
        out = tmp_path / "pictures"
        argv = [*args, "--out", str(out)] if "--out" not in args else args
        with pytest.raises(SystemExit) as stop:
            rating_example.main(["rating_example.py", *argv])
        captured = capsys.readouterr()
        lines = captured.err.splitlines()
        assert stop.value.code == 2, args
        assert len(lines) == 1 + usage, (args, captured.err)
        assert lines[0].startswith("usage: bash scripts/example.sh ") == usage, (args, captured.err)
        assert lines[-1].startswith("example.sh: error: "), (args, captured.err)
        assert all(word in lines[-1] for word in words), (args, lines[-1])
        assert captured.out == "", args  # refused before anything was fitted
        assert not out.exists(), args


def test_made_up_data_only_when_asked_or_when_the_default_file_is_absent(tmp_path, monkeypatch, capsys):
    titles = []
    monkeypatch.setattr(rating_example, "draw_rating_tables", lambda *a, **k: titles.append(a[5]))
    monkeypatch.setattr(rating_example, "DEFAULT_DATA", tmp_path / "absent.csv.gz")
    monkeypatch.setattr(rating_example, "synthetic_portfolio",
                        lambda n=4000, real=rating_example.synthetic_portfolio: real(min(n, 4000)))
    good = write_gz(tmp_path / "freq.csv.gz", [FREQ_HEADER] + freq_rows(3000))
    runs = [([], True, "the default data file"), (["--synthetic", "2000"], True, "asked for with --synthetic"),
            ([str(good)], False, None)]
    for args, synthetic, why in runs:
        assert rating_example.main(["rating_example.py", *args, "--trees", "5", "--out", str(tmp_path)]) == 0
        lines = capsys.readouterr().out.splitlines()
        assert lines[0].startswith("data: SYNTHETIC") == synthetic, args
        assert titles[-1].startswith("SYNTHETIC DATA, not a real portfolio") == synthetic, args
        assert ("SYNTHETIC" in lines[-1]) == synthetic
        if why:
            assert why in lines[0]
        else:
            assert lines[0] == f"data: freq ({good})" and "SYNTHETIC" not in titles[-1]  # named by its file


# ---- Rows the model cannot use --------------------------------------------------------------------------------

# A column, a value written in it that the model could neither be fitted nor judged on, and what the error line
# says of it after the value.
CANNOT = "cannot be used: "
BEYOND = "is beyond the float32 range the model reads"
NOT_A_NUMBER = ("is not a number (a number here is digits with a decimal point and an exponent at most, e.g. 0.75 "
                "or 1e-3)")
SPOILED = [
    ("ClaimNb", "-1", CANNOT + "claims must be a whole number >= 0"),
    ("ClaimNb", "nan", CANNOT + "claims must be a whole number >= 0; a policy whose claims are unknown cannot be "
                                "rated: leave it out of the file"),
    ("ClaimNb", "inf", CANNOT + "claims must be a whole number >= 0"),
    ("ClaimNb", "1.5", CANNOT + "claims must be a whole number >= 0"),  # a count of claims is whole
    ("ClaimNb", "1e39", BEYOND),  # an infinity to the model
    ("Exposure", "0", CANNOT + "exposure must be a finite number of years > 0"),
    ("Exposure", "-0.5", CANNOT + "exposure must be a finite number of years > 0"),
    ("Exposure", "1e-50", CANNOT + "exposure must be a finite number of years > 0"),  # 0 in float32
    ("Exposure", "NaN", CANNOT + "exposure must be a finite number of years > 0; a policy whose exposure is "
                                 "unknown cannot be rated: leave it out of the file"),
    ("Exposure", "inf", CANNOT + "exposure must be a finite number of years > 0"),
    ("Exposure", "1e400", BEYOND),  # beyond float64 too
    ("VehAge", "inf", CANNOT + "a rating factor must be finite (leave the field empty for an unknown value)"),
    ("VehAge", "nan", CANNOT + "a rating factor must be finite (leave the field empty for an unknown value)"),
    ("DrivAge", "-Infinity", CANNOT + "a rating factor must be finite (leave the field empty for an unknown value)"),
    ("BonusMalus", "1e39", BEYOND),
    ("BonusMalus", "-3.5e38", BEYOND),
    ("Density", "0", CANNOT + "Density must be finite and > 0, as the model uses its logarithm (leave the field "
                              "empty for an unknown value)"),
    ("Density", "-inf", CANNOT + "Density must be finite and > 0, as the model uses its logarithm (leave the field "
                                 "empty for an unknown value)"),
    ("VehPower", "1_5", "is not a number"),  # float() would read 15
    ("VehPower", "0x10", "is not a number"),
    ("VehPower", " 5", "is not a number"),
    ("VehPower", "\u0661\u0662", "is not a number"),  # Arabic-Indic 12, which float() reads
    ("VehPower", "\uff15", "is not a number"),  # a fullwidth 5
    ("VehPower", "5.", None),  # a number as written: no error
    ("Exposure", ".5e-1", None),
    ("ClaimNb", "2.0", None),
    ("ClaimNb", "", "is not a number"),
    ("ClaimNb", "abc", "is not a number"),
    ("VehPower", "VehPower", "is not a number"),
    # Words for an unknown value are told what to write instead, where the column may miss one.
    ("VehAge", "NA", NOT_A_NUMBER + "; leave the field empty for an unknown value"),
    ("Density", "N/A", NOT_A_NUMBER + "; leave the field empty for an unknown value"),
    ("BonusMalus", "null", NOT_A_NUMBER + "; leave the field empty for an unknown value"),
    ("DrivAge", ".", NOT_A_NUMBER + "; leave the field empty for an unknown value"),
    ("VehPower", "abc", NOT_A_NUMBER),  # not a word for an unknown value: no hint
    ("ClaimNb", "NA", NOT_A_NUMBER + "; a policy whose claims are unknown cannot be rated: leave it out of the file"),
    ("Exposure", "#N/A", NOT_A_NUMBER + "; a policy whose exposure is unknown cannot be rated: leave it out of the "
                                        "file"),
    # The name the library gives its level of rare labels, which it refuses in training without saying where.
    ("VehBrand", "__kelvarion_rare__", "is the name the library gives the level of rare labels (folded together "
                                       "for too little weight), not a label of the data; give the label another name"),
    ("Region", "__kelvarion_rare__ ", None),  # another label
]


def spoil(rows, row, column, text):
    """The rows with one field of one row written anew."""
    fields = rows[row].split(",")
    fields[FREQ_HEADER.split(",").index(column)] = text
    return rows[:row] + [",".join(fields)] + rows[row + 1:]


def test_a_row_the_model_cannot_use_is_refused_with_its_line_wherever_it_lands(tmp_path, capsys):
    """Each kind of bad value, on a line that lands in training and on one that lands in the holdout (where the
    library never looks), stops the job before the fit: one error line naming the file's line and column, exit
    code 2, no picture."""
    n = 2000
    rows = freq_rows(n)
    train_rows, holdout_rows = rating_example.split(n)
    assert len(set(train_rows) | set(holdout_rows)) == n
    out = tmp_path / "pictures"
    for column, text, words in SPOILED:
        for row in (int(train_rows[7]), int(holdout_rows[7])):
            path = write_gz(tmp_path / "spoiled.csv.gz", [FREQ_HEADER] + spoil(rows, row, column, text))
            if words is None:
                assert len(rating_example.read_fremtpl2(path)) == n
                continue
            with pytest.raises(SystemExit) as stop:
                rating_example.main(["rating_example.py", str(path), "--trees", "5", "--out", str(out)])
            captured = capsys.readouterr()
            assert stop.value.code == 2, (column, text, row)
            (line,) = captured.err.splitlines()
            assert line.startswith(f"example.sh: error: {path}: line {row + 2}, column {column}: {text!r} "
                                   f"{words}"), (line, row)
            if words.startswith(CANNOT) or words.startswith(NOT_A_NUMBER):  # the whole message: nothing after
                assert line.endswith(words), line
            assert captured.out == "" and not out.exists(), (column, text, row)

    # The first bad line is named, and in it the first bad column; an empty factor is a missing value, no error.
    spoiled = spoil(spoil(spoil(rows, 40, "Density", "0"), 40, "Exposure", "0"), 900, "ClaimNb", "-2")
    with pytest.raises(rating_example.DataError, match="line 42, column Exposure: '0' cannot be used"):
        rating_example.read_fremtpl2(write_gz(tmp_path / "two.csv.gz", [FREQ_HEADER] + spoiled))
    data = rating_example.read_fremtpl2(write_gz(tmp_path / "empty.csv.gz",
                                                 [FREQ_HEADER] + spoil(rows, 5, "Density", "")))
    assert np.isnan(data.x[5, rating_example.NUMERIC.index("Density")]) and len(data) == n


def test_a_library_error_that_names_a_row_gives_its_line_of_the_data(tmp_path, capsys, monkeypatch):
    """The library counts the shuffled training rows; were a bad row to reach it, the error line adds where that
    row is in the file. The reader's own refusal is switched off here so that the library sees the row."""
    monkeypatch.setattr(rating_data, "usable", lambda name, values, *_: np.ones(len(values), dtype=bool))
    n = 2000
    train_rows, _ = rating_example.split(n)
    k = 11
    row = int(train_rows[k])
    out = tmp_path / "pictures"
    for column, text, said in [("Exposure", "0", f"exposure[{k}] must be finite and > 0, got 0"),
                               ("ClaimNb", "-1", f"y[{k}] must be >= 0, got -1")]:
        path = write_gz(tmp_path / "spoiled.csv.gz", [FREQ_HEADER] + spoil(freq_rows(n), row, column, text))
        with pytest.raises(SystemExit) as stop:
            rating_example.main(["rating_example.py", str(path), "--trees", "5", "--out", str(out)])
        captured = capsys.readouterr()
        (line,) = captured.err.splitlines()
        assert stop.value.code == 2 and line.startswith("example.sh: error: invalid input: ")
        assert said in line and line.endswith(f"(training row {k} is line {row + 2} of {path})"), line
        assert not out.exists()


def test_row_names_in_library_messages_are_given_their_place_in_the_data():
    book = rating_example.Portfolio("book", "book", np.zeros((3, 0), np.float32), [], np.zeros(3, np.float32),
                                    np.ones(3, np.float32), path=Path("f.csv.gz"), rows=np.array([40, 7, 12]))
    made_up = rating_example.Portfolio("book", "book", np.zeros((3, 0), np.float32), [], np.zeros(3, np.float32),
                                       np.ones(3, np.float32), synthetic=True, rows=np.array([40, 7, 12]))
    cases = [
        (book, "poisson: y[1] must be >= 0, got -1", " (training row 1 is line 9 of f.csv.gz)"),
        (book, "invalid categorical row 2: y=NaN, weight=1", " (training row 2 is line 14 of f.csv.gz)"),
        (book, "weight[0] and weight[2], again weight[0]",
         " (training row 0 is line 42 of f.csv.gz; training row 2 is line 14 of f.csv.gz)"),
        (made_up, "categorical exposure[2] must be finite and > 0, got 0", " (training row 2 is generated policy 13)"),
        (book, "poisson: y[3] must be >= 0", ""),  # not a row of this book: left as it is
        (book, "max_bin must be <= 254, got 255", ""),
        (book, "monotone[1] must be -1, 0, or 1", ""),  # an index, but not of a row
    ]
    for portfolio, message, added in cases:
        assert rating_example.with_data_lines(message, portfolio, "training") == message + added


# ---- Copies of the data: plain, gzip or zip, quoted, with a byte-order mark, and what cannot be read ---------


def zipped(files):
    """A zip archive holding the files, given as (name, bytes), dated alike on every run."""
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        for name, content in files:
            z.writestr(zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0)), content,
                       compress_type=zipfile.ZIP_DEFLATED)
    return archive.getvalue()


def csv_bytes(lines, end="\n", quote=lambda i, field: False, bom=False, pack=None):
    """The lines as CSV bytes: fields quoted where quote(line, field) says (a quote inside doubled), `end` between
    lines and after the last, a byte-order mark first, packed by gzip or alone in a zip archive."""
    text = end.join(",".join('"' + f.replace('"', '""') + '"' if quote(i, f) else f for f in line.split(","))
                    for i, line in enumerate(lines)) + end
    raw = (("\ufeff" if bom else "") + text).encode("utf-8")
    return {None: raw, "gzip": gzip.compress(raw), "zip": zipped([("freMTPL2freq.csv", raw)])}[pack]


def with_column_first(lines, column):
    """The lines with `column` moved to the front."""
    j = FREQ_HEADER.split(",").index(column)
    return [",".join([f[j]] + f[:j] + f[j + 1:]) for f in (line.split(",") for line in lines)]


@pytest.mark.parametrize("pack", [None, "gzip", "zip"], ids=["plain", "gzip", "zip"])
@pytest.mark.parametrize("quote", [None, "every field", "one label"])
@pytest.mark.parametrize("end", ["\n", "\r\n"], ids=["LF", "CRLF"])
@pytest.mark.parametrize("first", ["IDpol", "ClaimNb"])
def test_every_copy_of_the_data_reads_alike(tmp_path, pack, quote, end, first):
    """Plain, gzip or alone in a zip archive, whatever the file's name; fields in double quotes or not; LF or CRLF;
    a byte-order mark before whichever column comes first: the policies read are the same, field for field."""
    rows = freq_rows(50)
    want = rating_example.read_fremtpl2(write_gz(tmp_path / "reference.csv.gz", [FREQ_HEADER] + rows))
    lines = with_column_first([FREQ_HEADER] + rows, first)
    quoted = {None: lambda i, f: False, "every field": lambda i, f: True,
              "one label": lambda i, f: f == "Regular" and i == 3}[quote]
    path = tmp_path / "copy.csv"  # the name says plain CSV; the first bytes decide
    path.write_bytes(csv_bytes(lines, end, quoted, bom=True, pack=pack))
    data = rating_example.read_fremtpl2(path)
    assert data.x.tobytes() == want.x.tobytes() and data.cat_x == want.cat_x
    assert data.claims.tobytes() == want.claims.tobytes() and data.exposure.tobytes() == want.exposure.tobytes()
    assert set(data.cat_x[rating_example.CATEGORICAL.index("VehGas")]) == {"Regular"}  # "Regular" is Regular


def test_quoted_fields_hold_commas_quotes_and_line_ends_and_lines_are_counted_as_the_file_has_them(tmp_path):
    """A quoted label may hold a comma, a doubled quote or a line end; a policy on a later line is then still
    named by its true line of the file."""
    rows = freq_rows(6)
    labels = ['R1, "north"', "R2\nsouth"]
    lines = [FREQ_HEADER] + [spoil(rows, k, "Region", "@") [k] for k in range(6)]
    text = "\n".join(lines).replace("@", '"R1, ""north"""', 1).replace("@", '"R2\nsouth"', 1)
    path = tmp_path / "quoted.csv"
    path.write_text(text + "\n")
    data = rating_example.read_fremtpl2(path)
    assert data.cat_x[rating_example.CATEGORICAL.index("Region")][:3] == labels + ["@"]
    spoiled = text.split("\n")
    spoiled[6] = spoiled[6].replace(",0.5,", ",x,", 1)  # the 5th policy, on line 7 of the file
    path.write_text("\n".join(spoiled) + "\n")
    with pytest.raises(rating_example.DataError, match=r"quoted.csv: line 7, column Exposure: 'x' is not a number"):
        rating_example.read_fremtpl2(path)
    assert data.where(4) == f"line 7 of {path}"


LATIN = "9,0,0.5,D,5,1,20,50,B1,Regular,10,Île-de-France".encode("latin-1")
UNREADABLE = [
    # what the file holds, what the error line says after the path
    (b"", " is empty; expected the freMTPL2freq CSV (plain, gzip or zip)"),
    (gzip.compress(b"", mtime=0), " is empty; expected the freMTPL2freq CSV (plain, gzip or zip)"),
    (b"\n\n", " holds only blank lines"),
    (b"\x1f\x8bnot gzip at all", ": cannot be read ("),
    (gzip.compress(FREQ_HEADER.encode() + b"\n" + b"1,0,0.5,D,5,1,20,50,B1,Regular,10,R11\n", mtime=0)[:-9],
     ": cannot be read ("),
    ("\n".join([FREQ_HEADER] + freq_rows(3)).encode() + b"\n" + LATIN + b"\n",
     ": line 5 holds bytes that are not UTF-8 text (ce at byte 35 of the line)"),
    (b"\xff" + FREQ_HEADER.encode(), ": line 1 holds bytes that are not UTF-8 text"),
    ("\n".join([FREQ_HEADER] + freq_rows(3) + [""] + freq_rows(2)).encode(),
     ": line 5 is blank; a line holds one policy"),
    ("\n".join([FREQ_HEADER] + freq_rows(3) + [FREQ_HEADER] + freq_rows(2)).encode(),
     ": line 5 repeats the header line"),
    ("\n".join([FREQ_HEADER] + freq_rows(3) + ["9,0"]).encode(), ": line 5 has 2 fields where the header has 12"),
    ("\n".join([FREQ_HEADER] + freq_rows(3) + ["   "]).encode(), ": line 5 has 1 field where the header has 12"),
    ("\n".join([FREQ_HEADER] + freq_rows(3) + ['9,0,0.5,"D"x,5,1,20,50,B1,Regular,10,R11']).encode(),
     ": line 5 is not CSV as the standard writes it: ',' expected after '\"'"),
    ("\n".join([FREQ_HEADER] + freq_rows(3) + ['9,0,0.5,"D,5,1,20,50,B1,Regular,10,R11'] + freq_rows(2)).encode(),
     ": line 5 is not CSV as the standard writes it: unexpected end of data"),
    (b"\n" + FREQ_HEADER.encode(), ": line 1 is blank where the header should be"),
    (("\ufeff" + FREQ_HEADER.replace("ClaimNb", "Claims")).encode(),
     " is not the freMTPL2freq frequency data: it lacks the column ClaimNb (its header: IDpol, Claims, "),
    # Zip archives: read when they hold one file, which is then the CSV whose lines are named.
    (zipped([]), " is a zip archive holding no file; expected one holding the freMTPL2freq CSV alone"),
    (zipped([("freMTPL2freq.csv", b"IDpol\n"), ("notes.txt", b"")]),
     " is a zip archive holding 2 files (freMTPL2freq.csv and notes.txt); expected one holding the freMTPL2freq "
     "CSV alone"),
    (zipped([(f"part{i}.csv", b"") for i in range(6)]),
     " is a zip archive holding 6 files (part0.csv, part1.csv, part2.csv, part3.csv and 2 more)"),
    (zipped([("[Content_Types].xml", b""), ("xl/workbook.xml", b""), ("xl/worksheets/sheet1.xml", b"")]),
     " is an Excel workbook (xlsx), not a CSV; save its sheet as CSV (comma-separated, UTF-8)"),
    (zipped([("inner.zip", zipped([("freMTPL2freq.csv", b"")]))]),
     " is a zip archive holding inner.zip, itself a zip archive"),
    (zipped([("freMTPL2freq.csv", FREQ_HEADER.encode() * 40)])[:-40], ": cannot be read as a zip archive ("),
    (zipped([("data/", b""), ("data/freMTPL2freq.csv", "\n".join([FREQ_HEADER] + freq_rows(3) + ["9,0"]).encode()),
             ("__MACOSX/data/._freMTPL2freq.csv", b"\0\5\26\7")]),
     ": line 5 has 2 fields where the header has 12"),
    # Fields separated otherwise than by commas, as a spreadsheet set to decimal commas saves them.
    ("\n".join(line.replace(",", ";").replace(";0.5;", ";0,5;") for line in [FREQ_HEADER] + freq_rows(3)).encode(),
     " has its fields separated by ';', as a spreadsheet set to decimal commas saves them; the job reads "
     "comma-separated files with a '.' decimal point"),
    ("\n".join(";".join(f'"{f}"' for f in line.split(",")) for line in [FREQ_HEADER] + freq_rows(3)).encode(),
     " has its fields separated by ';'"),
    ("\n".join(line.replace(",", "\t") for line in [FREQ_HEADER] + freq_rows(3)).encode(),
     " has its fields separated by tabs"),
]


def refusal(tmp_path, capsys, content, name="data.csv"):
    """The job's one error line for a data file holding `content`, after its 'example.sh: error: <path>'."""
    path = tmp_path / name
    path.write_bytes(content)
    out = tmp_path / "pictures"
    with pytest.raises(SystemExit) as stop:
        rating_example.main(["rating_example.py", str(path), "--trees", "5", "--out", str(out)])
    captured = capsys.readouterr()
    (line,) = captured.err.splitlines()
    assert stop.value.code == 2 and captured.out == "" and not out.exists()
    assert line.isprintable(), line  # no NUL, escape or other control byte reaches the terminal
    prefix = f"example.sh: error: {path}"
    assert line.startswith(prefix), line
    return line[len(prefix):]


@pytest.mark.parametrize("content, said", UNREADABLE)
def test_a_file_that_cannot_be_read_is_named_with_its_line_and_what_is_wrong(tmp_path, capsys, content, said):
    said_of_it = refusal(tmp_path, capsys, content)
    assert said_of_it.startswith(said), said_of_it


# Problems put on lines of a 3,000-policy file (its line numbers, the header being line 1): each case lists them
# and the line and column the error must name, the first of the file whatever its kind.
ORDERS = [
    ([(1000, "ClaimNb", "abc"), (2000, "VehPower", "x")], "line 1000, column ClaimNb"),
    ([(2000, "ClaimNb", "abc"), (1000, "VehPower", "x")], "line 1000, column VehPower"),
    ([(100, "Exposure", "0"), (200, "ClaimNb", "abc")], "line 100, column Exposure"),
    ([(200, "Exposure", "0"), (100, "ClaimNb", "abc")], "line 100, column ClaimNb"),
    ([(300, "Density", "-1"), (300, "VehPower", "1_5"), (300, "Exposure", "0")], "line 300, column Exposure"),
    ([(300, "Density", "1e39"), (300, "VehAge", "x")], "line 300, column VehAge"),
    ([(50, "Region", "(a blank line)"), (40, "BonusMalus", "inf")], "line 40, column BonusMalus"),
    ([(50, "Region", "(a blank line)"), (60, "BonusMalus", "inf")], "line 50 is blank"),
    ([(70, "Region", "(the header)"), (80, "ClaimNb", "1.5")], "line 70 repeats the header line"),
    ([(70, "Region", "(the header)"), (60, "ClaimNb", "1.5")], "line 60, column ClaimNb"),
    ([(90, "Region", "(bad bytes)"), (89, "Exposure", "-1")], "line 89, column Exposure"),
    ([(90, "Region", "(bad bytes)"), (91, "Exposure", "-1")], "line 90 holds bytes that are not UTF-8 text"),
    ([(2999, "Region", "(two fields)"), (3001, "Exposure", "-1")], "line 2999 has 2 fields"),
]


@pytest.mark.parametrize("problems, said", ORDERS)
def test_the_first_offending_line_is_named_whatever_is_wrong_with_it(tmp_path, problems, said):
    lines = [FREQ_HEADER.encode()] + [row.encode() for row in freq_rows(3000)]
    for line, column, text in problems:
        whole = {"(a blank line)": b"", "(the header)": FREQ_HEADER.encode(), "(two fields)": b"9,0",
                 "(bad bytes)": LATIN}.get(text)
        lines[line - 1] = whole if whole is not None else spoil(freq_rows(3000), line - 2, column, text)[line - 2] \
            .encode()
    path = tmp_path / "spoiled.csv"
    path.write_bytes(b"\n".join(lines) + b"\n")
    with pytest.raises(rating_example.DataError) as error:
        rating_example.read_fremtpl2(path)
    assert str(error.value).startswith(f"{path}: {said}"), str(error.value)


# A portfolio the job cannot rate, and what the one error line says: refused before any fit.
def claims_on(n, which):
    rows = freq_rows(n)
    train, holdout = rating_example.split(n)
    keep = {"none": [], "training only": train, "holdout only": holdout}[which]
    claims = np.zeros(n, dtype=int)
    claims[keep] = 1
    return [spoil([row], 0, "ClaimNb", str(c))[0] for row, c in zip(rows, claims)]


UNRATABLE = [
    (freq_rows(1), "holds 1 policy; the job rates a portfolio of at least 1,000"),
    (freq_rows(5), "holds 5 policies; the job rates a portfolio of at least 1,000"),
    (freq_rows(999), "holds 999 policies"),
    (claims_on(3000, "none"), "the 2,400 training policies (80%) hold no claim"),
    (claims_on(3000, "holdout only"), "the 2,400 training policies (80%) hold no claim"),
    (claims_on(3000, "training only"), "the 600 holdout policies (20%) hold no claim"),
]


@pytest.mark.parametrize("rows, said", UNRATABLE)
def test_a_portfolio_the_job_cannot_rate_is_refused_before_any_fit(tmp_path, capsys, rows, said):
    path = write_gz(tmp_path / "book.csv.gz", [FREQ_HEADER] + rows)
    out = tmp_path / "pictures"
    with pytest.raises(SystemExit) as stop:
        rating_example.main(["rating_example.py", str(path), "--out", str(out)])
    captured = capsys.readouterr()
    (line,) = captured.err.splitlines()
    assert stop.value.code == 2 and line.startswith(f"example.sh: error: {path}"), line
    assert said in line, line
    assert captured.out == "" and not out.exists()  # no fit: not even the data line is printed
    assert len(rating_example.read_fremtpl2(path)) == len(rows)  # the file reads: it is the portfolio refused


# ---- Processes: the library's processor level, Ctrl-C ---------------------------------------------------------


def job_env(**extra):
    return dict(os.environ, PYTHONPATH=os.pathsep.join([str(REPO / "python"), os.environ.get("PYTHONPATH", "")]),
                **extra)


@pytest.mark.parametrize("builds", [True, False], ids=["build works", "build fails"])
def test_the_script_keeps_the_build_off_standard_output(tmp_path, builds):
    """scripts/example.sh in a copy of the repository whose set-up prints as cmake and ninja do and whose job
    prints one line: standard output holds the job's line alone; a build that fails shows its lines on standard
    error, says so and gives its exit code, and the job does not run."""
    (tmp_path / "scripts").mkdir()
    (tmp_path / "examples").mkdir()
    (tmp_path / "scripts" / "example.sh").write_bytes((REPO / "scripts" / "example.sh").read_bytes())
    (tmp_path / "scripts" / "setup.sh").write_text(
        'echo "-- Configuring done"\necho "ninja: no work to do."\necho "warning: a compiler word" >&2\n'
        f'[ "$1" = _kelvarion ] && exit {0 if builds else 3}\n')
    (tmp_path / "examples" / "rating_example.py").write_text('import sys\nprint("the job", *sys.argv[1:])\n')
    logs = tmp_path / "tmp"
    logs.mkdir()
    run = subprocess.run(["bash", str(tmp_path / "scripts" / "example.sh"), "--trees", "5"], cwd=tmp_path,
                         env=dict(os.environ, TMPDIR=str(logs)), capture_output=True, text=True, timeout=60)
    if builds:
        assert (run.returncode, run.stdout, run.stderr) == (0, "the job --trees 5\n", "")
        assert list(logs.iterdir()) == []  # the log of a build that worked is not kept
    else:
        assert run.returncode == 3 and run.stdout == ""
        lines = run.stderr.splitlines()
        assert lines[:3] == ["-- Configuring done", "ninja: no work to do.", "warning: a compiler word"]
        assert lines[3].startswith("example.sh: error: the build failed (exit code 3); its output is above, and "
                                   "kept in ") and len(lines) == 4
        (log,) = logs.iterdir()
        assert lines[3].endswith(f"kept in {log}") and log.read_text().splitlines() == lines[:3]


@pytest.mark.parametrize("builds", [True, False], ids=["build works", "build fails"])
def test_the_script_ends_with_the_build_or_the_jobs_exit_code_whatever_became_of_its_console(tmp_path, builds):
    """scripts/example.sh with standard output and standard error one pipe whose reader has quit, as `2>&1 | head`
    leaves it: a failed build's lines and error line fail to reach it, and the script still ends with the build's
    exit code, not a closed pipe's, without running the job; after a build that works, the job's own."""
    (tmp_path / "scripts").mkdir()
    (tmp_path / "examples").mkdir()
    (tmp_path / "scripts" / "example.sh").write_bytes((REPO / "scripts" / "example.sh").read_bytes())
    (tmp_path / "scripts" / "setup.sh").write_text(f'seq 100000\nexit {0 if builds else 3}\n')
    (tmp_path / "examples" / "rating_example.py").write_text(
        'import pathlib, sys\npathlib.Path("ran").touch()\nsys.exit(7)\n')
    read, write = os.pipe()
    os.close(read)
    try:
        run = subprocess.run(["bash", str(tmp_path / "scripts" / "example.sh")], cwd=tmp_path, stdout=write,
                             stderr=write, env=dict(os.environ, TMPDIR=str(tmp_path)), timeout=60)
    finally:
        os.close(write)
    assert run.returncode == (7 if builds else 3)
    assert (tmp_path / "ran").exists() == builds


@pytest.mark.parametrize("sig, code, said", [("SIGTERM", 143, "terminated\n"), ("SIGINT", 130, "interrupted\n"),
                                             ("SIGHUP", 129, "")])
def test_a_signal_during_the_build_ends_it_and_takes_its_log_away(tmp_path, sig, code, said):
    """scripts/example.sh stopped during a build that takes long: a kill sent to the script alone, Ctrl-C, or a
    closed terminal ends the build at once with its processes, removes the build's log, says so (a closed terminal
    has no one to tell) and never starts the job."""
    (tmp_path / "scripts").mkdir()
    (tmp_path / "examples").mkdir()
    (tmp_path / "scripts" / "example.sh").write_bytes((REPO / "scripts" / "example.sh").read_bytes())
    (tmp_path / "scripts" / "setup.sh").write_text('sleep 300 &\necho $! > builder\nwait\n')
    (tmp_path / "examples" / "rating_example.py").write_text('import pathlib\npathlib.Path("ran").touch()\n')
    logs = tmp_path / "tmp"
    logs.mkdir()
    script = subprocess.Popen(as_from_a_shell(["bash", str(tmp_path / "scripts" / "example.sh")]), cwd=tmp_path,
                              env=dict(os.environ, TMPDIR=str(logs)), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
    try:
        deadline = time.monotonic() + 60
        while not (tmp_path / "builder").exists() or not (tmp_path / "builder").read_text().endswith("\n"):
            assert time.monotonic() < deadline and script.poll() is None
            time.sleep(0.01)
        builder = int((tmp_path / "builder").read_text())
        assert len(list(logs.iterdir())) == 1
        script.send_signal(getattr(signal, sig))
        out, err = script.communicate(timeout=30)  # the build's 300 s are not waited for
    finally:
        script.kill()
    assert (script.returncode, out, err) == (code, "", said)
    assert list(logs.iterdir()) == [] and not (tmp_path / "ran").exists()
    with pytest.raises(ProcessLookupError):
        for _ in range(500):  # the build's own process ends with it (reaped by its parent or init)
            os.kill(builder, 0)
            with open(f"/proc/{builder}/stat") as stat_file:
                if stat_file.read().split(")")[1].split()[0] == "Z":
                    raise ProcessLookupError
            time.sleep(0.01)


def test_a_library_that_cannot_load_is_one_error_line(tmp_path):
    out = tmp_path / "pictures"
    run = subprocess.run([sys.executable, str(EXAMPLE), "--synthetic", "1000", "--trees", "5", "--out", str(out)],
                         cwd=tmp_path, env=job_env(KELVARION_CPU="avx3"), capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 2 and run.stdout == ""
    assert run.stderr.splitlines() == [
        'example.sh: error: the library cannot be loaded: invalid config: KELVARION_CPU="avx3" names no '
        "processor level; use avx512, avx2 or baseline, or leave it unset for the processor's best"]
    assert not out.exists()


# ---- A console that goes away ------------------------------------------------------------------------------

CONSOLE_RUN = ["--synthetic", "1000", "--trees", "50"]


@pytest.fixture(scope="module")
def job_script(tmp_path_factory):
    """scripts/example.sh in a copy of the repository whose set-up builds nothing, running the real job with the
    module this process imported; and the files of a run whose console stayed, to compare with."""
    root = tmp_path_factory.mktemp("repo")
    (root / "scripts").mkdir()
    (root / "scripts" / "example.sh").write_bytes((REPO / "scripts" / "example.sh").read_bytes())
    (root / "scripts" / "setup.sh").write_text('echo "ninja: no work to do."\n')
    (root / "examples").symlink_to(REPO / "examples")
    (root / "python").symlink_to(os.path.dirname(os.path.dirname(kv.__file__)))
    commands = {"script": ["bash", str(root / "scripts" / "example.sh"), *CONSOLE_RUN, "--out"],
                "job": [sys.executable, str(root / "examples" / "rating_example.py"), *CONSOLE_RUN, "--out"]}
    reference = root / "reference"
    run = subprocess.run([*commands["script"], str(reference)], capture_output=True, timeout=300)
    assert run.returncode == 0 and run.stderr == b"", run.stderr
    assert len(run.stdout.split(b"\n", 1)[1]) > 4096  # more past its first line than a pipe of one page holds
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(root / "python"), os.environ.get("PYTHONPATH", "")]))
    return commands, env, {p.name: p.read_bytes() for p in reference.iterdir()}


def small_pipe():
    """A pipe that holds one page: a job that writes more than that past what is read waits on it."""
    import fcntl

    read, write = os.pipe()
    fcntl.fcntl(write, fcntl.F_SETPIPE_SZ, 4096)
    return read, write


def read_line(fd):
    line = b""
    while not line.endswith(b"\n"):
        byte = os.read(fd, 1)
        assert byte, line
        line += byte
    return line


def catches_hangup(pid):
    """Whether the process is the job (the script hands its process over to it) and has its own handler of SIGHUP,
    as the job installs before anything else; the script's own handler ends the build."""
    with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
        if b"rating_example.py" not in cmdline.read():
            return False
    with open(f"/proc/{pid}/status") as status:
        caught = next(line for line in status if line.startswith("SigCgt:"))
    return int(caught.split()[1], 16) >> (signal.SIGHUP - 1) & 1


def close_after_first_line(job, console):
    assert read_line(console).startswith(b"data: SYNTHETIC: 1,000 generated policies")
    os.close(console)


def close_at_once(job, console):
    os.close(console)


def hang_up(job, console):
    """The terminal closes: the job, waiting on a terminal whose output is stopped, has its hangup (SIGHUP, which
    a closed terminal sends) and then its terminal's other end closed, so that every later write fails (EIO)."""
    deadline = time.monotonic() + 120
    while not catches_hangup(job.pid):
        assert time.monotonic() < deadline and job.poll() is None
        time.sleep(0.01)
    job.send_signal(signal.SIGHUP)
    os.close(console)


def a_console(how):
    """Standard output and standard error for the job, and what to do with the console once it runs."""
    if how in ("a pipe closed after its first line", "one pipe for both, closed after its first line",
               "a pipe closed before the job writes"):
        read, write = small_pipe()
        err = write if how.startswith("one pipe") else subprocess.PIPE
        return write, err, read, close_at_once if "before" in how else close_after_first_line
    if how == "a terminal that closes":
        import termios

        master, slave = pty.openpty()
        termios.tcflow(slave, termios.TCOOFF)  # its first line waits until the terminal closes
        return slave, subprocess.PIPE, master, hang_up
    if how == "a full disk":
        return open("/dev/full", "wb"), subprocess.PIPE, None, None
    if how == "closed standard output":
        return "closed", subprocess.PIPE, None, None
    if how == "closed standard error":
        return subprocess.PIPE, "closed", None, None
    raise AssertionError(how)


CONSOLES = [
    # how the console goes, the exit code, what standard error holds
    ("a pipe closed after its first line", 141, ""),
    ("one pipe for both, closed after its first line", 141, None),
    ("a pipe closed before the job writes", 141, ""),
    ("a terminal that closes", 129, ""),
    ("a full disk", 2, "example.sh: error: cannot write standard output: No space left on device; the job went on "
                       "without it and wrote its picture and files\n"),
    ("closed standard output", 2, "example.sh: error: cannot write standard output: Bad file descriptor; the job went "
                                  "on without it and wrote its picture and files\n"),
    ("closed standard error", 0, None),
]


@pytest.mark.parametrize("how, code, err", CONSOLES, ids=[c[0] for c in CONSOLES])
def test_a_console_that_goes_away_stops_the_printing_and_the_job_writes_every_file(tmp_path, job_script, how, code,
                                                                                   err):
    """The job, through scripts/example.sh, its console gone early (a reader such as `head -1` that quits, a closed
    terminal, a full disk, a closed descriptor): no traceback, the picture and the four files as a run with its
    console writes them, and the exit code a shell shows for a command its closed pipe (141) or terminal (129)
    ended; other failures of standard output are one error line and exit code 2. Standard error alone, which holds
    no output of a job that ends well, changes nothing."""
    commands, env, reference = job_script
    out = tmp_path / "out"
    stdout, stderr, console, act = a_console(how)
    close = {"stdout": stdout == "closed", "stderr": stderr == "closed"}
    # A closed descriptor reaches the job itself only without the script: bash reads a script from the lowest free
    # descriptor, which the job then inherits in place of the closed one.
    command = commands["job" if any(close.values()) else "script"]

    shut = [fd for fd, name in ((1, "stdout"), (2, "stderr")) if close[name]]
    job = subprocess.Popen(as_from_a_shell([*command, str(out)], closed=shut), cwd=tmp_path, env=env,
                           stdout=subprocess.DEVNULL if close["stdout"] else stdout,
                           stderr=subprocess.DEVNULL if close["stderr"] else stderr)
    for end in dict.fromkeys((stdout, stderr)):  # the job's ends of its console, held by the job alone
        if isinstance(end, int) and end >= 0:
            os.close(end)
        elif hasattr(end, "close"):
            end.close()
    try:
        if act is not None:
            act(job, console)
        printed, written = job.communicate(timeout=300)
    finally:
        job.kill()
    assert job.returncode == code, (how, written)
    if err is not None:
        assert written.decode() == err, how
    assert b"Traceback" not in (written or b"")
    assert {p.name: p.read_bytes() for p in out.iterdir()} == reference, how


class BrokenConsole(io.StringIO):
    """Standard output whose reader goes away at the first line that starts with `at`: from there on every write
    fails with a closed pipe's error."""

    def __init__(self, at):
        super().__init__()
        self.at, self.gone = at, False

    def write(self, text):
        self.gone = self.gone or text.startswith(self.at)
        if self.gone:
            raise BrokenPipeError(errno.EPIPE, os.strerror(errno.EPIPE))
        return super().write(text)


@pytest.mark.parametrize("at", ["fitting ", "the manual,", "export: "],
                         ids=["as the fit starts", "in the manual", "once the files are written"])
def test_the_job_goes_on_from_wherever_its_console_goes_away(tmp_path, monkeypatch, at):
    """Standard output gone as the fit starts, while the manual prints, or once the files are written: the lines
    before it are printed, none after, the job writes its picture and files, and ends as its closed pipe ended it.
    (A small figure stands in for the drawn one: the writing is the same.)"""
    import matplotlib.pyplot as plt
    import rating_console
    import rating_picture

    monkeypatch.setattr(rating_picture, "rating_figure", lambda *args, **kw: plt.figure(figsize=(1, 1)))
    console = BrokenConsole(at)
    spare = os.open(os.devnull, os.O_WRONLY)  # the descriptor the console's stream points at /dev/null once gone
    try:
        stream = rating_console.Stream(console, spare)
        monkeypatch.setattr(sys, "stdout", stream)
        assert rating_example.main(["rating_example.py", *CONSOLE_RUN, "--out", str(tmp_path)]) == 0
    finally:
        os.close(spare)
    printed = console.getvalue().splitlines()
    assert printed[0].startswith("data: ") and not any(line.startswith(at) for line in printed)
    assert isinstance(stream.failure, BrokenPipeError)
    assert rating_console.Console(stream, sys.stderr).exit_code(0, "example.sh") == 141
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["rating_tables.json", "rating_tables.csv",
                                                                 "rating_cells.csv", "model.json",
                                                                 "rating_tables.png"])


def read_terminal(master):
    """All a terminal's other end has received, once the processes writing to it have ended."""
    chunks = []
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the writers are gone (EIO)
            break
        if not chunk:
            break
        chunks.append(chunk)
    os.close(master)
    return b"".join(chunks).decode()


@pytest.mark.parametrize("terminal", [False, True], ids=["pipe", "terminal"])
def test_ctrl_c_during_the_fit_says_interrupted_and_exits_130_without_a_picture(tmp_path, terminal):
    """The job says what it fits and that Ctrl-C stops it; on a terminal a line on standard error shows the fit
    running until Ctrl-C, which ends the job as ever and wipes that line."""
    out = tmp_path / "pictures"
    master, slave = pty.openpty() if terminal else (None, subprocess.PIPE)
    job = subprocess.Popen(as_from_a_shell([sys.executable, str(EXAMPLE), "--synthetic", "200000", "--trees", "100000",
                                            "--out", str(out)]),
                           cwd=tmp_path, env=job_env(), stdout=subprocess.PIPE, stderr=slave, text=True)
    if terminal:
        os.close(slave)
    watchdog = threading.Timer(120, job.kill)  # a job that never prints its lines fails the test, never hangs it
    watchdog.start()
    try:
        printed = [job.stdout.readline()]
        while printed[-1] and not printed[-1].startswith("fitting "):
            printed.append(job.stdout.readline())
        assert printed[-1] == ("fitting 100,000 trees of a Poisson claim-frequency model with exposure to 160,000 "
                               "training policies on 9 rating factors (VehPower, VehAge, DrivAge, BonusMalus, Density, "
                               "Area, VehBrand, VehGas, Region); Ctrl-C stops it\n"), printed  # the fit starts now
        if terminal:  # the line that shows the fit running is there before Ctrl-C
            assert select.select([master], [], [], 30)[0]
            shown = os.read(master, 4096).decode()
            assert shown.startswith("\rfitting 100,000 trees: 0:0") and "elapsed (Ctrl-C stops it)" in shown, shown
        time.sleep(0.5)
        job.send_signal(signal.SIGINT)
        rest, err = job.communicate(timeout=60)
        if terminal:
            err = shown + read_terminal(master)
    finally:
        watchdog.cancel()
        job.kill()
    if terminal:
        line = err.split("\r")[1]
        assert job.returncode == 130 and err.endswith("\r" + " " * len(line) + "\rinterrupted\r\n"), err
    else:
        assert job.returncode == 130 and err == "interrupted\n", err
    assert "fit:" not in rest and not (out / "rating_tables.png").exists()
    assert not out.exists() or list(out.iterdir()) == []  # no part-written file either


def test_a_kill_during_the_fit_stops_it_and_leaves_nothing_behind(tmp_path):
    """A kill (SIGTERM) during the fit stops the job as Ctrl-C does, at the library's next check: it says
    "terminated", lets go of its folder (the lock file and the folders it made go with it) and ends as killed."""
    out = tmp_path / "made" / "pictures"
    job = subprocess.Popen(as_from_a_shell([sys.executable, str(EXAMPLE), "--synthetic", "200000", "--trees", "100000",
                                            "--out", str(out)]),
                           cwd=tmp_path, env=job_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = job.stdout.readline()
        while line and not line.startswith("fitting "):
            line = job.stdout.readline()
        assert line.startswith("fitting 100,000 trees")
        assert (out / rating_files.LOCK_FILE).exists()  # held from before the fit
        time.sleep(0.5)
        job.send_signal(signal.SIGTERM)
        rest, err = job.communicate(timeout=60)
    finally:
        job.kill()
    assert (job.returncode, err) == (-signal.SIGTERM, "terminated\n")
    assert "fit:" not in rest and list(tmp_path.iterdir()) == []


# The job with Ctrl-C, a kill or a hangup sent to itself once it has done its work: as it works out its exit code
# ("exit code"), or as the interpreter would shut down, from an object that the wrapper's module holds and that goes
# only as the modules are torn down, after the interpreter has put back the default action of every signal it
# handles ("shutdown").
SIGNAL_AT_THE_END = """
import os, runpy, signal, sys
stage, sig = sys.argv[1], getattr(signal, sys.argv[2])
sys.path.insert(0, os.path.dirname(sys.argv[3]))
import rating_console
exit_code = rating_console.Console.exit_code
def signalled(self, code, prog):
    os.kill(os.getpid(), sig)
    return exit_code(self, code, prog)
class Late:
    def __del__(self):
        os.kill(os.getpid(), sig)
if stage == "exit code":
    rating_console.Console.exit_code = signalled
else:
    late = Late()
sys.argv = sys.argv[3:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""
AT_THE_END = [(stage, sig) for stage in ("exit code", "shutdown") for sig in ("SIGINT", "SIGTERM", "SIGHUP")]


@pytest.mark.parametrize("stage, sig", AT_THE_END, ids=[f"{sig} at the {stage}" for stage, sig in AT_THE_END])
def test_a_signal_as_the_job_ends_changes_nothing(tmp_path, stage, sig):
    """Ctrl-C, a kill or a hangup once the job has done its work, as it works out its exit code or as the process
    would shut down: no traceback, no word, the job's own exit code, and its whole set."""
    out = tmp_path / "pictures"
    run = subprocess.run(as_from_a_shell([sys.executable, "-c", SIGNAL_AT_THE_END, stage, sig, str(EXAMPLE),
                                          "--synthetic", "1000", "--trees", "5", "--out", str(out)]),
                         cwd=tmp_path, env=job_env(), capture_output=True, text=True, timeout=300)
    assert (run.returncode, run.stderr) == (0, "")
    assert run.stdout.splitlines()[-1].startswith("the data is SYNTHETIC")
    assert sorted(p.name for p in out.iterdir()) == sorted(rating_files.FILES + [rating_example.PICTURE])


# The job with Ctrl-C or a kill sent to itself as it loads its libraries, before its handlers of the run are in
# place: at the import of the module that draws the picture.
SIGNAL_IN_THE_IMPORTS = """
import builtins, os, runpy, signal, sys
sig = getattr(signal, sys.argv[1])
sys.path.insert(0, os.path.dirname(sys.argv[2]))
load = builtins.__import__
def signalled(name, *args, **kw):
    if name == "rating_picture":
        os.kill(os.getpid(), sig)
    return load(name, *args, **kw)
builtins.__import__ = signalled
sys.argv = sys.argv[2:]
runpy.run_path(sys.argv[0], run_name="__main__")
"""


@pytest.mark.parametrize("sig, code, said", [("SIGINT", 130, "interrupted\n"),
                                             ("SIGTERM", -signal.SIGTERM, "terminated\n")])
def test_a_signal_as_the_job_loads_its_libraries_ends_it_in_one_word(tmp_path, sig, code, said):
    """Ctrl-C or a kill while the job loads its libraries, before it has made its folder: the word it says later
    too, exit code 130 or the kill's own end, and no folder made."""
    out = tmp_path / "pictures"
    run = subprocess.run(as_from_a_shell([sys.executable, "-c", SIGNAL_IN_THE_IMPORTS, sig, str(EXAMPLE),
                                          "--synthetic", "1000", "--trees", "5", "--out", str(out)]),
                         cwd=tmp_path, env=job_env(), capture_output=True, text=True, timeout=300)
    assert (run.returncode, run.stdout, run.stderr) == (code, "", said)
    assert list(tmp_path.iterdir()) == []


def signal_bits(pid, which):
    """The signals of the process `pid` that its /proc status gives on the line `which` (SigIgn, SigCgt)."""
    with open(f"/proc/{pid}/status") as status:
        mask = int(next(line for line in status if line.startswith(which + ":")).split()[1], 16)
    return {sig for sig in (signal.SIGINT, signal.SIGTERM) if mask >> (sig - 1) & 1}


@pytest.mark.parametrize("ignored, other, code, said", [
    ("SIGINT", "SIGTERM", -signal.SIGTERM, "terminated\n"), ("SIGTERM", "SIGINT", 130, "interrupted\n")])
def test_a_signal_ignored_when_the_job_started_stays_ignored(tmp_path, ignored, other, code, said):
    """A job started with Ctrl-C ignored (as a shell starts a job in the background) or a kill ignored (nohup
    leaves a hangup so): that one stays ignored while it loads and while it fits, and does nothing; the other still
    stops it as ever."""
    ignored, other = getattr(signal, ignored), getattr(signal, other)

    job = subprocess.Popen(as_from_a_shell([sys.executable, str(EXAMPLE), "--synthetic", "200000", "--trees", "100000",
                                            "--out", str(tmp_path / "out")], ignored=[ignored]),
                           cwd=tmp_path, env=job_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while signal_bits(job.pid, "SigCgt") != {other}:  # the handlers of its loading in place
            assert time.monotonic() < deadline and job.poll() is None
            time.sleep(0.005)
        assert signal_bits(job.pid, "SigIgn") == {ignored}
        job.send_signal(ignored)
        line = job.stdout.readline()
        while line and not line.startswith("fitting "):
            line = job.stdout.readline()
        assert line.startswith("fitting 100,000 trees")
        assert (signal_bits(job.pid, "SigIgn"), signal_bits(job.pid, "SigCgt")) == ({ignored}, {other})
        job.send_signal(ignored)
        time.sleep(0.5)
        assert job.poll() is None
        job.send_signal(other)
        rest, err = job.communicate(timeout=60)
    finally:
        job.kill()
    assert (job.returncode, err) == (code, said)
    assert "fit:" not in rest and list(tmp_path.iterdir()) == []


def test_a_run_inside_the_clone_leaves_git_nothing_untracked():
    """The job run from the repository's root writes its five files and, while it runs, its lock file there:
    git ignores each of them."""
    names = rating_files.FILES + [rating_example.PICTURE, rating_files.LOCK_FILE]
    try:
        run = subprocess.run(["git", "-C", str(REPO), "check-ignore", "--no-index", *names], capture_output=True,
                             text=True, timeout=60)
    except FileNotFoundError:
        pytest.skip("git is not installed")
    if run.returncode == 128:
        pytest.skip(f"not a git clone: {run.stderr.strip()}")
    assert run.stdout.splitlines() == names


class Terminal(io.StringIO):
    """Standard error as a terminal: what is written to it, kept."""

    def isatty(self):
        return True


def test_the_line_that_shows_the_fit_running_is_on_a_terminal_only_and_leaves_the_model_as_it_is(tmp_path, capsys,
                                                                                                monkeypatch):
    """With standard error on a terminal the fit shows its elapsed time there, updated in place and wiped at the
    end; elsewhere nothing is written. The model fitted is the same, bit for bit, and so is the job's output."""
    monkeypatch.setattr(rating_example, "draw_rating_tables", lambda *args, **kw: None)
    monkeypatch.setattr(rating_example, "TICK", 0.001)
    fitted = []
    rebased = rating_example.rebased_tables
    monkeypatch.setattr(rating_example, "rebased_tables",
                        lambda model, *args, **kw: fitted.append(model.to_bytes()) or rebased(model, *args, **kw))
    path = write_gz(tmp_path / "book.csv.gz", [FREQ_HEADER] + bonus_malus_book(3000, 8.0))
    printed, written = [], []
    for stream in (io.StringIO(), Terminal()):
        monkeypatch.setattr(sys, "stderr", stream)
        assert rating_example.main(["rating_example.py", str(path), "--trees", "100", "--out", str(tmp_path)]) == 0
        # Times differ from run to run; all else is the same.
        printed.append([line for line in capsys.readouterr().out.splitlines()
                        if not line.startswith(("fit: ", "rating tables: "))])
        written.append(stream.getvalue())
    assert fitted[0] == fitted[1] and printed[0] == printed[1]
    assert written[0] == ""
    updates = written[1].split("\r")
    assert updates[0] == "" and updates[1].startswith("fitting 100 trees: 0:00 elapsed (Ctrl-C stops it)")
    assert updates[-2:] == [" " * len(updates[1]), ""], updates[-3:]  # wiped: the terminal's line is blank


# ---- What the console tells --------------------------------------------------------------------------------


def test_a_tiny_model_is_counted_in_the_singular_and_lists_every_factor(tmp_path, capsys, monkeypatch):
    """Only BonusMalus varies: one table, one main effect, and the eight factors the model cannot use are still
    named, in the base levels and under the priced policy."""
    monkeypatch.setattr(rating_example, "draw_rating_tables", lambda *args, **kw: None)
    rows = [f"{i},{int(i % 4 == 1)},0.5,D,6,3,40,{100 if i % 2 else 50},B1,Regular,500,R11" for i in range(3000)]
    path = write_gz(tmp_path / "one.csv.gz", [FREQ_HEADER] + rows)
    assert rating_example.main(["rating_example.py", str(path), "--trees", "5", "--out", str(tmp_path)]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert any(line.startswith("rating tables: 1 table (1 main effect, 0 two-way, 0 three-way)") for line in lines)
    heading = next(i for i, line in enumerate(lines) if line.startswith("base levels,"))
    names = rating_example.NUMERIC + rating_example.CATEGORICAL
    listed = {line.split()[0]: line for line in lines[heading + 2:heading + 2 + len(names)]}
    assert list(listed) == names
    assert "main effect" in listed["BonusMalus"] and "in no table" not in listed["BonusMalus"]
    assert all(listed[n].split()[1:3] == ["-", "-"] and "in no table: the model does not use it" in listed[n]
               for n in names if n != "BonusMalus")
    priced = next(i for i, line in enumerate(lines) if line.startswith("the first of these policies"))
    assert lines[priced + 2].split()[:2] == ["x", "BonusMalus"]
    assert lines[priced + 3].startswith("  = ")  # no product of interaction tables when there are none
    unused = [line.split()[0] for line in lines[priced + 4:] if "is in no table" in line]
    assert unused == [n for n in names if n != "BonusMalus"]


def test_the_priced_policy_checks_by_hand(capsys):
    """For each of many policies, the printed factors multiplied together give the printed price, which is the
    model's prediction."""
    model, train, holdout = small_book()
    doc, _, factors, export = rating_example.rebased_tables(model, train, holdout)
    base = rating_example.base_policy(train, factors)
    base_rate = float(model.predict(base.x, cat_x=base.cat_x)[0])
    predicted = model.predict(holdout.x, cat_x=holdout.cat_x)
    for i in range(40):
        rating_example.print_priced_policy(doc, export, holdout.take([i]), float(predicted[i]), base_rate, factors)
        lines = capsys.readouterr().out.splitlines()
        end = next(k for k, line in enumerate(lines) if line.startswith("  = "))
        product = math.prod(float(line.split()[-1]) for line in lines[1:end])
        price, model_says = lines[end].split()[1], lines[end].split()[-1]
        assert f"{product:.4f}" == price == model_says, lines
        assert lines[1].split()[:2] == ["base", "rate"] and len(lines[1:end]) == 1 + len(factors) + 1


def a_value_in_each_cell(doc, axis):
    """For each shown cell of an export axis, a value serving bins into it: a number at the cell's upper border
    (one plus the borders strictly below it), past the last border for the last cell, NaN for the missing cell;
    a label of the cell, or one never seen for the cell of unseen labels."""
    labels = rating_example.label_cells(doc, axis)
    values = {}
    for c in rating_example.shown_cells(doc, axis):
        if labels is not None:
            members = [label for label, cell in labels.cell_of.items() if cell == c]
            values[c] = members[0] if members else ("never seen" if c == labels.unseen else None)
        elif c == 0:
            values[c] = np.nan
        else:
            borders = np.asarray(axis["borders"], dtype=np.float32)
            values[c] = borders[c - 1] if c <= len(borders) else np.nextafter(borders[-1], np.float32(np.inf))
    return {c: v for c, v in values.items() if v is not None}


def test_a_relativity_alone_is_what_the_model_charges_when_only_that_factor_moves_from_the_base_policy(capsys):
    """For every cell of every factor: the base policy moved into that cell alone, priced by the model, over the
    base policy's price, is the product of every table the factor enters at that cell and the other factors' base
    cells; the manual prints it beside the main-effect table's value, which differs where interactions are."""
    model, train, holdout = small_book()
    doc, _, factors, export = rating_example.rebased_tables(model, train, holdout)
    base = rating_example.base_policy(train, factors)
    base_price = float(model.predict(base.x, cat_x=base.cat_x)[0])
    tol = 2 * (40 * 4 * 2.0**-23 + 2.0**-23)  # the tables' exactness on the log scale, two f32 predictions
    n_numeric = train.x.shape[1]
    differ = 0
    for table in [t for t in export["tables"] if len(t["feature_set"]) == 1]:
        axis = table["axes"][0]
        raw = axis["raw"]
        alone = rating_example.alone_relativities(export, factors, raw)
        values = a_value_in_each_cell(doc, axis)
        moved = base.take(np.zeros(len(values), dtype=np.int64))
        for k, value in enumerate(values.values()):
            if raw < n_numeric:
                moved.x[k, raw] = value
            else:
                moved.cat_x[raw - n_numeric][k] = value
        assert rating_example.axis_cells(doc, axis, moved).tolist() == list(values)  # each in its cell
        charged = model.predict(moved.x, cat_x=moved.cat_x).astype(np.float64) / base_price
        np.testing.assert_allclose(alone[list(values)], charged, rtol=tol, err_msg=axis["name"])
        main = np.asarray(table["relativities"])[list(values)]
        differ += int((np.abs(np.log(alone[list(values)] / main)) > 0.01).sum())

        rating_example.print_main_effect(doc, export, table, factors)
        lines = capsys.readouterr().out.splitlines()
        head = next(i for i, line in enumerate(lines) if line.split()[-1:] == ["cell"])
        printed = [line.split()[:2] for line in lines[head + 1:] if not line.startswith("  (")]
        cells = list(rating_example.shown_cells(doc, axis))
        assert printed == [[f"{alone[c]:.3f}", f"{table['relativities'][c]:.3f}"] for c in cells], axis["name"]
    assert differ >= 3  # the two columns say different things on this book


@pytest.mark.parametrize("two, three, words", [
    (1, 0, "the two-way table"), (0, 1, "the three-way table"), (2, 0, "the 2 two-way tables"),
    (1, 1, "the two-way table and the three-way table"),
    (25, 26, "the 25 two-way tables and the 26 three-way tables"),
])
def test_interaction_tables_are_counted_in_words(two, three, words):
    assert rating_example.interaction_words(two, three) == words


# ---- The picture ------------------------------------------------------------------------------------------


def many_cells_book():
    """A fitted book whose main effects have 60 cells and more: two numbers with wavy effects binned finely and a
    zone of 45 long labels, fitted with many quick trees; its export, base levels and base rate."""
    rng = np.random.default_rng(4)
    n = 20000
    age, density = rng.uniform(18, 90, n), rng.uniform(0, 10, n)
    zones = [f"Provence-Alpes-Cotes-D'Azur {i}" for i in range(1, 46)]
    zone = list(rng.choice(zones, n))
    effect = dict(zip(zones, np.exp(rng.normal(0, 0.4, len(zones)))))
    rate = 0.2 * np.exp(0.5 * np.sin(age / 2) + 0.4 * np.cos(density * 3) + 0.3 * np.sin(age / 3) * np.cos(density))
    exposure = rng.uniform(0.3, 1.0, n).astype(np.float32)
    claims = rng.poisson(rate * np.array([effect[z] for z in zone]) * exposure).astype(np.float32)
    x = np.column_stack([age, density]).astype(np.float32)
    model = kv._Booster(objective="poisson", n_trees=1000, learning_rate=0.3, max_bin=128, min_data_in_leaf=20,
                        seed=1).fit(x, claims, exposure=exposure, feature_names=["DrivAge", "Density", "Zone"],
                                    cat_x=[zone])
    book = rating_example.Portfolio("book", "book", x, [zone], claims, exposure)
    holdout = book.take(np.arange(4000))
    doc, _, factors, export = rating_example.rebased_tables(model, book, holdout)
    base = rating_example.base_policy(book, factors)
    return doc, export, factors, float(model.predict(base.x, cat_x=base.cat_x)[0])


@pytest.fixture(scope="module")
def many_cells_picture():
    """The many-cells book drawn, for the tests that measure its picture: its model's document, export, factors,
    base rate and the laid-out figure."""
    import matplotlib.pyplot as plt
    from rating_picture import rating_figure

    doc, export, factors, base_rate = many_cells_book()
    fig = rating_figure(export, doc, factors, base_rate, "many cells")
    yield doc, export, factors, base_rate, fig
    plt.close(fig)


@pytest.fixture(scope="module")
def small_book_picture():
    """The small book drawn: its model's document, export, factors, base rate and the laid-out figure."""
    import matplotlib.pyplot as plt
    from rating_picture import rating_figure

    model, train, holdout = small_book()
    doc, _, factors, export = rating_example.rebased_tables(model, train, holdout)
    fig = rating_figure(export, doc, factors, 0.1, "small book")
    yield doc, export, factors, 0.1, fig
    plt.close(fig)


def test_the_picture_stays_legible_with_many_cells(many_cells_picture):
    """On a model with 60 cells and more: no two tick labels of any panel meet (measured with the renderer's own
    text extents), every panel keeps a fair share of its labels and its base level's; every main effect's
    labelled scale reaches past its tallest and its lowest bar, which carry their values; a label factor has no
    missing cell."""
    import matplotlib.axes

    doc, export, factors, base_rate, fig = many_cells_picture
    main_effects = [t for t in export["tables"] if len(t["feature_set"]) == 1]
    assert max(t["axes"][0]["cells"] for t in main_effects) >= 60
    renderer = fig.canvas.get_renderer()
    fig.draw_without_rendering()
    every_axes = fig.findobj(matplotlib.axes.Axes)
    assert len(every_axes) >= 2 * len(main_effects) + 2  # panels with their twins, the heatmap, its colour bar
    for ax in every_axes:
        texts = [t for axis, labels in [(ax.xaxis, ax.get_xticklabels()), (ax.yaxis, ax.get_yticklabels())]
                 if axis.get_visible() for t in labels if t.get_visible() and t.get_text()]
        boxes = [t.get_window_extent(renderer) for t in texts]
        for i, j in itertools.combinations(range(len(boxes)), 2):
            assert not boxes[i].overlaps(boxes[j]), (ax.get_title(), texts[i].get_text(), texts[j].get_text())

    for table in main_effects:
        axis = table["axes"][0]
        (ax,) = [a for a in every_axes if a.get_title(loc="left").startswith(axis["name"] + ":")]
        cells = list(rating_example.shown_cells(doc, axis))
        names = rating_example.cell_names(doc, axis)
        labels = [t.get_text() for t in ax.get_xticklabels()]
        assert len(labels) == len(cells)  # a label factor's missing cell is left out, a number's kept
        assert (cells[0] == 0) == (rating_example.label_cells(doc, axis) is None)
        assert "missing" not in labels or rating_example.label_cells(doc, axis) is None
        shown = [label for label in labels if label]
        assert len(shown) >= len(cells) / 4, (axis["name"], len(shown), len(cells))
        assert cells[0] != 0 or labels[0] == "missing", axis["name"]  # the missing cell keeps its name
        base = cells.index(factors[axis["raw"]].base)
        assert labels[base].replace("\n", " ") == names[factors[axis["raw"]].base], axis["name"]  # wrapped
        if len(shown) < len(cells):
            assert "cell labelled" in ax.get_xlabel(), axis["name"]

        rel = np.asarray(table["relativities"])[cells]
        ticks = [t for t in ax.get_yticks() if ax.get_ylim()[0] <= t <= ax.get_ylim()[1]]
        assert min(ticks) <= rel.min() and max(ticks) >= rel.max(), (axis["name"], ticks, rel.min(), rel.max())
        valued = {round(a.xy[0]): float(a.get_text()) for a in ax.texts
                  if hasattr(a, "xy") and a.get_text()[:1].isdigit()}
        for extreme in {int(np.argmax(rel)), int(np.argmin(rel))} - {base}:
            assert valued.get(extreme) == pytest.approx(rel[extreme], abs=0.006), (axis["name"], extreme)


@pytest.mark.parametrize("umask", [0o022, 0o077, 0o002], ids=["022", "077", "002"])
def test_the_picture_takes_the_mode_the_umask_gives_a_new_file_also_over_an_old_one(tmp_path, monkeypatch, umask):
    """Written whole through a file beside it and renamed, the picture still takes the mode any new file gets,
    also where a picture of another mode stood; nothing else is left in the folder. (A small figure stands in for
    the drawn one: the writing is the same.)"""
    import matplotlib.pyplot as plt
    import rating_picture

    monkeypatch.setattr(rating_picture, "rating_figure", lambda *args, **kw: plt.figure(figsize=(1, 1)))
    new, old = tmp_path / "new.png", tmp_path / "old.png"
    old.write_bytes(b"an earlier picture")
    old.chmod(0o644)
    mask = os.umask(umask)
    try:
        for path in (new, old):
            rating_picture.draw_rating_tables(None, None, None, 0.1, path, "a picture")
        (tmp_path / "probe").touch()  # what the umask gives any new file
    finally:
        os.umask(mask)
    modes = {p.name: stat.S_IMODE(p.stat().st_mode) for p in tmp_path.iterdir()}
    assert modes == {"new.png": 0o666 & ~umask, "old.png": 0o666 & ~umask, "probe": 0o666 & ~umask}
    assert new.read_bytes()[:8] == old.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_the_reading_guide_prices_with_every_table_and_names_every_factor_without_a_main_effect():
    """A made-up export: A with a main effect, B only in two- and three-way tables, C in a three-way table, D in
    none."""
    def table(*raws):
        return {"feature_set": list(raws), "feature_names": ["ABCD"[r] for r in raws]}
    export = {"tables": [table(0), table(2), table(0, 1), table(1, 2), table(0, 1, 2)], "factored": []}
    doc = {"schema": {"feature_names": ["A", "B", "C", "D"]}}
    uses = rating_example.factor_uses(doc, export)
    assert [rating_example.use_words(u) for u in uses] == [
        "main effect, 1 two-way, 1 three-way", "no main effect; 2 two-way, 1 three-way",
        "main effect, 1 two-way, 1 three-way", "in no table: the model does not use it, its value never changes the "
        "price"]

    from rating_picture import reading_guide
    guide = " ".join(reading_guide(export, doc, 2, 0.0755))
    assert "base rate 0.0755 times the relativity of its cell in each table of the model (2 main effects, 2 "\
           "two-way tables and 1 three-way table)" in guide
    assert "Not drawn: 1 other two-way table and 1 three-way table" in guide
    assert "B has no main effect and enters the price only through two- or three-way tables." in guide
    assert "D is in no table: the model does not use it." in guide
    assert "A has" not in guide and "C has" not in guide and "C is" not in guide


def test_the_holdout_histogram_stays_clear_of_every_relativity_and_every_bar_is_named(small_book_picture):
    """In each main-effect panel the histogram of holdout policies stands in its strip, below relativity 1 and
    below every bar and dash, so that it cannot be read as a relativity; "no policies" is written in the strip,
    clear of every value; the dashes are the relativities alone; every cell of these few-celled panels is named."""
    from matplotlib.lines import Line2D

    doc, export, factors, _, fig = small_book_picture
    renderer = fig.canvas.get_renderer()
    fig.draw_without_rendering()
    panels = [(a, t) for a in fig.axes for t in export["tables"] if len(t["feature_set"]) == 1
              and a.get_title(loc="left").startswith(t["axes"][0]["name"] + ":")]
    assert len(panels) == 6
    empties = 0
    for ax, table in panels:
        axis = table["axes"][0]
        (twin,) = [a for a in fig.axes if a is not ax and a.bbox.bounds == ax.bbox.bounds]
        cells = list(rating_example.shown_cells(doc, axis))
        (histogram,) = twin.containers
        (bars,) = ax.containers
        assert len(histogram) == len(bars) == len(cells)
        highest_policies = max(b.get_window_extent(renderer).y1 for b in histogram)
        lowest_relativity = min([b.get_window_extent(renderer).y0 for b in bars]
                                + [ax.transData.transform((0, 1.0))[1]])
        (dashes,) = [line for line in ax.lines if isinstance(line, Line2D) and line.get_marker() == "_"]
        alone = rating_example.alone_relativities(export, factors, axis["raw"])[cells]
        np.testing.assert_allclose(dashes.get_ydata(), alone[np.asarray(dashes.get_xdata(), dtype=int)])
        if len(dashes.get_ydata()):
            lowest_relativity = min(lowest_relativity, ax.transData.transform((0, min(dashes.get_ydata())))[1])
        assert highest_policies < lowest_relativity, axis["name"]

        values = [a.get_window_extent(renderer) for a in ax.texts if a.get_text()[:1].isdigit()]
        words = [t for t in ax.texts if t.get_text() == "no policies"]
        empty = rating_example.without_policies(table, factors[axis["raw"]])[cells]
        assert len(words) == empty.sum(), axis["name"]
        empties += len(words)
        for text in words:
            box = text.get_window_extent(renderer)
            assert box.y1 < lowest_relativity and not any(box.overlaps(v) for v in values), axis["name"]
        labels = [t.get_text().replace("\n", " ") for t in ax.get_xticklabels()]
        names = rating_example.cell_names(doc, axis)
        assert labels == [names[c] for c in cells], axis["name"]
    assert empties >= 1  # the generated book has no missing numbers: their cells have no policies


def bonus_malus_book(n, effect, seed=1):
    """n policies whose claim frequency is 0.1 times effect ** ((BonusMalus - 50) / 50); the other factors vary
    without any effect, so that at effect 1 the claims are noise around one flat rate."""
    rng = np.random.default_rng(seed)
    rows = []
    for i in range(n):
        bonus_malus = int(rng.choice([50, 50, 50, 60, 80, 100]))
        exposure = round(float(rng.uniform(0.1, 1.0)), 2)
        claims = rng.poisson(0.1 * effect ** ((bonus_malus - 50) / 50) * exposure)
        rows.append(f"{i},{claims},{exposure},{'ABCDEF'[i % 6]},{4 + i % 8},{i % 15},{18 + i % 60},{bonus_malus},"
                    f"B{1 + i % 5},Regular,{100 + i},R{11 + i % 9}")
    return rows


@pytest.mark.parametrize("effect, loses", [(1.0, True), (8.0, False)], ids=["noise", "bonus-malus"])
def test_a_model_no_better_than_a_flat_rate_is_said_to_be_so_before_the_manual(tmp_path, capsys, monkeypatch, effect,
                                                                              loses):
    """On 1,000 policies whose claims are noise the default fit loses to the flat training frequency on the
    holdout: the console says so, with both deviances, right under them and before the manual, again in its last
    line, and the picture's title says so in red. Where BonusMalus drives the claims the model wins: no word of it."""
    drawn = []
    monkeypatch.setattr(rating_example, "draw_rating_tables", lambda *args, **kw: drawn.append((args[5], kw)))
    path = write_gz(tmp_path / "book.csv.gz", [FREQ_HEADER] + bonus_malus_book(1000, effect))
    assert rating_example.main(["rating_example.py", str(path), "--out", str(tmp_path)]) == 0
    lines = capsys.readouterr().out.splitlines()
    at = next(i for i, line in enumerate(lines) if line.startswith("holdout Poisson deviance per policy: "))
    words = lines[at].split()
    model_dev, base_dev = float(words[6].rstrip(",")), float(words[9])
    assert (model_dev >= base_dev) == loses, lines[at]
    rate = next(line for line in lines if line.startswith("rows: ")).split("train frequency ")[1].split()[0]
    ((title, style),) = drawn
    mentions = [i for i, line in enumerate(lines) if "flat rate" in line]
    if loses:
        assert mentions == [at + 2, len(lines) - 1], lines
        assert lines[at + 2] == (
            "WARNING: the model does not predict the holdout better than a single flat rate: its Poisson deviance per "
            f"policy is {model_dev:.5f}, against {base_dev:.5f} for the constant training frequency {rate} claims per "
            "year applied to every policy. The tables below are noise from the training policies: do not use them as "
            "rating factors.")
        assert at + 2 < next(i for i, line in enumerate(lines) if line.startswith("the manual,"))
        assert lines[-1] == ("the model predicts the holdout no better than a single flat rate: these tables are not "
                             "rating factors")
        assert title.split("\n")[0] == (
            "NOT RATING FACTORS: the model predicts the holdout no better than a single flat rate (Poisson deviance "
            f"{model_dev:.5f} against {base_dev:.5f})")
        assert style["title_color"] == rating_example.RISE
    else:
        assert mentions == [] and "flat rate" not in title and style["title_color"] == "black"
        assert lines[-1].startswith("picture: ")


def manual_blocks(lines):
    """The blocks of a printed manual: factor name -> (share, rows split into their five columns)."""
    blocks, name = {}, None
    for line in lines:
        if line.startswith("relativities of "):
            name, share = line.split()[2], line.split("(")[1].split(" of the variance")[0]
            blocks[name] = (share, [])
        elif name and line.startswith("  ") and not line.startswith("  (") and line.split()[-1:] != ["holdout"] \
                and line.split()[-1:] != ["cell"]:
            blocks[name][1].append(line.split(None, 4))
        elif not line.startswith("  "):
            name = None
    return blocks


def test_the_manual_lists_every_cell_of_every_main_effect(capsys):
    """Every main effect of the model has its block, in the model's order of factors, and every shown cell of it a
    row: both relativities, training years and holdout policies, its name and marks; the note on cells without
    policies comes once, after the last block."""
    model, train, holdout = small_book()
    doc, _, factors, export = rating_example.rebased_tables(model, train, holdout)
    rating_example.print_manual(doc, export, factors)
    lines = capsys.readouterr().out.splitlines()
    blocks = manual_blocks(lines)
    main_effects = {t["feature_set"][0]: t for t in export["tables"] if len(t["feature_set"]) == 1}
    assert len(main_effects) >= 7
    assert list(blocks) == [main_effects[raw]["feature_names"][0] for raw in sorted(main_effects)]
    for raw, table in main_effects.items():
        axis = table["axes"][0]
        share, rows = blocks[axis["name"]]
        cells = list(rating_example.shown_cells(doc, axis))
        assert len(rows) == len(cells), axis["name"]
        alone = rating_example.alone_relativities(export, factors, raw)
        names = rating_example.cell_names(doc, axis)
        factor = factors[raw]
        for row, c in zip(rows, cells):
            assert float(row[0]) == pytest.approx(alone[c], abs=5e-4) and float(row[1]) == pytest.approx(
                table["relativities"][c], abs=5e-4), (axis["name"], row)
            assert float(row[2].replace(",", "")) == pytest.approx(factor.exposure[c], abs=0.5)
            assert int(row[3].replace(",", "")) == table["support"][c]
            assert row[4].split("  ")[0] == names[c]
            assert row[4].endswith(rating_example.BASE_MARK) == (c == factor.base)
        assert share == rating_example.share_text(table["sobol"])
    assert sum(line == "  " + rating_example.EMPTY_NOTE for line in lines) == 1 and lines[-1].endswith("with no data "
                                                                                                     "behind it")


def drawn_panels(fig, export):
    """Each main-effect panel of a drawn figure with its table, its dashes and its values (the texts that are
    numbers)."""
    from matplotlib.lines import Line2D

    panels = []
    for ax in fig.axes:
        for table in export["tables"]:
            if len(table["feature_set"]) == 1 and ax.get_title(loc="left").startswith(table["axes"][0]["name"] + ":"):
                (dashes,) = [line for line in ax.lines if isinstance(line, Line2D) and line.get_marker() == "_"]
                values = [t for t in ax.texts if t.get_text()[:1].isdigit()]
                panels.append((ax, table, dashes, values))
    return panels


@pytest.mark.parametrize("book", ["small_book_picture", "many_cells_picture"], ids=["small", "many cells"])
def test_values_stand_clear_of_the_dashes_which_stay_inside_their_panels(request, book):
    """From the drawn geometry: no value on a bar touches a dash, the base level's marker or its word (a pixel
    apart at least, the text's box as the renderer lays it out, a dash as long and as thick as it is drawn); every
    dash lies inside its panel's frame, and every value inside the frame and above the strip of holdout
    policies."""
    from rating_picture import STRIP

    _, export, _, _, fig = request.getfixturevalue(book)
    renderer = fig.canvas.get_renderer()
    fig.draw_without_rendering()
    panels = drawn_panels(fig, export)
    assert len(panels) == (6 if book == "small_book_picture" else 3)
    checked = 0
    for ax, table, dashes, values in panels:
        name = table["axes"][0]["name"]
        half_x = dashes.get_markersize() * fig.dpi / 72 / 2
        half_y = dashes.get_markeredgewidth() * fig.dpi / 72 / 2
        centres = ax.transData.transform(np.column_stack([dashes.get_xdata(), dashes.get_ydata()]))
        boxes = [Bbox.from_extents(x - half_x - 1, y - half_y - 1, x + half_x + 1, y + half_y + 1)
                 for x, y in centres]
        frame = ax.bbox
        (marker,) = [line for line in ax.lines if line.get_marker() == "D"]  # the base level's
        x, y = ax.transData.transform((marker.get_xdata()[0], marker.get_ydata()[0]))
        half = (marker.get_markersize() + marker.get_markeredgewidth()) * fig.dpi / 72 / 2 + 1
        (word,) = [t for t in ax.texts if t.get_text() == "base"]
        base = [Bbox.from_extents(x - half, y - half, x + half, y + half), word.get_window_extent(renderer)]
        for box in boxes:  # a pixel inside the frame, whose line is a pixel wide
            assert frame.x0 + 1 < box.x0 and box.x1 < frame.x1 - 1 and frame.y0 < box.y0 and box.y1 < frame.y1 - 1, \
                (name, box, frame)
        strip_top = frame.y0 + STRIP * frame.height  # the strip's grey patch, in the twin's axes coordinates
        for text in values:
            box = text.get_window_extent(renderer)
            assert not any(box.overlaps(d) for d in boxes + base), (name, text.get_text())
            assert frame.x0 < box.x0 and box.x1 < frame.x1 and strip_top < box.y0 and box.y1 < frame.y1, \
                (name, text.get_text(), box, frame)
            checked += 1
    assert checked >= 6


def test_the_picture_draws_the_values_the_manual_prints(capsys, small_book_picture):
    """For every panel: each bar reaches the main-effect relativity the manual prints for its cell, each dash the
    relativity with only that factor moved (a cell without a dash prints the two alike), each value on a bar reads
    the printed one, and each cell is named as the manual names it."""
    doc, export, factors, _, fig = small_book_picture
    rating_example.print_manual(doc, export, factors)
    blocks = manual_blocks(capsys.readouterr().out.splitlines())
    fig.draw_without_rendering()
    panels = drawn_panels(fig, export)
    assert len(panels) == 6
    for ax, table, dashes, values in panels:
        name = table["axes"][0]["name"]
        rows = blocks[name][1]
        alone = [float(row[0]) for row in rows]
        main = [float(row[1]) for row in rows]
        (bars,) = ax.containers
        assert len(bars) == len(rows), name
        tops = [bar.get_y() + bar.get_height() for bar in bars]
        assert tops == pytest.approx(main, abs=5e-4), name
        dashed = {int(x): y for x, y in zip(dashes.get_xdata(), dashes.get_ydata())}
        for p in range(len(rows)):
            assert dashed.get(p, tops[p]) == pytest.approx(alone[p], abs=5e-4), (name, p)
        for text in values:
            p = round(text.xy[0])
            assert float(text.get_text()) == pytest.approx(main[p], abs=0.5 * 10.0 ** -len(
                text.get_text().split(".")[1]) + 5e-4), (name, p)
        labels = [t.get_text().replace("\n", " ") for t in ax.get_xticklabels()]
        assert labels == [row[4].split("  ")[0] for row in rows], name


@pytest.mark.parametrize("share, text", [(0.675, "67.5%"), (0.0005, "0.1%"), (0.00049, "<0.1%"), (1e-9, "<0.1%"),
                                         (0.0, "0.0%"), (1.0, "100.0%")])
def test_a_share_that_is_not_0_never_reads_0(share, text):
    assert rating_example.share_text(share) == text


def test_a_picture_of_one_panel_and_no_heatmap_is_as_tall_as_what_it_draws(capsys):
    """One main effect and no two-way table: the panel takes the page's width, the page ends below the reading
    guide, which fits on it, says nothing of a heatmap, and the share under 0.05% reads "<0.1%" there as in the
    console."""
    import matplotlib.pyplot as plt
    import rating_picture

    model, x, zone, labels = one_factor_model()
    book = rating_example.Portfolio("book", "book", x, [zone], np.zeros(len(zone), np.float32),
                                    np.ones(len(zone), np.float32))
    doc, _, factors, export = rating_example.rebased_tables(model, book, book)
    (table,) = export["tables"]
    table["sobol"] = 0.0004  # as a factor with hardly any effect has among others
    fig = rating_picture.rating_figure(export, doc, factors, 0.1, "one panel")
    try:
        renderer = fig.canvas.get_renderer()
        fig.draw_without_rendering()
        assert fig.get_size_inches()[0] == 20  # 2000 pixels wide, as every picture
        ((ax, _, _, _),) = drawn_panels(fig, export)
        assert ax.get_title(loc="left") == "Zone: <0.1% of the variance"
        assert ax.bbox.width > 0.8 * fig.bbox.width  # no empty columns beside it
        texts = [t for a in fig.axes for t in a.texts if t.get_text().startswith("A policy's expected claim")]
        (guide,) = texts
        box = guide.get_window_extent(renderer)
        assert 0 < box.y0 < 1.2 * fig.dpi and box.x1 < fig.bbox.width  # on the page, and the page ends under it
        assert "Heatmap" not in guide.get_text() and "two-way table" not in guide.get_text().replace("\n", " ")
        assert not [a for a in fig.axes if not a.axison and not a.texts and not a.get_legend()]  # nothing left blank
    finally:
        plt.close(fig)
    rating_example.print_main_effect(doc, export, table, factors)
    assert "(<0.1% of the variance)" in capsys.readouterr().out.splitlines()[0]


def test_a_value_beside_the_base_level_stands_clear_of_its_marker():
    """Where the cells are many and the lowest bar, just under 1, stands beside the base level, its value is wider
    than a cell: it goes below the base level's marker rather than across it. (Three panels of some 25 cells; the
    relativities of the first are set so, as a long fit of the real data has them, and the export keeps only its
    main effects.)"""
    import matplotlib.pyplot as plt
    from rating_picture import rating_figure

    rng = np.random.default_rng(2)
    n = 4000
    x = rng.uniform(18, 80, (n, 3)).astype(np.float32)
    exposure = rng.uniform(0.2, 1.0, n).astype(np.float32)
    claims = rng.poisson(0.1 * np.exp(0.5 * np.sin(x / 3).sum(axis=1)) * exposure).astype(np.float32)
    model = kv._Booster(objective="poisson", n_trees=100, learning_rate=0.3, min_data_in_leaf=20, max_bin=64).fit(
        x, claims, exposure=exposure, feature_names=["DrivAge", "VehAge", "BonusMalus"])
    book = rating_example.Portfolio("book", "book", x, [], claims, exposure)
    doc, _, factors, export = rating_example.rebased_tables(model, book, book)
    export["tables"] = [t for t in export["tables"] if len(t["feature_set"]) == 1]
    table = export["tables"][0]
    factor = factors[table["feature_set"][0]]
    cells = table["axes"][0]["cells"]
    assert len(export["tables"]) == 3 and cells > 15 and factor.base + 1 < cells
    rel = [6.0] * len(table["relativities"])  # a wide scale, on which 0.99 is pixels below 1
    rel[factor.base], rel[factor.base + 1] = 1.0, 0.99
    table["relativities"] = rel
    fig = rating_figure(export, doc, factors, 0.1, "beside the base level")
    try:
        renderer = fig.canvas.get_renderer()
        fig.draw_without_rendering()
        (ax, _, _, values) = drawn_panels(fig, export)[0]
        (value,) = [t for t in values if t.get_text() == "0.99"]
        (marker,) = [line for line in ax.lines if line.get_marker() == "D"]
        x, y = ax.transData.transform((marker.get_xdata()[0], 1.0))
        half = (marker.get_markersize() + marker.get_markeredgewidth()) * fig.dpi / 72 / 2 + 1
        box = value.get_window_extent(renderer)
        assert box.x0 < x + half and x - half < box.x1  # wider than a cell: it reaches over the marker's column
        assert box.y1 < y - half, (box, y - half)  # and stands below it
    finally:
        plt.close(fig)
