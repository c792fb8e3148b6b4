"""Model documents from Python: to_json, to_bytes, from_json and from_bytes of _Model and _MultiClassModel."""

import json
import re
import struct

import numpy as np
import pytest

import kelvarion._kelvarion as kv
from conftest import make_claims, make_regression

MC_LABELS = ["low", "mid", "high"]


@pytest.fixture(scope="module")
def regression_model():
    x, y = make_regression()
    return kv._Booster(n_trees=15).fit(x, y, feature_names=["age", "power", "density"]), x


@pytest.fixture(scope="module")
def claims_model():
    """Poisson with exposures, a categorical column and the out-of-bag cell correction: the fullest document."""
    x, y, e, cat = make_claims()
    booster = kv._Booster(objective="poisson", n_trees=10, n_bags=3, cell_refit_base=1.0)
    return booster.fit(x, y, exposure=e, cat_x=cat), x, cat


@pytest.fixture(scope="module")
def logistic_model():
    x, y = make_regression(seed=3)
    labels = (y > 0).astype(np.float32)
    return kv._Booster(objective="logistic", n_trees=10).fit(x, labels, class_labels=["no", "yes"]), x


@pytest.fixture(scope="module")
def multiclass_model():
    rng = np.random.default_rng(4)
    x = rng.normal(size=(600, 3)).astype(np.float32)
    y = np.digitize(x[:, 0], [-0.5, 0.5]).astype(np.float32)
    return kv._Booster(n_trees=8).fit_multiclass(x, y, 3, MC_LABELS, feature_names=["a", "b", "c"]), x


class Raw(str):
    """A JSON number kept as the text the writer chose."""


def layout(value, depth=0):
    """The documents' pretty layout, built independently: two spaces per depth, "key": value, no final newline."""
    inner = "  " * (depth + 1)
    if isinstance(value, dict):
        entries = [inner + json.dumps(k, ensure_ascii=False) + ": " + layout(v, depth + 1) for k, v in value.items()]
        return "{\n" + ",\n".join(entries) + "\n" + "  " * depth + "}" if entries else "{}"
    if isinstance(value, list):
        items = [inner + layout(v, depth + 1) for v in value]
        return "[\n" + ",\n".join(items) + "\n" + "  " * depth + "]" if items else "[]"
    if isinstance(value, Raw):
        return str(value)
    return json.dumps(value, ensure_ascii=False)


def parse_keeping_numbers(text):
    return json.loads(text, parse_float=Raw, parse_int=Raw)


def predictions(model, x, cat=None):
    return model.predict_raw(x, cat_x=cat), model.predict(x, cat_x=cat)


# ---- Signatures ------------------------------------------------------------------------------------------


@pytest.mark.parametrize("cls", [kv._Model, kv._MultiClassModel])
def test_text_signatures_and_static_readers(cls):
    assert cls.to_json.__text_signature__ == "($self)"
    assert cls.to_bytes.__text_signature__ == "($self)"
    assert cls.from_json.__text_signature__ == "(s)"
    assert cls.from_bytes.__text_signature__ == "(bytes)"
    # Static methods: plain functions when reached through the class, no bound instance.
    assert isinstance(cls.__dict__["from_json"], staticmethod)
    assert isinstance(cls.__dict__["from_bytes"], staticmethod)


# ---- Round trips -----------------------------------------------------------------------------------------


@pytest.mark.parametrize("name", ["regression_model", "claims_model", "logistic_model"])
def test_round_trips_keep_text_predictions_and_attributes(request, name):
    model, x, *rest = request.getfixturevalue(name)
    cat = rest[0] if rest else None
    text = model.to_json()
    blob = model.to_bytes()
    assert isinstance(text, str) and isinstance(blob, bytes)
    expected = predictions(model, x, cat)
    for loaded in (kv._Model.from_json(text), kv._Model.from_bytes(blob), kv._Model.from_json(s=text),
                   kv._Model.from_bytes(bytes=blob), model.from_json(text)):
        assert type(loaded) is kv._Model and loaded is not model
        assert loaded.to_json() == text
        assert loaded.to_bytes() == blob
        for got, want in zip(predictions(loaded, x, cat), expected):
            np.testing.assert_array_equal(got, want)
        assert loaded.n_features == model.n_features
        assert loaded.feature_names == model.feature_names
        assert loaded.class_labels == model.class_labels


