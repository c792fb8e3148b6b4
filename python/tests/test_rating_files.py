"""The main job's files beside its picture (examples/rating_files.py): a policy priced from rating_tables.csv and
rating_cells.csv alone pays what the saved model predicts, every value of the data sits within its cell's bounds,
and each file is written whole or not at all with the mode the umask gives a new file."""

import csv
import errno
import io
import json
import math
import os
import select
import signal
import stat
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import kelvarion._kelvarion as kv
from conftest import as_from_a_shell

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "examples"))
import rating_data  # noqa: E402
import rating_example  # noqa: E402
import rating_files  # noqa: E402

FILES = [rating_files.EXPORT_FILE, rating_files.TABLES_FILE, rating_files.CELLS_FILE, rating_files.MODEL_FILE]
HEADER = ["IDpol", "ClaimNb", "Exposure", "Area", "VehPower", "VehAge", "DrivAge", "BonusMalus", "VehBrand",
          "VehGas", "Density", "Region"]
TREES = 20


def book_lines(n=4000, seed=12):
    """A policy file as a user would give it: integer factors with some fields left empty (missing values), more
    Density values than a grid has borders (so its borders are values of the data), brands of two and one policy
    that are folded together as rare, an empty Region, labels holding '|', a comma and a double quote, and a Region
    that only holdout policies have, never seen in training; Regions holding a line end (LF, CR LF) and one
    written "(empty)" beside the empty one."""
    rng = np.random.default_rng(seed)
    power = rng.integers(4, 16, n).astype(str).astype(object)
    power[rng.random(n) < 0.08] = ""
    age = rng.integers(0, 25, n).astype(str).astype(object)
    age[rng.random(n) < 0.1] = ""
    driver = rng.integers(18, 91, n)
    bonus = np.clip(50 + rng.exponential(15, n).round(), 50, 200).astype(int)
    towns = np.unique(np.exp(rng.uniform(0, math.log(27000), 400)).round().astype(int) + 1)
    density = rng.choice(towns, n)
    area = rng.choice(list("ABCDEF"), n)
    brand = rng.choice(["B1", "B2", "B3", "B4", "B5"], n).astype(object)
    brand[:3] = ["B98", "B99", "B99"]
    gas = rng.choice(["Diesel", "Regular|E10"], n)
    region = rng.choice(["R11", "", 'R "24", west', "R52", "R93"], n, p=[0.3, 0.2, 0.15, 0.2, 0.15]).astype(object)
    _, holdout = rating_example.split(n)
    region[holdout[:25]] = "R99"
    # Labels holding line ends, and one written as the manual names the empty label.
    region[region == "R93"] = rng.choice(["R93", "R\r\n93", "R\n94", "(empty)"], (region == "R93").sum())
    effect = {"R11": 1.0, "": 2.5, 'R "24", west': 0.4, "R52": 1.6, "R99": 1.0,
              "R93": 0.6, "R\r\n93": 0.6, "R\n94": 0.6, "(empty)": 0.6}
    exposure = rng.uniform(0.1, 1.0, n).round(2)
    brand_effect = {"B1": 0.5, "B2": 0.8, "B3": 1.0, "B4": 1.4, "B5": 2.0, "B98": 1.0, "B99": 1.0}
    years = np.where(age == "", 0, age).astype(float)
    rate = (0.08 * np.exp(0.02 * (bonus - 50) - 0.01 * (driver - 18) + 0.3 * np.log(density) - 0.05 * years)
            * np.array([effect[r] * brand_effect[b] for r, b in zip(region, brand)]) * np.where(age == "", 2.5, 1.0))
    claims = rng.poisson(rate * exposure)
    rows = zip(range(1, n + 1), claims, exposure, area, power, age, driver, bonus, brand, gas, density, region)
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(HEADER)
    writer.writerows(rows)
    return out.getvalue()


@pytest.fixture(scope="module")
def job(tmp_path_factory):
    """The job run on the book with umask 027, and what it handed to the files' writer."""
    folder = tmp_path_factory.mktemp("job")
    path = folder / "book.csv"
    path.write_text(book_lines(), encoding="utf-8")
    out = folder / "out"  # not there yet: the job makes it
    seen = {}

    def keep(out, model, export_text, model_doc, export, factors, base_rate, data, **kw):
        seen.update(model=model, export_text=export_text, export=export, factors=factors, base_rate=base_rate)
        return rating_files.write_rating_files(out, model, export_text, model_doc, export, factors, base_rate, data,
                                               **kw)

    mp = pytest.MonkeyPatch()
    mp.setattr(rating_example, "write_rating_files", keep)
    stdout, mask = sys.stdout, os.umask(0o027)
    sys.stdout = printed = io.StringIO()
    try:
        code = rating_example.main(["rating_example.py", str(path), "--trees", str(TREES), "--out", str(out)])
    finally:
        sys.stdout = stdout
        os.umask(mask)
        mp.undo()
    assert code == 0
    return dict(seen, path=path, out=out, printed=printed.getvalue(), lines=printed.getvalue().splitlines())


def read_csv(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.reader(f))


def price_from_csv(tables_path, cells_path, data_path):
    """Every policy of the data file priced as a reader would, with the csv module and nothing of the job: each
    factor's cell found in rating_cells.csv from the field as written (an empty number in the factor's first
    cell, a label by the labels listed, a label listed nowhere in the cell marked unseen), then the base rate times
    the relativity of the policy's cells in every table of rating_tables.csv."""
    cells = {}
    header, *rows = read_csv(cells_path)
    assert header == ["factor", "cell", "above", "up_to", "labels", "unseen"]
    for factor, cell, above, up_to, labels, unseen in rows:
        cells.setdefault(factor, []).append((cell, above, up_to, next(csv.reader([labels], delimiter="|"), []),
                                             unseen))

    def cell_of(factor, text):
        rows = cells[factor]
        if factor in rating_data.NUMERIC:
            if text == "":
                return rows[0][0]
            v = float(text)
            found = [c for c, above, up_to, _, _ in rows[1:]
                     if (above == "" or v > float(above)) and (up_to == "" or v <= float(up_to))]
        else:
            found = [c for c, _, _, labels, _ in rows if text in labels] or [c for c, *_, u in rows if u == "yes"]
        assert len(found) == 1, (factor, text, found)
        return found[0]

    header, base, *rows = read_csv(tables_path)
    assert header == ["table", "factor_1", "cell_1", "factor_2", "cell_2", "factor_3", "cell_3", "relativity"]
    assert base[0] == "base rate" and base[1:7] == [""] * 6
    relativity, factors = {}, {}
    for table, f1, c1, f2, c2, f3, c3, rel in rows:
        names = [f for f in (f1, f2, f3) if f]
        assert factors.setdefault(table, names) == names and table == " x ".join(names)
        key = (table, tuple(c for c in (c1, c2, c3) if c))
        assert key not in relativity, key  # a cell's name says which cell it is
        relativity[key] = float(rel)

    header, *policies = read_csv(data_path)
    prices = []
    for policy in policies:
        fields = dict(zip(header, policy))
        chosen = {f: cell_of(f, fields[f]) for f in cells}
        prices.append(float(base[7]) * math.prod(relativity[(t, tuple(chosen[f] for f in names))]
                                                 for t, names in factors.items()))
    return np.asarray(prices), len(relativity)


