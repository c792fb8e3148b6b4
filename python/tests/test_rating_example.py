"""The main job, examples/rating_example.py: it runs end to end and draws its picture, and the labels it
names in each categorical cell are the labels the model prices with that cell's relativity."""

import json
import math
import os
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np

import kelvarion._kelvarion as kv

REPO = Path(__file__).resolve().parents[2]
EXAMPLE = REPO / "examples" / "rating_example.py"
sys.path.insert(0, str(EXAMPLE.parent))
import rating_example  # noqa: E402


def named_labels(name):
    """The labels a printed or drawn cell name lists, rare ones included."""
    labels = []
    for part in name.split("; "):
        if part not in ("missing", "unseen labels"):
            labels += part.removeprefix("rare: ").split(", ")
    return labels


def test_main_job_on_a_generated_portfolio_writes_its_picture(tmp_path):
    out = tmp_path / "pictures"  # not there yet: the job makes it
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(REPO / "python"), os.environ.get("PYTHONPATH", "")]))
    run = subprocess.run([sys.executable, str(EXAMPLE), "--synthetic", "20000", "--trees", "40", "--out", str(out)],
                         cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    path = (out / "rating_tables.png").resolve()
    assert f"picture: {path}" in lines

    png = path.read_bytes()
    assert png[:8] == b"\x89PNG\r\n\x1a\n" and png[12:16] == b"IHDR"
    assert struct.unpack(">II", png[16:24]) == (2000, 2200)  # 20 x 22 inches at 100 dpi, never cropped
    import matplotlib.image
    pixels = matplotlib.image.imread(path)  # decodes every chunk, so a truncated or corrupt file fails here
    assert pixels.shape[:2] == (2200, 2000)
    assert len(np.unique(pixels.reshape(-1, pixels.shape[2]), axis=0)) > 50  # drawn on, not a blank canvas

    # The printed categorical main effect lists every label of its factor in exactly one cell.
    heading = next(i for i, line in enumerate(lines) if line.endswith("and the labels of each cell:"))
    factor = lines[heading].split()[2]
    listed = []
    for line in lines[heading + 1:]:
        if not line.startswith("  "):
            break
        listed += named_labels(line.split(None, 2)[2])
    portfolio = rating_example.synthetic_portfolio(100)
    expected = set(portfolio.cat_x[rating_example.CATEGORICAL.index(factor)])
    assert sorted(listed) == sorted(expected)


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


def test_numeric_cells_are_named_by_their_bounds():
    axis = {"raw": 0, "name": "BonusMalus", "borders": [51.0, 61.5, 100.0], "cells": 5}
    doc = {"schema": {"cat_encoders": {"encoders": []}}}
    assert rating_example.label_cells(doc, axis) is None
    assert rating_example.cell_names(doc, axis) == ["missing", "<= 51", "(51, 61.5]", "(61.5, 100]", "> 100"]
    density = dict(axis, name="Density", borders=[math.log(200.0), math.log(5000.0)], cells=4)
    assert rating_example.cell_names(doc, density) == ["missing", "<= 200", "(200, 5,000]", "> 5,000"]
    assert rating_example.cell_names(doc, dict(axis, borders=[], cells=2)) == ["missing", "all"]


def test_reading_the_data_file_gives_each_field_as_written(tmp_path):
    """The job's reader splits the whole file at once: every row keeps its fields, numbers are float() of their
    text rounded to float32 (Density as its logarithm), labels stay text (an apostrophe included), and a final
    line end or CRLF line ends add no row."""
    import gzip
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