def test_documents_carry_names_labels_and_corrections(regression_model, claims_model, logistic_model):
    doc = json.loads(regression_model[0].to_json())
    assert doc["model"]["schema"]["feature_names"] == ["age", "power", "density"]
    assert doc["model"]["schema"]["class_labels"] is None
    assert doc["model"]["correction"] is None
    assert json.loads(logistic_model[0].to_json())["model"]["schema"]["class_labels"] == ["no", "yes"]
    claims = json.loads(claims_model[0].to_json())["model"]
    assert claims["correction"] is not None and claims["schema"]["cat_encoders"] != []
    # The attributes read the same model: n_features counts its grids (numeric and categorical axes), the
    # names are the schema's (the default ones when none were given), and no labels read as None.
    assert claims_model[0].n_features == len(claims["grids"]) == 3
    assert claims_model[0].feature_names == claims["schema"]["feature_names"] == ["f0", "f1", "f2"]
    assert regression_model[0].class_labels is None


def test_models_read_from_one_document_are_independent(logistic_model):
    model, _ = logistic_model
    text = model.to_json()
    a, b = kv._Model.from_json(text), kv._Model.from_json(text)
    labels = a.class_labels
    labels[0] = "changed"
    assert a.class_labels == ["no", "yes"] and b.class_labels == ["no", "yes"]
    assert a.to_json() == b.to_json() == text


def test_approximate_mode_and_its_reason_survive_both_encodings(regression_model):
    doc = json.loads(regression_model[0].to_json())
    assert doc["model"]["mode"] == "Exact"
    doc["model"]["mode"] = {"Approximate": {"reason": "edited by hand \"quoted\""}}
    approx = kv._Model.from_json(json.dumps(doc))
    text = approx.to_json()
    assert json.loads(text)["model"]["mode"] == {"Approximate": {"reason": "edited by hand \"quoted\""}}
    assert kv._Model.from_bytes(approx.to_bytes()).to_json() == text


@pytest.mark.parametrize("name", ["regression_model", "claims_model", "multiclass_model"])
def test_json_text_is_pretty_printed(request, name):
    model = request.getfixturevalue(name)[0]
    text = model.to_json()
    assert layout(parse_keeping_numbers(text)) == text
    assert not text.endswith("\n")


def test_document_keys_come_in_declared_order(regression_model, multiclass_model):
    assert list(json.loads(regression_model[0].to_json())) == ["format_version", "schema_version", "model"]
    envelope = json.loads(multiclass_model[0].to_json())
    assert list(envelope) == ["kind", "format_version", "schema_version", "model"]
    assert envelope["kind"] == "kelvarion-multiclass"
    assert (envelope["format_version"], envelope["schema_version"]) == (1, 2)


def test_multiclass_round_trips(multiclass_model):
    model, x = multiclass_model
    text, blob = model.to_json(), model.to_bytes()
    assert blob[:4] == b"KVMC"
    assert not text.startswith("KVMC")
    for loaded in (kv._MultiClassModel.from_json(text), kv._MultiClassModel.from_bytes(blob),
                   kv._MultiClassModel.from_json(s=text), kv._MultiClassModel.from_bytes(bytes=blob)):
        assert type(loaded) is kv._MultiClassModel
        assert loaded.to_json() == text and loaded.to_bytes() == blob
        np.testing.assert_array_equal(loaded.predict_raw(x), model.predict_raw(x))
        np.testing.assert_array_equal(loaded.predict_proba(x), model.predict_proba(x))
        assert (loaded.n_classes, loaded.n_features) == (3, 3)
        assert loaded.class_labels == MC_LABELS and loaded.feature_names == ["a", "b", "c"]


# ---- Damaged documents -----------------------------------------------------------------------------------


def set_byte(blob, i, value):
    return blob[:i] + bytes([value]) + blob[i + 1:]


def test_damaged_binary_documents(regression_model):
    blob = regression_model[0].to_bytes()
    n = len(blob)
    # The document opens with the two version numbers (1 and 2, one byte each) and closes with the tag of
    # the absent correction, one byte.
    assert blob[:2] == b"\x01\x02" and blob[-1] == 0
    cases = [
        (blob + b"\x00", f"trailing bytes after ModelDoc: decoded {n}, input {n + 1}"),
        (set_byte(blob, 0, 2), "unsupported format_version 2 (this build supports exactly 1)"),
        (set_byte(blob, 1, 3), "unsupported schema_version 3 (this build supports exactly 2)"),
        (blob[:-1], "UnexpectedEnd { additional: 1 }"),
        (b"", "UnexpectedEnd { additional: 1 }"),
    ]
    for data, text in cases:
        with pytest.raises(kv.SerializationError) as err:
            kv._Model.from_bytes(data)
        assert str(err.value) == text