def test_every_policy_priced_from_the_two_csv_files_pays_what_the_saved_model_predicts(job):
    out, lines = job["out"], job["lines"]
    for name, what in zip(FILES, ["export", "tables", "cells", "model"]):
        assert f"{what}: {(out / name).resolve()}" in lines

    # The book exercises what the cells must get right: missing numbers, a rare, an empty and an unseen label.
    data = rating_data.read_fremtpl2(job["path"])
    cells = read_csv(out / rating_files.CELLS_FILE)[1:]
    factors = {row[0] for row in cells}
    assert {"VehAge", "Density", "Region", "VehBrand"} <= factors
    labels = {f: [(next(csv.reader([row[4]], delimiter="|"), []), row[5]) for row in cells if row[0] == f]
              for f in factors}
    assert any("" in listed for listed, _ in labels["Region"])
    assert any({"B98", "B99"} <= set(listed) for listed, _ in labels["VehBrand"])
    assert all("R99" not in listed for listed, _ in labels["Region"])
    assert [u for _, u in labels["Region"]].count("yes") == 1
    # Labels holding line ends read back whole, and the console shows them escaped: its text holds no line end but
    # its own and no other character that is not printable. No two cells of a factor share a name.
    held = {label for listed, _ in labels["Region"] for label in listed}
    assert {"R\r\n93", "R\n94", "(empty)", ""} <= held
    assert all(c.isprintable() for c in job["printed"].replace("\n", ""))
    assert '"R\\r\\n93"' in job["printed"] and '"R\\n94"' in job["printed"] and '"(empty)"' in job["printed"]
    for factor in factors:
        names = [row[1] for row in cells if row[0] == factor]
        assert len(set(names)) == len(names) and all(name.isprintable() for name in names), names

    loaded = kv._Model.from_json((out / rating_files.MODEL_FILE).read_text(encoding="utf-8"))
    predicted = loaded.predict(data.x, cat_x=data.cat_x)
    # The saved model is the job's own, to the bit.
    np.testing.assert_array_equal(predicted, job["model"].predict(data.x, cat_x=data.cat_x))

    priced, n_cells = price_from_csv(out / rating_files.TABLES_FILE, out / rating_files.CELLS_FILE, job["path"])
    export = job["export"]
    doc = json.loads(job["model"].to_json())["model"]
    reached = sum(math.prod(len(rating_example.shown_cells(doc, axis)) for axis in t["axes"]) for t in export["tables"])
    assert n_cells == reached < sum(len(t["relativities"]) for t in export["tables"]) and not export["factored"]
    assert np.isnan(data.x).any(axis=1).sum() > 100 and "R99" in data.cat_x[3]
    # The tables sum to the model's raw score within their exactness tolerance (4 float32 roundings a tree); the
    # prediction and the base rate are float32. At 20 trees that is under 1e-5.
    tol = TREES * 4 * 2.0**-23 + 2 * 2.0**-24
    np.testing.assert_allclose(priced, predicted.astype(np.float64), rtol=tol, atol=0)


def test_the_rating_export_and_the_model_are_the_texts_the_library_wrote(job):
    out = job["out"]
    assert (out / rating_files.EXPORT_FILE).read_text(encoding="utf-8") == job["export_text"]
    assert (out / rating_files.MODEL_FILE).read_text(encoding="utf-8") == job["model"].to_json()
    # The same export again from the saved model: the file is the library's text, not the job's parse of it.
    data = rating_data.read_fremtpl2(job["path"])
    train_rows, holdout_rows = rating_example.split(len(data))
    train, holdout = data.take(train_rows), data.take(holdout_rows)
    loaded = kv._Model.from_json((out / rating_files.MODEL_FILE).read_text(encoding="utf-8"))
    model_doc, _, factors, export, text = rating_example.rebased_tables(loaded, train, holdout, with_text=True)
    assert text == job["export_text"]
    # The base rate row is the manual's base rate, the prediction for the policy at every base level.
    base = rating_example.base_policy(train, factors)
    rows = read_csv(out / rating_files.TABLES_FILE)
    assert rows[1][-1] == repr(float(loaded.predict(base.x, cat_x=base.cat_x)[0])) == repr(job["base_rate"])
    assert math.isclose(float(rows[1][-1]), math.exp(export["f0"]), rel_tol=TREES * 4 * 2.0**-23 + 2.0**-24)


def test_density_bounds_are_the_values_its_borders_came_from(job):
    """The book has more Density values than the grid has borders, so its borders are logarithms of values of the
    data: each such bound is that value, which exp of the border misses."""
    data = rating_data.read_fremtpl2(job["path"])
    axis = next(f.axis for f in job["factors"].values() if f.axis["name"] == "Density")
    written = np.asarray([float(row[HEADER.index("Density")]) for row in read_csv(job["path"])[1:]])
    rows = [row for row in read_csv(job["out"] / rating_files.CELLS_FILE)[1:] if row[0] == "Density"]
    model = data.x[:, rating_data.NUMERIC.index("Density")]
    sources, missed = 0, 0
    for border, row in zip(np.asarray(axis["borders"], dtype=np.float32), rows[1:]):
        at = written[model == border]
        if len(at):
            sources += 1
            assert row[3] == f"{at.max():.0f}", (border, row)
            missed += math.exp(border) < at.max()  # a bound of exp(border) would move these policies up a cell
    assert sources >= 3 and missed >= 1


# ---- Cells and their names -------------------------------------------------------------------------------------


