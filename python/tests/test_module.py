"""Start-up of the extension module: the exception classes, the four classes and their registration order; the
classes are immutable, and an instance without its native value raises TypeError rather than crash."""

import ctypes
import importlib
import os
import subprocess
import textwrap
import inspect
import sys

import numpy as np
import pytest

import kelvarion._kelvarion as kv
from conftest import make_regression

EXCEPTIONS = [
    ("KelvarionError", "Base kelvarion exception."),
    ("InvariantError", "A lossless decomposability invariant failed."),
    ("ExactnessError", "An exact-only operation was attempted on an approximate model."),
    ("SerializationError", "Model serialization or deserialization failed."),
    ("InternalError", "An internal kelvarion implementation invariant failed."),
]
CLASSES = [
    ("_Booster", "Low-level Python booster wrapper."),
    ("_Model", "Low-level Python model wrapper."),
    ("_MultiClassModel", "Low-level Python native-softmax multiclass model wrapper (`K` per-class exact logits)."),
    ("_TableBank", "Low-level Python table-bank wrapper."),
]
BOOSTER_SIGNATURE = (
    "(n_trees=1000, learning_rate=0.05, lambda_=1.0, l1_leaf=0.0, min_split_gain=0.0, max_delta_step=None, "
    "max_bin=254, objective=None, tweedie_rho=1.5, min_data_in_leaf=0, min_sum_hessian_in_leaf=0.0, "
    "min_weight_sum_in_leaf=0.0, path_smooth=0.0, subsample=None, colsample_bytree=1.0, learning_rate_decay=0.0, "
    "validation_fraction=None, early_stopping_rounds=50, leaf_refine_steps=0, leaf_refine_backtracks=4, "
    "mvs_min_rows=1, hist_precision=None, n_bags=0, bag_subsample=1.0, ridge_refit_l2=None, "
    "ridge_refit_max_iter=5, nesterov=False, dart_drop_rate=None, random_strength=0.0, reanchor=False, "
    "max_interaction_order=3, cat_smooth=None, cat_target=None, cat_leakage=None, cat_n_perms=1, cat_k=5, "
    "cat_min_data_per_group=10.0, cell_refit_base=None, cell_refit_gamma=2.0, seed=0, n_jobs=None)"
)


def test_module_docstring_and_names():
    assert kv.__doc__ == "The compiled extension module `kelvarion._kelvarion` (\u00a702.7)."
    assert kv.__name__ == "kelvarion._kelvarion"
    own = [k for k in vars(kv) if not (k.startswith("__") and k.endswith("__"))]
    # Registration order is the attribute order of the module dictionary.
    assert own == [name for name, _ in EXCEPTIONS] + [name for name, _ in CLASSES]
    # No functions of its own: everything registered is a class.
    assert all(inspect.isclass(getattr(kv, k)) for k in own)


@pytest.mark.parametrize("name,doc", EXCEPTIONS)
def test_exception_class_identity(name, doc):
    cls = getattr(kv, name)
    assert cls.__module__ == "_kelvarion"
    assert cls.__name__ == name
    assert cls.__doc__ == doc
    assert repr(cls) == f"<class '_kelvarion.{name}'>"
    expected_base = Exception if name == "KelvarionError" else kv.KelvarionError
    assert cls.__bases__ == (expected_base,)
    # An instance carries only its message.
    err = cls("some text")
    assert err.args == ("some text",)
    assert str(err) == "some text"


def test_narrow_exceptions_are_siblings():
    narrow = [getattr(kv, name) for name, _ in EXCEPTIONS[1:]]
    for a in narrow:
        assert issubclass(a, kv.KelvarionError)
        for b in narrow:
            assert issubclass(a, b) == (a is b)
    assert issubclass(kv.KelvarionError, Exception)
    assert not issubclass(kv.KelvarionError, (TypeError, ValueError, RuntimeError))


@pytest.mark.parametrize("name,doc", CLASSES)
def test_class_docstrings(name, doc):
    assert getattr(kv, name).__doc__ == doc


@pytest.mark.parametrize("name", ["_Model", "_MultiClassModel", "_TableBank"])
def test_classes_without_constructor_refuse_instantiation(name):
    with pytest.raises(TypeError):
        getattr(kv, name)()