def test_damaged_json_documents(regression_model, multiclass_model):
    text = regression_model[0].to_json()
    doc = json.loads(text)
    cases = [
        (text.replace('"format_version": 1', '"format_version": 2', 1),
         r"unsupported format_version 2 \(this build supports exactly 1\)"),
        (text.replace('"schema_version": 2', '"schema_version": 3', 1),
         r"unsupported schema_version 3 \(this build supports exactly 2\)"),
        (json.dumps({**doc, "model": {**doc["model"], "schema_version": 7}}),
         r"model schema_version 7 != build schema_version 2"),
        (text + " x", r"trailing characters at line \d+ column \d+"),
        (text[: len(text) // 2], r"EOF while parsing .* at line \d+ column \d+"),
        ("", r"EOF while parsing a value at line 1 column \d+"),
        (text.replace('"model": {', '"model": {\n"f0": 0.0,', 1), r"duplicate field `f0` at line \d+ column \d+"),
        (multiclass_model[0].to_json(), r"missing field `f0` at line \d+ column \d+"),
    ]
    for data, pattern in cases:
        with pytest.raises(kv.SerializationError) as err:
            kv._Model.from_json(data)
        assert re.fullmatch(pattern, str(err.value)), str(err.value)


def test_validation_failures_keep_their_kind(regression_model):
    doc = json.loads(regression_model[0].to_json())
    doc["model"]["trees"][0][1]["splits"][0]["axis"] = 99
    with pytest.raises(kv.KelvarionError) as err:
        kv._Model.from_json(json.dumps(doc))
    assert type(err.value) is kv.KelvarionError
    assert str(err.value) == "shape mismatch: tree 0 split axis 99 absent from provenance"


def test_a_correction_value_past_the_f32_range_is_refused_at_load(claims_model):
    # Stored in f64 but scored in f32: a value of 3.5e38 would predict inf while the tables stayed finite. The
    # binary document is the JSON one's, its value's eight bytes replaced.
    doc = json.loads(claims_model[0].to_json())
    values = doc["model"]["correction"]["tables"][0]["values"]
    values[0] = 0.123456789
    marker = struct.pack("<d", values[0])
    blob = kv._Model.from_json(json.dumps(doc)).to_bytes()
    assert blob.count(marker) == 1
    for value, got in ((3.5e38, "inf"), (-3.5e38, "-inf")):
        values[0] = value
        documents = (lambda: kv._Model.from_json(json.dumps(doc)),
                     lambda: kv._Model.from_bytes(blob.replace(marker, struct.pack("<d", value))))
        for load in documents:
            with pytest.raises(kv.KelvarionError) as err:
                load()
            assert type(err.value) is kv.KelvarionError
            assert str(err.value) == f"invalid input: correction table 0 value 0 must be finite, got {got}"
    f32_max = float(np.finfo(np.float32).max)
    values[0] = f32_max
    loaded = kv._Model.from_json(json.dumps(doc))
    assert json.loads(loaded.to_json())["model"]["correction"]["tables"][0]["values"][0] == f32_max


SCORE_BOUND = re.compile(
    r"invalid input: model score bound (\d+) exceeds the float32 range: \|f0\| plus each tree's largest "
    r"\|weight \* leaf\| plus each correction table's largest \|value\|, summed in float32 as scores are, must "
    r"stay within 340282350000000000000000000000000000000")


def test_a_model_whose_scores_can_leave_the_f32_range_is_refused_at_load(regression_model, claims_model,
                                                                        multiclass_model):
    # Each term within float32, their sum not: predict would give inf while the tables stayed finite.
    def huge_trees(model, count, leaf=3e38):
        for _, tree in model["trees"][:count]:
            tree["leaves"] = [leaf] * 8

    def huge_tables(model, count):
        tables = model["correction"]["tables"]
        tables[:] = [dict(tables[0], values=[3e38] * len(tables[0]["values"])) for _ in range(count)]

    single = json.loads(regression_model[0].to_json())
    claims = json.loads(claims_model[0].to_json())
    multi = json.loads(multiclass_model[0].to_json())
    cases = [
        (kv._Model, single, lambda doc, n: huge_trees(doc["model"], n)),
        (kv._Model, single, lambda doc, n: huge_trees(doc["model"], n, leaf=-3e38)),
        (kv._Model, claims, lambda doc, n: huge_tables(doc["model"], n)),
        (kv._MultiClassModel, multi, lambda doc, n: huge_trees(doc["model"]["classes"][1], n)),
    ]
    for cls, original, make in cases:
        doc = json.loads(json.dumps(original))
        make(doc, 2)
        with pytest.raises(kv.KelvarionError) as err:
            cls.from_json(json.dumps(doc))
        assert type(err.value) is kv.KelvarionError
        found = SCORE_BOUND.fullmatch(str(err.value))
        assert found, str(err.value)
        assert 6e38 <= float(found.group(1)) < 6.01e38
        # One such term is within the range: the model loads, predicts finite scores and explains them.
        doc = json.loads(json.dumps(original))
        make(doc, 1)
        model = cls.from_json(json.dumps(doc))
        x = (claims_model if original is claims else regression_model if original is single else multiclass_model)[1]
        kwargs = {"cat_x": claims_model[2]} if original is claims else {}
        raw = model.predict_raw(x, **kwargs)
        assert np.isfinite(raw).all() and np.abs(raw).max() > 1e38


def test_damaged_multiclass_documents(multiclass_model, regression_model):
    model = multiclass_model[0]
    blob, text = model.to_bytes(), model.to_json()
    body = len(blob) - 4
    binary_cases = [
        (b"KV", "not a kelvarion multiclass model (missing magic prefix)"),
        (regression_model[0].to_bytes(), "not a kelvarion multiclass model (missing magic prefix)"),
        (blob + b"\x00", f"trailing bytes after MultiClassDoc: decoded {body}, body {body + 1}"),
    ]
    for data, message in binary_cases:
        with pytest.raises(kv.SerializationError) as err:
            kv._MultiClassModel.from_bytes(data)
        assert str(err.value) == message
    json_cases = [
        (text.replace('"kind": "kelvarion-multiclass"', '"kind": "x"', 1),
         r'not a multiclass envelope: kind "x" != "kelvarion-multiclass"'),
        (text.replace('"format_version": 1', '"format_version": 2', 1),
         r"unsupported multiclass format_version 2 \(this build supports exactly 1\)"),
        ("KVMC" + text, r"expected value at line 1 column \d+"),
        (regression_model[0].to_json(), r"missing field `classes` at line \d+ column \d+"),
    ]
    for data, pattern in json_cases:
        with pytest.raises(kv.SerializationError) as err:
            kv._MultiClassModel.from_json(data)
        assert re.fullmatch(pattern, str(err.value)), str(err.value)


def test_single_model_reader_refuses_a_multiclass_binary_document(multiclass_model):
    with pytest.raises(kv.SerializationError) as err:
        kv._Model.from_bytes(multiclass_model[0].to_bytes())
    assert not str(err.value).startswith("serialization: ")


# ---- Arguments -------------------------------------------------------------------------------------------


@pytest.mark.parametrize("cls", [kv._Model, kv._MultiClassModel])
def test_wrong_argument_types(cls, regression_model):
    text = regression_model[0].to_json()
    cases = [
        (cls.from_json, (text.encode(),), "argument 's': expected str, got bytes"),
        (cls.from_json, (None,), "argument 's': expected str, got NoneType"),
        (cls.from_bytes, (text,), "argument 'bytes': expected bytes, got str"),
        (cls.from_bytes, (bytearray(b"\x01\x02"),), "argument 'bytes': expected bytes, got bytearray"),
        (cls.from_bytes, (memoryview(b"\x01\x02"),), "argument 'bytes': expected bytes, got memoryview"),
    ]
    for fn, args, message in cases:
        with pytest.raises(TypeError) as err:
            fn(*args)
        assert str(err.value) == message
    for call in (lambda: cls.from_json(), lambda: cls.from_bytes(), lambda: cls.from_json(text=text),
                 lambda: cls.from_json(text, text)):
        with pytest.raises(TypeError):
            call()


def test_writers_take_no_arguments(regression_model, multiclass_model):
    for model in (regression_model[0], multiclass_model[0]):
        for method in (model.to_json, model.to_bytes):
            with pytest.raises(TypeError):
                method(1)