def test_no_label_factor_has_a_cell_that_no_label_reaches(job):
    """A label axis of the export begins with a cell for a missing value, which no label reaches: the module takes
    labels as text only, and every text, the empty one too, is a label like any other, in the cell that lists it
    or in the unseen one. Neither file lists that cell: every label cell of rating_cells.csv lists a training label
    or takes the unseen ones, and rating_tables.csv names exactly the cells rating_cells.csv lists (a number's
    missing cell stays, first). An empty or NaN-like label is priced from the files as the model prices it."""
    out = job["out"]
    listed = {}
    for factor, name, _, _, labels, unseen in read_csv(out / rating_files.CELLS_FILE)[1:]:
        listed.setdefault(factor, []).append(name)
        if factor in rating_data.CATEGORICAL:
            assert rating_files.read_labels(labels) or unseen == "yes", (factor, name)
    assert {"VehBrand", "Region"} <= set(listed)
    for factor, names in listed.items():
        assert (names[0] == "missing") == (factor in rating_data.NUMERIC), (factor, names)
    named = {}
    for _, *pairs, _ in read_csv(out / rating_files.TABLES_FILE)[2:]:
        for factor, cell in zip(pairs[::2], pairs[1::2]):
            if factor:
                named.setdefault(factor, set()).add(cell)
    assert named == {factor: set(names) for factor, names in listed.items()}
    export = job["export"]
    cells = sum(math.prod(a["cells"] - (a["name"] in rating_data.CATEGORICAL) for a in t["axes"])
                for t in export["tables"])
    assert len(read_csv(out / rating_files.TABLES_FILE)) == 2 + cells

    # Labels a reader may take for a missing value are labels: the model prices each as the files do.
    header, first = read_csv(job["path"])[:2]
    words = ["", "nan", "NaN", "None", "null", " "]
    book = out.parent / "labels.csv"
    with open(book, "w", newline="", encoding="utf-8") as f:
        csv.writer(f, lineterminator="\n").writerows([header] + [first[:-1] + [word] for word in words])
    assert header[-1] == "Region"
    policy = rating_data.read_fremtpl2(job["path"]).take(np.zeros(len(words), dtype=np.int64))
    policy.cat_x[rating_data.CATEGORICAL.index("Region")] = list(words)
    priced, _ = price_from_csv(out / rating_files.TABLES_FILE, out / rating_files.CELLS_FILE, book)
    predicted = job["model"].predict(policy.x, cat_x=policy.cat_x).astype(np.float64)
    np.testing.assert_allclose(priced, predicted, rtol=TREES * 4 * 2.0**-23 + 2 * 2.0**-24, atol=0)
    for other in (None, float("nan")):  # not a label: refused, never a missing value
        policy.cat_x[rating_data.CATEGORICAL.index("Region")] = [other] * len(words)
        with pytest.raises(TypeError, match="expected str labels"):
            job["model"].predict(policy.x, cat_x=policy.cat_x)


def named_bounds(name):
    """The bounds a numeric cell's name states, as rating_cells.csv writes them: (above, up_to), '' for none."""
    name = name.split(" (cell ")[0]
    if name in ("missing", "all"):
        return "", ""
    if name.startswith("<= "):
        return "", name[3:]
    if name.startswith("> "):
        return name[2:], ""
    above, up_to = name.removeprefix("(").removesuffix("]").split(", ")
    return above, up_to


@pytest.fixture(scope="module")
def synthetic_job(tmp_path_factory):
    """The job on 50,000 generated policies, whose Density bounds have decimals (no picture: it is not read)."""
    out = tmp_path_factory.mktemp("synthetic")
    mp = pytest.MonkeyPatch()
    mp.setattr(rating_example, "draw_rating_tables", lambda *args, **kw: None)
    stdout, sys.stdout = sys.stdout, io.StringIO()
    try:
        code = rating_example.main(["rating_example.py", "--synthetic", "50000", "--out", str(out)])
        printed = sys.stdout.getvalue()
    finally:
        sys.stdout = stdout
        mp.undo()
    assert code == 0
    return dict(out=out, lines=printed.splitlines())


@pytest.mark.parametrize("which", ["synthetic_job", "job"])
def test_every_cells_name_states_its_bounds_as_the_cells_file_gives_them(request, which):
    """Each numeric cell's name, in both files and in the console's manual, states exactly the bounds of its row in
    rating_cells.csv: names rounded to four digits misstated them ("<= 1.174" held Density up to 1.1744)."""
    from test_rating_example import manual_blocks

    run = request.getfixturevalue(which)
    cells = read_csv(run["out"] / rating_files.CELLS_FILE)[1:]
    numeric = [row for row in cells if row[0] in rating_data.NUMERIC]
    assert {row[0] for row in numeric} <= set(rating_data.NUMERIC) and len({row[0] for row in numeric}) >= 3
    for factor, name, above, up_to, _, _ in numeric:
        assert named_bounds(name) == (above, up_to), (factor, name)
    if which == "synthetic_job":  # bounds with more than four digits are there to be named
        assert any(len(b.replace(".", "").lstrip("0")) > 4 for row in numeric for b in row[2:4]), numeric
    names = {}
    for factor, name, *_ in cells:
        names.setdefault(factor, []).append(name)
    # The manual prints each factor's cells by the same names, in the same order.
    blocks = manual_blocks(run["lines"])
    assert set(blocks) <= set(names) and len(blocks) >= 5
    for factor, (_, rows) in blocks.items():
        shown = [row[4].split("  ")[0] for row in rows]
        assert shown == names[factor], factor
    # So do the base levels.
    at = next(i for i, line in enumerate(run["lines"]) if line.startswith("base levels,")) + 1
    column = run["lines"][at].index("base level")
    levels = {}
    for line in run["lines"][at + 1:at + 1 + len(rating_data.NUMERIC + rating_data.CATEGORICAL)]:
        levels[line.split()[0]] = line[column:].split("  ")[0]
    assert set(names) <= set(levels)
    for factor in names:
        assert levels[factor] in names[factor], (factor, levels[factor])


# ---- What the manual says of reading values and files -----------------------------------------------------------

MANUAL = " ".join((REPO / "docs" / "main-job.md").read_text(encoding="utf-8").split())


def test_the_manuals_call_of_the_saved_model_predicts_as_the_job_does(job, monkeypatch):
    """The code the manual gives under model.json, run on every policy of the file as a CSV reader gives it,
    predicts what the job's model predicts from the data as the job read it, to the bit."""
    text = (REPO / "docs" / "main-job.md").read_text(encoding="utf-8")
    section = text[text.index("### `model.json`"):]
    code = section[section.index("```python\n") + 10:section.index("```\n", section.index("```python\n") + 10)]
    with open(job["path"], newline="", encoding="utf-8") as f:
        policies = list(csv.DictReader(f))
    monkeypatch.chdir(job["out"])
    scope = {"policies": policies}
    exec(code, scope)
    data = rating_data.read_fremtpl2(job["path"])
    np.testing.assert_array_equal(scope["x"], data.x)
    np.testing.assert_array_equal(scope["frequency"], job["model"].predict(data.x, cat_x=data.cat_x))


def test_a_value_closer_to_a_bound_than_float32_tells_lands_with_it_and_the_manual_says_so(job, tmp_path):
    """A value just above a bound that float32 reads as the bound itself is priced in the bound's cell, though a
    reader comparing it with the bound puts it above: the manual says so, with BonusMalus 51.000001."""
    rows = [row for row in read_csv(job["out"] / rating_files.CELLS_FILE)[1:] if row[0] == "BonusMalus"]
    bound = rows[1][3]
    above = repr(float(bound) * (1 + 2e-8))
    assert float(above) > float(bound) and np.float32(above) == np.float32(bound)
    header, first = read_csv(job["path"])[:2]
    book = tmp_path / "near.csv"
    with open(book, "w", newline="", encoding="utf-8") as f:
        column = header.index("BonusMalus")
        csv.writer(f, lineterminator="\n").writerows(
            [header] + [first[:column] + [value] + first[column + 1:] for value in (bound, above)])
    policies = rating_data.read_fremtpl2(book)
    doc = json.loads(job["model"].to_json())["model"]
    axis = next(f.axis for f in job["factors"].values() if f.axis["name"] == "BonusMalus")
    assert rating_example.axis_cells(doc, axis, policies).tolist() == [1, 1]  # both in the bound's cell, "<= bound"
    predicted = job["model"].predict(policies.x, cat_x=policies.cat_x)
    assert predicted[0] == predicted[1]
    priced, _ = price_from_csv(job["out"] / rating_files.TABLES_FILE, job["out"] / rating_files.CELLS_FILE, book)
    assert priced[0] != priced[1]  # read as a number against the bound, it lies above
    assert ("A value closer to a bound than float32 can tell lands with the bound: BonusMalus 51.000001 is read as "
            "51 and priced in `<= 51`") in MANUAL