def test_booster_signature_introspection():
    sig = inspect.signature(kv._Booster)
    assert str(sig) == BOOSTER_SIGNATURE
    params = list(sig.parameters.values())
    assert len(params) == 41
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
    defaults = {p.name: p.default for p in params}
    # Defaults are real Python values of the right types, not text.
    assert defaults["n_trees"] == 1000 and type(defaults["n_trees"]) is int
    assert defaults["learning_rate"] == 0.05 and type(defaults["learning_rate"]) is float
    assert defaults["nesterov"] is False and defaults["n_jobs"] is None


@pytest.mark.parametrize(
    "cls,text",
    [
        ("_Booster", "fit($self, x, y, weight=None, exposure=None, feature_names=None, class_labels=None, "
                     "monotone=None, cat_x=None)"),
        ("_Model", "predict($self, x, out=None, cat_x=None)"),
        ("_Model", "predict_raw($self, x, out=None, cat_x=None)"),
        ("_Model", "predict_proba($self, x, cat_x=None)"),
    ],
)
def test_method_text_signatures(cls, text):
    name = text[: text.index("(")]
    method = getattr(getattr(kv, cls), name)
    assert name + method.__text_signature__ == text
    params = list(inspect.signature(method).parameters.values())
    assert params[0].name == "self"
    # Every argument after self may be given by position or by keyword.
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params[1:])


def test_second_import_shares_the_exception_classes():
    old = kv
    saved = {k: sys.modules.pop(k) for k in ["kelvarion._kelvarion", "kelvarion"] if k in sys.modules}
    try:
        new = importlib.import_module("kelvarion._kelvarion")
        assert new is not old
        for name, _ in EXCEPTIONS:
            assert getattr(new, name) is getattr(old, name)
        for name, _ in CLASSES:
            assert getattr(new, name) is getattr(old, name)
        # A handler obtained from the first import catches an error raised through the second.
        with pytest.raises(old.KelvarionError, match="^invalid config: n_jobs must be >= 1 when set$"):
            new._Booster(n_jobs=0)
    finally:
        sys.modules.update(saved)


def _run_with_cpu(setting, script):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(kv.__file__)), KELVARION_CPU=setting)
    return subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)


def test_unknown_processor_level_fails_the_import_with_its_text():
    done = _run_with_cpu("avx3", "import kelvarion._kelvarion")
    assert done.returncode != 0
    assert done.stderr.strip().splitlines()[-1].endswith(
        'KelvarionError: invalid config: KELVARION_CPU="avx3" names no processor level; '
        "use avx512, avx2 or baseline, or leave it unset for the processor's best")


@pytest.mark.parametrize("level", ["avx512", "avx2", "baseline"])
def test_every_processor_level_fits_the_same_model(level):
    script = textwrap.dedent("""
        import hashlib, numpy as np, kelvarion._kelvarion as kv
        rng = np.random.default_rng(5)
        x = rng.random((3000, 4), dtype=np.float32)
        y = rng.poisson(0.2 + x[:, 0], 3000).astype(np.float32)
        m = kv._Booster(objective="poisson", n_trees=20, n_jobs=2).fit(x, y)
        print(hashlib.sha256(m.to_bytes()).hexdigest(), hashlib.sha256(m.predict(x).tobytes()).hexdigest())
    """)
    done = _run_with_cpu(level, script)
    assert done.returncode == 0, done.stderr
    reference = _run_with_cpu("", script)
    assert reference.returncode == 0, reference.stderr
    assert done.stdout == reference.stdout


# ---- Instances without their native value ----------------------------------------------------------------------

# Python code that made an instance without its native value by replacing __new__, and then used it: each of
# these crashed the interpreter while the classes were mutable.
NEW_REPLACED = {
    "_Model": "kv._Model().predict(np.zeros((1, 1), np.float32))",
    "_Booster": "kv._Booster().fit(np.zeros((1, 1), np.float32), np.zeros(1, np.float32))",
    "_TableBank": "kv._TableBank().f0",
    "_MultiClassModel": "kv._MultiClassModel().n_classes",
}