def test_every_number_of_the_files_reads_back_exactly_and_the_manual_says_how(job):
    """Relativities and bounds are the shortest texts of their doubles, many of 16 or 17 digits, which a default
    pandas parse misreads in the last place and a spreadsheet rounds to 15: the manual says how to read them at
    full precision, and what an empty field becomes."""
    tables = read_csv(job["out"] / rating_files.TABLES_FILE)[1:]
    cells = read_csv(job["out"] / rating_files.CELLS_FILE)[1:]
    texts = [row[7] for row in tables] + [b for row in cells for b in row[2:4] if b]
    assert all(repr(float(t)) == t or float(t) == int(t) for t in texts)
    digits = [len(t.replace(".", "").lstrip("0")) for t in (row[7] for row in tables)]
    assert sum(d > 15 for d in digits) > len(digits) / 2
    for words in ['float_precision="round_trip"', "keep_default_na=False", 'dtype=str',
                  "A spreadsheet keeps 15 significant digits", "with `.` as the decimal separator"]:
        assert words in MANUAL, words


# ---- Bounds -----------------------------------------------------------------------------------------------------


def cells_by_model(name, borders, values):
    model = rating_files.to_model(name, values)
    return 1 + np.searchsorted(np.asarray(borders, dtype=np.float32), model, side="left")


def cells_by_bounds(bounds, values):
    """As a reader finds a value's cell: above one bound and at most the next, the bounds read as numbers."""
    return 1 + np.searchsorted(np.asarray([float(b) for b in bounds]), values, side="left")


F32_01 = float(np.float32(0.1))


@pytest.mark.parametrize("name, data, border_of, expected", [
    # A border at the float32 logarithm of 1,699, a value of the data: exp of it is 1698.9998.
    ("Density", ["1698", "1699", "1700"], ("log", 1699), "1699"),
    # Values that share 1,699's float32 logarithm must all stay below the bound.
    ("Density", ["1699", "1699.0002", "1700"], ("log", 1699), "1699.0004"),
    ("Density", ["1", "2", "3"], ("log", 1), "1"),
    # A border halfway between two values of the data: the border, as the manual names the cell, so that a value
    # between them that no policy has yet (50.3) is priced as the model prices it.
    ("BonusMalus", ["50", "51", "52"], ("mid", 50, 51), "50.5"),
    ("VehAge", ["0", "1", "7"], ("mid", 1, 7), "4"),
    ("VehAge", ["0", "1", "7"], ("mid", 1, 6.2), "3.6"),
    # No data value at or below the border: still the border.
    ("VehAge", ["7", "9"], ("mid", 1, 6.2), "3.6"),
    # The float32 border 0.1 lies above the decimal 0.1; the data's 0.1 reads as 0.1.
    ("VehAge", ["0.1", "0.2"], ("f32", 0.1), "0.1"),
    # 0.100000001 is float32 0.1 to the model, so it too is at most the bound.
    ("VehAge", ["0.1", "0.100000001", "0.2"], ("f32", 0.1), "0.100000005"),
    ("DrivAge", ["-2.5", "-1", "3"], ("f32", -1), "-1"),
    ("DrivAge", ["-1", "0", "3"], ("mid", -1, 0), "-0.5"),
])
def test_a_bound_puts_every_value_of_the_data_in_the_models_cell(name, data, border_of, expected):
    values = np.asarray([float(t) for t in data])
    kind, *of = border_of
    if kind == "log":
        border = np.log(np.float32(of[0]))
    elif kind == "mid":
        border = np.float32((of[0] + of[1]) / 2)
    else:
        border = np.float32(of[0])
    model = rating_files.to_model(name, values)
    bounds = rating_files.numeric_bounds(name, [border], model, values)
    assert bounds == [expected]
    np.testing.assert_array_equal(cells_by_bounds(bounds, values), cells_by_model(name, [border], values))
    # So is every value between two of the data's, which a policy priced later may have.
    between = (values[:-1] + values[1:]) / 2
    np.testing.assert_array_equal(cells_by_bounds(bounds, between), cells_by_model(name, [border], between))
    # The bound itself is a value of the cell it closes.
    assert cells_by_model(name, [border], [float(bounds[0])])[0] == 1


@pytest.mark.parametrize("name", ["Density", "BonusMalus"])
def test_bounds_are_exact_for_every_value_near_every_border(name):
    """Values within a few float32 steps of every border, and the numbers between them, each in the model's cell."""
    rng = np.random.default_rng(4)
    base = np.sort(rng.uniform(1, 30000, 300)).astype(np.float32)
    steps = np.arange(-6, 7, dtype=np.int32)
    near = (base.view(np.int32)[:, None] + steps).reshape(-1).view(np.float32).astype(np.float64)
    values = np.concatenate([near, (near[:-1] + near[1:]) / 2])
    model = rating_files.to_model(name, values)
    borders = np.unique(rating_files.to_model(name, base.astype(np.float64)))[::3]
    bounds = rating_files.numeric_bounds(name, borders, model, values)
    np.testing.assert_array_equal(cells_by_bounds(bounds, values), cells_by_model(name, borders, values))
    # Without the values as written, the bounds are the exact edges: right for any number.
    edges = rating_files.numeric_bounds(name, borders, model)
    np.testing.assert_array_equal(cells_by_bounds(edges, values), cells_by_model(name, borders, values))


@pytest.mark.parametrize("lo, hi, text", [
    (1699.0, 1699.00006, "1699"),
    (50.0, 50.5000019, "50"),
    (20.0, 22.5, "20"),
    (0.1, 0.10000000521540642, "0.1"),
    (-0.7, -0.5, "-0.5"),
    (-1.0, 2.0, "0"),
    (123456.0, 123456.0, "123456"),
])
def test_shortest_text(lo, hi, text):
    assert rating_files.shortest_text(lo, hi) == text
    assert lo <= float(text) <= hi


# ---- Labels -----------------------------------------------------------------------------------------------------


@pytest.mark.parametrize("labels, text", [
    (["A", "B"], "A|B"),
    ([""], '""'),  # the empty label alone is not a cell without labels
    ([], ""),
    (["", "A"], "|A"),
    (["Regular|E10", "Diesel"], '"Regular|E10"|Diesel'),
    (['R "24", west'], '"R ""24"", west"'),
    (["B\n12", "B2"], '"B\n12"|B2'),  # line ends within a label are quoted, CR alone too
    (["a\rb", "c\r\n"], '"a\rb"|"c\r\n"'),
    (["x\x00y", "t\tz", "\u2028"], "x\x00y|t\tz|\u2028"),  # the csv module reads these as they are
    (["=1+2", "+B", "-3", "@x"], "=1+2|+B|-3|@x"),  # what a spreadsheet takes for formulas, as they are
])
def test_a_cells_labels_read_back_as_they_were(labels, text):
    """The labels field as written, and read back by the reader docs/main-job.md gives, also from the cells file
    as a CSV reader takes it apart."""
    assert rating_files._labels_text(labels) == text
    assert rating_files.read_labels(text) == labels
    assert next(csv.reader([text], delimiter="|"), []) == labels
    out = io.BytesIO()
    rating_files._csv_writer([["Region", "a cell", "", "", text, ""]], rating_files.CELLS_HEADER, labelled=True)(out)
    (row,) = csv.DictReader(io.StringIO(out.getvalue().decode("utf-8"), newline=""))
    assert next(csv.reader([row["labels"]], delimiter="|"), []) == labels


# ---- Writing -----------------------------------------------------------------------------------------------------


def write_all(job, out, also=(), switched=None):
    data = rating_data.read_fremtpl2(job["path"])
    doc = json.loads(job["model"].to_json())["model"]
    return rating_files.write_rating_files(out, job["model"], job["export_text"], doc, job["export"], job["factors"],
                                           job["base_rate"], data, also=also, switched=switched)


def test_the_job_gives_its_files_the_mode_of_its_umask(job):
    assert {name: stat.S_IMODE((job["out"] / name).stat().st_mode) for name in FILES} == dict.fromkeys(FILES, 0o640)


@pytest.mark.parametrize("umask", [0o022, 0o077, 0o002], ids=["022", "077", "002"])
def test_every_file_takes_the_mode_the_umask_gives_a_new_file_also_over_an_old_one(job, tmp_path, umask):
    for name in FILES[::2]:
        (tmp_path / name).write_text("an earlier file")
        (tmp_path / name).chmod(0o600)
    mask = os.umask(umask)
    try:
        written = write_all(job, tmp_path)
        (tmp_path / "probe").touch()  # what the umask gives any new file
    finally:
        os.umask(mask)
    assert [path for _, path in written] == [(tmp_path / name).resolve() for name in FILES]
    modes = {p.name: stat.S_IMODE(p.stat().st_mode) for p in tmp_path.iterdir()}
    assert modes == dict.fromkeys(FILES + ["probe"], 0o666 & ~umask)
    for name in FILES:
        assert (tmp_path / name).read_bytes() == (job["out"] / name).read_bytes()


PICTURE = rating_example.PICTURE
SET = FILES + [PICTURE]


def folder_state(folder):
    """Every name in `folder` with its bytes (None for a folder) and its mode."""
    return {p.name: (None if p.is_dir() else p.read_bytes(), stat.S_IMODE(p.stat().st_mode))
            for p in sorted(folder.iterdir())}


def an_earlier_set(folder):
    """An earlier run's set, but for model.json, which it did not write: each file's text its own, mode 0600."""
    for name in SET:
        if name != rating_files.MODEL_FILE and not (folder / name).exists():
            (folder / name).write_text(f"the earlier {name}")
            (folder / name).chmod(0o600)
    return folder_state(folder)


def name_of(fd):
    return os.path.basename(os.readlink(f"/proc/self/fd/{fd}"))


def fsync_file(name):
    """Whether the file the job's new file for `name` is: named '.NAME.<hex>.part' beside its place."""
    return lambda fd: name_of(fd).startswith(f".{name}.") and name_of(fd).endswith(".part")


# Where a set fails, and how: each file's new copy put on disk (fsync, the last step of its writing) or renamed
# over its place, with a full disk there, Ctrl-C arriving there, or the new file's place taken by a folder.
FAILURES = [(step, name, how) for step in ("written", "renamed") for name in SET
            for how in ("full disk", "Ctrl-C")] + [("renamed", name, "a folder in the way") for name in FILES[1:3]]


@pytest.fixture
def ctrl_c_raises():
    """Python's own Ctrl-C handler while the test runs: a shell starts a command in the background (`cmd &`, nohup)
    with SIGINT ignored, and then Python installs none, so the Ctrl-C a test sends itself would be lost."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


@pytest.mark.parametrize("step, failing, how", FAILURES, ids=[" ".join(f) for f in FAILURES])
def test_a_set_that_cannot_be_written_leaves_every_earlier_file_as_it_was(job, tmp_path, monkeypatch, ctrl_c_raises,
                                                                           step, failing, how):
    """Whichever file fails, at whichever step, and also on Ctrl-C: every file of the earlier set is as it was,
    bytes and mode, no file is new where there was none, nothing of the job's own is left beside them, and the
    error names the file that failed, not the one beside it."""
    if how == "a folder in the way":
        (tmp_path / failing).mkdir()
    before = an_earlier_set(tmp_path)
    fsync, replace = os.fsync, os.replace

    def strike():
        if how == "Ctrl-C":
            signal.raise_signal(signal.SIGINT)
        elif how == "full disk":
            raise OSError(errno.ENOSPC, "No space left on device")

    def failing_fsync(fd):
        if step == "written" and fsync_file(failing)(fd):
            strike()
        fsync(fd)

    def failing_replace(part, path):
        if step == "renamed" and Path(path).name == failing and Path(part).name.endswith(".part"):
            strike()
        replace(part, path)

    monkeypatch.setattr(rating_files.os, "fsync", failing_fsync)
    monkeypatch.setattr(rating_files.os, "replace", failing_replace)
    picture = ("picture", PICTURE, lambda f: f.write(b"the new picture"))
    with pytest.raises(KeyboardInterrupt if how == "Ctrl-C" else OSError) as raised:
        write_all(job, tmp_path, also=[picture])
    if how != "Ctrl-C":
        assert raised.value.filename == str((tmp_path / failing).resolve())
    assert folder_state(tmp_path) == before


def test_a_set_is_written_whole_over_an_earlier_one(job, tmp_path):
    """The set written over an earlier one, each file's earlier copy kept aside until the last rename: every file
    is the new run's, and nothing else is left beside them."""
    an_earlier_set(tmp_path)
    written = write_all(job, tmp_path, also=[("picture", PICTURE, lambda f: f.write(b"the new picture"))])
    assert [(what, path.name) for what, path in written] == list(zip(["export", "tables", "cells", "model",
                                                                      "picture"], SET))
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(SET)
    assert (tmp_path / PICTURE).read_bytes() == b"the new picture"
    for name in FILES:
        assert (tmp_path / name).read_bytes() == (job["out"] / name).read_bytes()


def is_new_set(job, folder):
    """Whether `folder` holds the new set whole (the job's four files and the new picture) and nothing else."""
    return (sorted(p.name for p in folder.iterdir()) == sorted(SET)
            and (folder / PICTURE).read_bytes() == b"the new picture"
            and all((folder / name).read_bytes() == (job["out"] / name).read_bytes() for name in FILES))