@pytest.mark.parametrize("name", NEW_REPLACED)
def test_replacing_new_is_refused(name):
    script = textwrap.dedent(f"""
        import numpy as np, kelvarion._kelvarion as kv
        kv.{name}.__new__ = lambda cls: object.__new__(cls)
        {NEW_REPLACED[name]}
    """)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(kv.__file__)))
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 1, done.stderr
    assert done.stderr.strip().splitlines()[-1] == (
        f"TypeError: cannot set '__new__' attribute of immutable type '_kelvarion.{name}'")


@pytest.fixture(scope="module")
def one_of_each():
    """An instance of each class, made by the module, and the arguments their methods take."""
    x, y = make_regression(n=200)
    classes = (y > 0).astype(np.float32) + (y > 1)
    booster = kv._Booster(n_trees=3)
    model = booster.fit(x, y)
    return {
        "_Booster": booster,
        "_Model": model,
        "_TableBank": model.explain(x),
        "_MultiClassModel": booster.fit_multiclass(x, classes, 3, ["a", "b", "c"]),
    }, x, y, classes


@pytest.mark.parametrize("name", NEW_REPLACED)
def test_object_new_and_class_assignment_are_refused(one_of_each, name):
    cls = getattr(kv, name)
    with pytest.raises(TypeError, match=rf"^object.__new__\(_kelvarion.{name}\) is not safe"):
        object.__new__(cls)
    # Every class holds one pointer after the object header, so the layouts alone would let an instance of one
    # class take another's type and have its pointer read as the other's value.
    instances, *_ = one_of_each
    for other_name, other in instances.items():
        if other_name == name:
            continue
        original = type(other)
        try:
            with pytest.raises(TypeError, match="only supported for mutable types"):
                other.__class__ = cls
        finally:
            if type(other) is not original:
                other.__class__ = original


def _allocated_without_value(cls):
    """An instance as the type's allocator leaves it, before the module stores its value: no Python path
    remains that makes one, so the test goes through the C API."""
    alloc = ctypes.pythonapi.PyType_GenericAlloc
    alloc.restype = ctypes.py_object
    alloc.argtypes = [ctypes.py_object, ctypes.c_ssize_t]
    return alloc(cls, 0)


@pytest.mark.parametrize("name", NEW_REPLACED)
def test_every_member_of_an_instance_without_its_value_raises_type_error(one_of_each, name):
    _, x, y, classes = one_of_each
    calls = {
        "_Booster": {
            "fit": lambda o: o.fit(x, y),
            "fit_multiclass": lambda o: o.fit_multiclass(x, classes, 3, ["a", "b", "c"]),
        },
        "_Model": {
            "predict": lambda o: o.predict(x),
            "predict_raw": lambda o: o.predict_raw(x),
            "predict_proba": lambda o: o.predict_proba(x),
            "explain": lambda o: o.explain(x),
            "tables": lambda o: o.tables(x),
            "to_json": lambda o: o.to_json(),
            "to_bytes": lambda o: o.to_bytes(),
            "n_features": lambda o: o.n_features,
            "feature_names": lambda o: o.feature_names,
            "class_labels": lambda o: o.class_labels,
        },
        "_TableBank": {
            "sobol": lambda o: o.sobol(),
            "score_cells": lambda o: o.score_cells([0, 0, 0]),
            "f0": lambda o: o.f0,
            "n_tables": lambda o: o.n_tables,
        },
        "_MultiClassModel": {
            "predict_raw": lambda o: o.predict_raw(x),
            "predict_proba": lambda o: o.predict_proba(x),
            "tables": lambda o: o.tables(x),
            "to_json": lambda o: o.to_json(),
            "to_bytes": lambda o: o.to_bytes(),
            "n_classes": lambda o: o.n_classes,
            "n_features": lambda o: o.n_features,
            "feature_names": lambda o: o.feature_names,
            "class_labels": lambda o: o.class_labels,
        },
    }[name]
    cls = getattr(kv, name)
    # Every method and attribute of an instance is in the table (the static readers make their own instances).
    members = {k for k, v in vars(cls).items() if not k.startswith("_") and not isinstance(v, staticmethod)}
    assert members == set(calls)
    empty = _allocated_without_value(cls)
    for member, call in calls.items():
        with pytest.raises(TypeError, match=f"^{name} object holds no native value: it was not made by the module$"):
            call(empty)
    del empty  # freed without a value to free