@pytest.mark.parametrize("at", [0, 3])
def test_ctrl_c_while_the_earlier_set_is_let_go_leaves_the_new_set_whole(job, tmp_path, monkeypatch, ctrl_c_raises,
                                                                         at):
    """Once the five are in place the set is the new one: Ctrl-C as the earlier files kept aside are removed, at
    the first of them or a later one, waits until every one is gone, and the new set stands whole."""
    an_earlier_set(tmp_path)
    unlink, removed, switched = os.unlink, [], []

    def unlink_then_ctrl_c(path, *args, **kw):
        if str(path).endswith(".old"):
            if len(removed) == at:
                signal.raise_signal(signal.SIGINT)
            removed.append(Path(path).name)
        unlink(path, *args, **kw)

    monkeypatch.setattr(rating_files.os, "unlink", unlink_then_ctrl_c)
    with pytest.raises(KeyboardInterrupt):
        write_all(job, tmp_path, also=[("picture", PICTURE, lambda f: f.write(b"the new picture"))],
                  switched=lambda: switched.append(len(removed)))
    assert switched == [0] and len(removed) == 4  # model.json had no earlier copy
    assert is_new_set(job, tmp_path)


def test_an_earlier_copy_that_cannot_be_let_go_is_said_to_stay_beside_the_new_set(job, tmp_path, monkeypatch):
    """The folder turned read-only once the five are in place: the failure is named by the first file whose
    earlier copy stays, not by a hidden name, says the new set is in place and lists every copy left; the job
    says so in one line, naming that file, and that the five are the new run's."""
    an_earlier_set(tmp_path)
    unlink = os.unlink

    def read_only(path, *args, **kw):
        if str(path).endswith(".old"):
            raise OSError(errno.EROFS, "Read-only file system", str(path))
        unlink(path, *args, **kw)

    monkeypatch.setattr(rating_files.os, "unlink", read_only)
    with pytest.raises(rating_files.LetGoError) as raised:
        write_all(job, tmp_path, also=[("picture", PICTURE, lambda f: f.write(b"the new picture"))])
    left = sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("."))
    assert raised.value.filename == str((tmp_path / FILES[0]).resolve())
    assert sorted(raised.value.left) == left and len(left) == 4
    assert all(name.endswith(".old") for name in left)
    for name in left:
        unlink(tmp_path / name)
    assert is_new_set(job, tmp_path)


def test_the_job_says_which_set_stands_when_an_earlier_copy_cannot_be_let_go(job, tmp_path, monkeypatch, capsys):
    unlink = os.unlink

    def read_only(path, *args, **kw):
        if str(path).endswith(".old"):
            raise OSError(errno.EROFS, "Read-only file system", str(path))
        unlink(path, *args, **kw)

    an_earlier_set(tmp_path)
    monkeypatch.setattr(rating_files.os, "unlink", read_only)
    with pytest.raises(SystemExit) as stopped:
        rating_example.main(["rating_example.py", str(job["path"]), "--trees", str(TREES), "--out", str(tmp_path)])
    err = capsys.readouterr().err
    left = sorted(p.name for p in tmp_path.iterdir() if p.name.startswith("."))
    assert stopped.value.code == 2 and len(left) == 4
    assert err.startswith(f"example.sh: error: cannot remove the earlier copy of {(tmp_path / FILES[0]).resolve()}: "
                          "Read-only file system; all five files are the new run's: rating_tables.json, "
                          "rating_tables.csv, rating_cells.csv, model.json and rating_tables.png; the earlier copies "
                          "stay beside them under the hidden names "), err
    assert err.endswith(": remove them\n") and all(name in err for name in left) and err.count("\n") == 1
    for name in FILES:
        assert (tmp_path / name).read_bytes() == (job["out"] / name).read_bytes()


KILL = """
import os, signal, sys
from pathlib import Path
sys.path.insert(0, sys.argv[1])
import rating_files
folder, at = Path(sys.argv[2]), sys.argv[3]
replace = os.replace
unlink = os.unlink
def replace_then_kill(part, path):
    replace(part, path)
    if at == "renamed" and Path(path).name == "b":
        os.kill(os.getpid(), signal.SIGTERM)
def unlink_then_kill(path):
    if at == "let go" and str(path).endswith(".old"):
        os.kill(os.getpid(), signal.SIGTERM)
    unlink(path)
rating_files.os.replace = replace_then_kill
rating_files.os.unlink = unlink_then_kill
def write(name):
    def write_it(file):
        file.write(b"the new " + name.encode())
        if at == "written" and name == "b":
            os.kill(os.getpid(), signal.SIGTERM)
    return write_it
rating_files.write_set([(folder / name, write(name)) for name in "abc"])
"""


@pytest.mark.parametrize("at", ["written", "renamed", "let go"])
def test_a_kill_while_the_set_is_written_leaves_one_set_and_ends_the_job_as_a_kill_does(tmp_path, at):
    """A kill (SIGTERM) while the second of three files is written, or just after it is renamed into place: the
    process ends as killed, once the earlier files are back and its new ones are gone. A kill as the earlier files
    are let go, all three new ones in place, ends it once the last earlier file is gone: the new set stands."""
    (tmp_path / "a").write_text("the earlier a")
    (tmp_path / "b").write_text("the earlier b")
    before = folder_state(tmp_path)
    run = subprocess.run([sys.executable, "-c", KILL, str(REPO / "examples"), str(tmp_path), at],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == -signal.SIGTERM, run.stderr
    if at == "let go":
        assert {p.name: p.read_text() for p in tmp_path.iterdir()} == {n: f"the new {n}" for n in "abc"}
    else:
        assert folder_state(tmp_path) == before


# The job as scripts/example.sh runs it, on a slow file system: each rename of a new file into place (os.replace of a
# .part) or each removal of an earlier one (os.unlink of an .old), as the first argument says, takes the seconds the
# second gives, and is told first on the descriptor the third names. The job's arguments follow.
SLOW_JOB = """
import os, runpy, sys, time
slowed, seconds, told = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
job = sys.argv[4]
sys.path.insert(0, os.path.dirname(job))
replace, unlink = os.replace, os.unlink
def slow(call, ending):
    def slowly(path, *args, **kw):
        name = os.path.basename(path)
        if name.endswith(ending):
            os.write(told, f"{slowed} {name}\\n".encode())
            time.sleep(seconds)
        return call(path, *args, **kw)
    return slowly
if slowed == "renames":
    os.replace = slow(replace, ".part")
else:
    os.unlink = slow(unlink, ".old")
sys.argv = sys.argv[4:]
runpy.run_path(job, run_name="__main__")
"""
JOB_RUN = ["--synthetic", "1000", "--trees", "5"]


def slow_job(folder, slowed, seconds, *more):
    """The job writing into `folder` on a file system slowed where `slowed` says, and the pipe it tells each slowed
    step on."""
    read, write = os.pipe()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(REPO / "python"), os.environ.get("PYTHONPATH", "")]))
    job = subprocess.Popen(as_from_a_shell([sys.executable, "-c", SLOW_JOB, slowed, str(seconds), str(write),
                                            str(REPO / "examples" / "rating_example.py"), *JOB_RUN, *more, "--out",
                                            str(folder)]),
                           env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, pass_fds=[write])
    os.close(write)
    return job, read


def told(read, timeout=120):
    """The next step the slowed job tells, waited for within `timeout` seconds."""
    line = b""
    while not line.endswith(b"\n"):
        assert select.select([read], [], [], timeout)[0], line
        byte = os.read(read, 1)
        assert byte, line
        line += byte
    return line.decode()


@pytest.fixture(scope="module")
def job_set(tmp_path_factory):
    """What the job, run as JOB_RUN, writes: the bytes of each file of its set."""
    out = tmp_path_factory.mktemp("reference")
    job, read = slow_job(out, "renames", 0)
    _, err = job.communicate(timeout=300)
    os.close(read)
    assert job.returncode == 0, err
    return {p.name: p.read_bytes() for p in out.iterdir()}


STANDS = {"earlier": "no file was written: rating_tables.json, rating_tables.csv, rating_cells.csv, model.json and "
                     "rating_tables.png stay as the earlier run left them",
          "new": "all five files are the new run's: rating_tables.json, rating_tables.csv, rating_cells.csv, "
                 "model.json and rating_tables.png"}
SIGNALS = [(slowed, sig) for slowed in ("renames", "removals") for sig in ("SIGINT", "SIGTERM")]


@pytest.mark.parametrize("slowed, sig", SIGNALS, ids=[f"{sig} during the {slowed}" for slowed, sig in SIGNALS])
def test_a_signal_on_a_slow_file_system_leaves_one_set_and_the_job_says_which(tmp_path, job_set, slowed, sig):
    """Each rename or each removal of an earlier file taking 0.3 s, as on a slow network folder, Ctrl-C or a kill
    at the first of them: during the renames the earlier set stands whole, once the five are in place the new one
    does, with no hidden file either way; the job's line on standard error says which, and it ends as
    interrupted (130) or killed."""
    out = tmp_path / "out"
    out.mkdir()
    for name in SET:
        (out / name).write_text(f"the earlier {name}")
    before = folder_state(out)
    job, read = slow_job(out, slowed, 0.3)
    try:
        assert told(read).startswith(slowed)
        job.send_signal(getattr(signal, sig))
        _, err = job.communicate(timeout=120)
    finally:
        job.kill()
        os.close(read)
    stands = "earlier" if slowed == "renames" else "new"
    word = "interrupted" if sig == "SIGINT" else "terminated"
    assert (job.returncode, err) == (130 if sig == "SIGINT" else -signal.SIGTERM, f"{word}; {STANDS[stands]}\n")
    if stands == "earlier":
        assert folder_state(out) == before
    else:
        assert {p.name: p.read_bytes() for p in out.iterdir()} == job_set


def second_run_while_the_first_renames(first_out, second_out):
    """A run into `first_out` renaming its files slowly (2 s each), and a second run into `second_out` made while the
    first renames: the first (its process, output and error, once it ended) and the second (its CompletedProcess)."""
    first, read = slow_job(first_out, "renames", 2)
    try:
        assert told(read).startswith("renames")
        second = subprocess.run([sys.executable, str(REPO / "examples" / "rating_example.py"), *JOB_RUN, "--trees",
                                 "6", "--out", str(second_out)], capture_output=True, text=True, timeout=300,
                                env=dict(os.environ, PYTHONPATH=str(REPO / "python")))
        assert first.poll() is None  # the first still renames
        printed, err = first.communicate(timeout=120)
    finally:
        first.kill()
        os.close(read)
    return first, printed, err, second


def held_by_the_first(first, printed, err, second, folder, job_set):
    """The second run refused at once in one line naming the first run's process and the folder, writing nothing;
    the first's set written whole into the folder, its lock gone with it."""
    assert (second.returncode, second.stdout) == (2, "")
    assert second.stderr == (f"example.sh: error: argument --out: another run of the job (process {first.pid}) is "
                             f"writing into {folder}; wait for it to end, or give another folder\n")
    assert first.returncode == 0 and err == "" and f"picture: {folder / PICTURE}" in printed
    assert {p.name: p.read_bytes() for p in folder.iterdir()} == job_set


def test_a_second_run_into_a_folder_another_run_writes_is_refused_before_it_fits(tmp_path, job_set):
    """Two runs into one folder, the first renaming its files slowly: the second is refused at once with one line
    that names the first run's process, writes nothing and leaves nothing; the first writes its set whole and
    leaves no lock behind. The folder is free again after it."""
    out = tmp_path / "out"
    held_by_the_first(*second_run_while_the_first_renames(out, out), out, job_set)
    again, read = slow_job(out, "renames", 0, "--trees", "6")
    assert again.wait(timeout=300) == 0
    os.close(read)
    assert sorted(p.name for p in out.iterdir()) == sorted(SET)


@pytest.mark.parametrize("first", ["through the link", "by its path"])
def test_a_folder_named_through_a_link_and_by_its_path_is_held_by_one_run(tmp_path, job_set, first):
    """`link/../out`, where `link` leads into another folder, is the folder beside the link's target, as the system
    finds it: a run into it and one into that folder by its own path hold one folder, and the second is refused
    naming it, whichever comes first, while the first writes its set there whole."""
    (tmp_path / "deep" / "inner").mkdir(parents=True)
    (tmp_path / "link").symlink_to(tmp_path / "deep" / "inner")
    real, linked = tmp_path / "deep" / "out", f"{tmp_path / 'link'}/../out"
    folders = [linked, real] if first == "through the link" else [real, linked]
    held_by_the_first(*second_run_while_the_first_renames(*folders), real, job_set)
    assert not (tmp_path / "out").exists()


def test_hidden_files_a_killed_run_left_are_removed_or_named_by_the_next(tmp_path, capsys):
    """A run killed outright (SIGKILL) leaves its hidden files; the next run, holding the folder, removes the new
    files it never put in place (.part) and names, on one line, the earlier copies it kept aside (.old), which may
    be all that is left of the earlier set; it leaves alone any file not of the job's own."""
    left = [".model.json.0123456789ab.part", ".rating_tables.png.0123456789ab.part",
            ".rating_cells.csv.aaaaaaaaaaaa.old", ".rating_tables.png.bbbbbbbbbbbb.old"]
    others = [".notes.txt.0123456789ab.part", ".model.json.012.part", "model.json.0123456789ab.old"]
    for name in left + others:
        (tmp_path / name).write_text(name)
    assert rating_example.main(["rating_example.py", *JOB_RUN, "--out", str(tmp_path)]) == 0
    printed = capsys.readouterr().out.splitlines()
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(SET + left[2:] + others)
    (said,) = [line for line in printed if "killed outright" in line]
    assert said == (f"a run killed outright (SIGKILL, a machine that stopped) left in {tmp_path} the hidden copies "
                    f"{left[2]}, {left[3]} of the files its set was replacing, kept in case its renames were cut "
                    "short: put them back or remove them")
    assert printed.index(said) == len(printed) - 3  # after the files, before the picture's line

    for name in left[2:]:
        (tmp_path / name).unlink()
    assert rating_example.main(["rating_example.py", *JOB_RUN, "--out", str(tmp_path)]) == 0
    assert "killed outright" not in capsys.readouterr().out


def test_a_folder_is_held_by_one_run_at_a_time_and_left_as_found(tmp_path):
    """A hold on a folder refuses another, naming the holder's process, until it is let go; a lock file a killed
    run left stops no one. The folders a hold made are removed again where nothing was written into them."""
    folder = tmp_path / "made" / "out"
    hold = rating_files.FolderHold(folder)
    assert sorted(p.name for p in folder.iterdir()) == [rating_files.LOCK_FILE]
    with pytest.raises(rating_files.FolderBusy) as busy:
        rating_files.FolderHold(folder)
    assert (busy.value.folder, busy.value.pid) == (folder, os.getpid())
    hold.release()
    assert not (tmp_path / "made").exists()

    (tmp_path / rating_files.LOCK_FILE).write_text("12345\n")  # left by a run killed outright
    hold = rating_files.FolderHold(tmp_path)
    (tmp_path / "kept").write_text("a file of the run")
    hold.release()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["kept"]


def test_a_file_the_job_cannot_write_ends_it_in_one_line_without_a_picture(tmp_path, monkeypatch, capsys):
    target = tmp_path / rating_files.TABLES_FILE

    def full(*args, **kw):
        raise OSError(28, "No space left on device", str(target))

    monkeypatch.setattr(rating_example, "write_rating_files", full)
    with pytest.raises(SystemExit) as stopped:
        rating_example.main(["rating_example.py", "--synthetic", "1000", "--trees", "1", "--out", str(tmp_path)])
    assert stopped.value.code == 2
    assert capsys.readouterr().err == (f"example.sh: error: cannot write {target}: No space left on device; no file "
                                       "was written\n")
    assert list(tmp_path.iterdir()) == []


def test_a_run_that_cannot_write_one_file_leaves_the_earlier_run_and_says_so(job, tmp_path, capsys):
    """The earlier run's files in the folder (the job's, picture included) and a folder named rating_cells.csv in
    the way: a run of other trees ends in one error line that names that file and the earlier files that stay, and
    every earlier file is as it was; the console names no file as written."""
    for name in SET:
        if name != rating_files.CELLS_FILE:
            (tmp_path / name).write_bytes((job["out"] / name).read_bytes())
    (tmp_path / rating_files.CELLS_FILE).mkdir()
    before = folder_state(tmp_path)
    with pytest.raises(SystemExit) as stopped:
        rating_example.main(["rating_example.py", str(job["path"]), "--trees", str(TREES // 2), "--out",
                             str(tmp_path)])
    captured = capsys.readouterr()
    assert stopped.value.code == 2
    assert captured.err == (f"example.sh: error: cannot write {(tmp_path / rating_files.CELLS_FILE).resolve()}: Is a "
                            "directory; no file was written: rating_tables.json, rating_tables.csv, model.json and "
                            "rating_tables.png stay as the earlier run left them\n")
    assert not any(line.startswith(("export:", "tables:", "cells:", "model:", "picture:"))
                   for line in captured.out.splitlines())
    assert folder_state(tmp_path) == before


@pytest.mark.parametrize("rows, said", [(1_048_576, False), (1_048_577, True)])
def test_a_csv_file_longer_than_a_spreadsheet_is_said_to_be_so(rows, said):
    words = rating_files.too_long("rating_tables.csv", rows)
    assert len(words) == said
    if said:
        assert words[0].startswith("rating_tables.csv has 1,048,577 rows, more than the 1,048,576 of a spreadsheet")


def test_the_console_says_when_the_tables_pass_what_a_spreadsheet_holds(job, tmp_path, monkeypatch, capsys):
    """With a spreadsheet as short as the tables' file less one row, the job's console says how many rows the file
    has, counted as a CSV reader counts them; with one as long, nothing."""
    rows = len(read_csv(job["out"] / rating_files.TABLES_FILE))
    monkeypatch.setattr(rating_example, "draw_rating_tables", lambda *args, **kw: None)
    said = []
    for limit in (rows - 1, rows):
        monkeypatch.setattr(rating_files, "SPREADSHEET_ROWS", limit)
        assert rating_example.main(["rating_example.py", str(job["path"]), "--trees", str(TREES), "--out",
                                    str(tmp_path)]) == 0
        lines = capsys.readouterr().out.splitlines()
        said.append([line for line in lines if "spreadsheet" in line])
        assert len(read_csv(tmp_path / rating_files.TABLES_FILE)) == rows
    assert said[1] == [] and len(said[0]) == 1
    assert said[0][0].startswith(f"rating_tables.csv has {rows:,} rows, more than the {rows - 1:,} of a spreadsheet")


def test_cells_that_would_print_alike_are_told_apart_by_their_number():
    """Names state the bounds, which the data a grid came from keeps apart. Borders with no value of the data
    between them and no number whose logarithm float32 reads as them (just above Density 1) share a bound."""
    doc = {"schema": {"cat_encoders": {"encoders": []}}}
    borders = np.asarray([5e-8, 6e-8, 7e-8, math.log(2.0)], dtype=np.float32)
    axis = {"raw": 0, "name": "Density", "borders": borders.tolist(), "cells": 6}
    values = np.asarray([1.0, 1.0, 2.0, 3.0])
    bounds = rating_files.numeric_bounds("Density", borders, rating_files.to_model("Density", values), values)
    manual = rating_files.cell_names(doc, axis, bounds)
    assert manual == ["missing", "<= 1", "(1, 1]", "(1, 1]", "(1, 2]", "> 2"]
    names = rating_files.file_cell_names(doc, axis, bounds)
    assert names == manual[:2] + [f"{manual[2]} (cell 2)", f"{manual[3]} (cell 3)"] + manual[4:]


@pytest.mark.parametrize("factored, named", [
    ([], []),
    ([{"feature_set": [0, 1, 4], "feature_names": ["VehPower", "VehAge", "Density"]},
      {"feature_set": [1, 2, 8], "feature_names": ["VehAge", "DrivAge", "Region"]}],
     ["VehPower x VehAge x Density", "VehAge x DrivAge x Region"]),
])
def test_the_console_names_each_three_way_effect_the_csv_leaves_out(factored, named):
    """A three-way effect kept as boxes has no cells to list: each one is named, with where to price instead."""
    words = rating_files.left_out({"tables": [], "factored": factored})
    assert len(words) == len(named)
    for line, name in zip(words, named):
        assert f"leaves out the three-way effect {name}:" in line and "model.json" in line
