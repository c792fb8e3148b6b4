"""Fit argument marshalling: array types, layouts and shapes, the list arguments and the checks that run
before any binning. A wrong-length `monotone` ends a fit right after marshalling (before any pool or binning),
so its shape-mismatch error shows that every argument before it was accepted."""

import gc
import json
import os
import subprocess
import sys
import textwrap
import weakref

import numpy as np
import pytest

import kelvarion._kelvarion as kv

X_LAYOUT = "x must be a C-contiguous numpy.ndarray with dtype float32"
NO_FEATURE = "invalid input: x must contain at least one feature (numeric or categorical)"


def past_marshalling(n_features):
    """The error a fit reports once marshalling has succeeded, given monotone=[0] * (n_features + 1)."""
    return f"^shape mismatch: monotone len {n_features + 1} != n_features {n_features}$"


def fit(x, y, **kwargs):
    return kv._Booster(n_trees=5).fit(x, y, **kwargs)


def data(n=8, k=3):
    x = np.arange(n * k, dtype=np.float32).reshape(n, k)
    return x, np.ones(n, dtype=np.float32)


def test_accepted_inputs_reach_the_fit_body():
    x, y = data()
    with pytest.raises(kv.KelvarionError, match=past_marshalling(3)):
        fit(x, y, weight=y, exposure=y, monotone=[0, 0, 0, 0])


@pytest.mark.parametrize(
    "make_x",
    [
        lambda x: np.asfortranarray(x),  # column-major, several rows and columns
        lambda x: x[::2],  # strided rows
        lambda x: x[:, ::2],  # strided columns
        lambda x: np.lib.stride_tricks.as_strided(x, shape=(4, 3), strides=(4, 8)),  # overlapping view
    ],
)
def test_x_layout_refused(make_x):
    x, _ = data()
    bad = make_x(x)
    y = np.ones(bad.shape[0], dtype=np.float32)
    with pytest.raises(TypeError) as info:
        fit(bad, y, monotone=[0] * 9)
    assert str(info.value) == X_LAYOUT


def test_x_misaligned_refused():
    raw = np.zeros(8 * 3 * 4 + 1, dtype=np.uint8)
    x = raw[1:].view(np.float32).reshape(8, 3)
    assert not x.flags.aligned
    with pytest.raises(TypeError) as info:
        fit(x, np.ones(8, dtype=np.float32))
    assert str(info.value) == X_LAYOUT


@pytest.mark.parametrize(
    "x",
    [
        np.asfortranarray(np.ones((1, 3), dtype=np.float32)),  # one row: also C-contiguous
        np.asfortranarray(np.ones((8, 1), dtype=np.float32)),  # one column: also C-contiguous
        np.ones((16, 3), dtype=np.float32)[::2].copy(),  # a C-ordered copy of a strided view
    ],
)
def test_x_layout_accepted(x):
    n, k = x.shape
    with pytest.raises(kv.KelvarionError, match=past_marshalling(k)):
        fit(x, np.ones(n, dtype=np.float32), monotone=[0] * (k + 1))


@pytest.mark.parametrize(
    "x",
    [
        np.ones((4, 3), dtype=np.float64),
        np.ones((4, 3), dtype=np.int32),
        np.ones((4, 3), dtype=">f4"),  # float32 of the other byte order is not equivalent
        np.ones(4, dtype=np.float32),
        np.ones((2, 2, 3), dtype=np.float32),
        [[1.0, 2.0], [3.0, 4.0]],
        None,
    ],
)
def test_x_type_refused_by_conversion(x):
    with pytest.raises(TypeError) as info:
        fit(x, np.ones(4, dtype=np.float32))
    assert "'x'" in str(info.value)
    assert str(info.value) != X_LAYOUT


def test_x_without_features():
    y = np.ones(4, dtype=np.float32)
    empty = np.ones((4, 0), dtype=np.float32)
    for kwargs in [dict(), dict(cat_x=None), dict(cat_x=[])]:
        with pytest.raises(kv.KelvarionError) as info:
            fit(empty, y, **kwargs)
        assert str(info.value) == NO_FEATURE
    # A column-less x is not looked at further, whatever its layout.
    strided = np.ones((8, 0), dtype=np.float32)[::2]
    with pytest.raises(kv.KelvarionError) as info:
        fit(strided, y)
    assert str(info.value) == NO_FEATURE
    # With a categorical column it is a valid, purely categorical input.
    with pytest.raises(kv.KelvarionError, match=past_marshalling(1)):
        fit(empty, y, cat_x=[["a", "b", "a", "b"]], monotone=[0, 0])


def test_x_without_rows_copies_empty_columns():
    x = np.ones((0, 3), dtype=np.float32)
    with pytest.raises(kv.KelvarionError, match=past_marshalling(3)):
        fit(x, np.ones(0, dtype=np.float32), monotone=[0] * 4)


@pytest.mark.parametrize("name", ["y", "weight", "exposure"])
def test_one_dimensional_arrays(name):
    x, y = data()
    base = dict(weight=None, exposure=None)

    def call(arr):
        args = dict(base)
        yy = y
        if name == "y":
            yy = arr
        else:
            args[name] = arr
        return fit(x, yy, monotone=[0] * 4, **args)

    strided = np.ones(16, dtype=np.float32)[::2]
    with pytest.raises(TypeError) as info:
        call(strided)
    assert str(info.value) == f"{name} must be a C-contiguous numpy.ndarray with dtype float32"
    for wrong in [np.ones(8, dtype=np.float64), np.ones((8, 1), dtype=np.float32), list(range(8))]:
        with pytest.raises(TypeError) as info:
            call(wrong)
        assert f"'{name}'" in str(info.value)
    # An empty array holds no elements and passes whatever its flags.
    with pytest.raises(kv.KelvarionError, match=past_marshalling(3)):
        call(np.ones(4, dtype=np.float32)[::2][:0])


def test_conversion_errors_come_in_parameter_order():
    x, y = data()
    strided = np.ones(16, dtype=np.float32)[::2]
    # A conversion error of a later parameter beats a layout error of x.
    with pytest.raises(TypeError, match="'cat_x'"):
        fit(np.asfortranarray(x), y, cat_x="abc")
    # The y layout error comes after the x layout error.
    with pytest.raises(TypeError, match="^x must"):
        fit(np.asfortranarray(x), strided)
    with pytest.raises(TypeError, match="^y must"):
        fit(x, strided, weight=strided)
    with pytest.raises(TypeError, match="^weight must"):
        fit(x, y, weight=strided, exposure=strided)
    # A missing required argument is reported in its turn.
    with pytest.raises(TypeError, match="'y'"):
        kv._Booster().fit(x)
    with pytest.raises(TypeError, match="'x'"):
        kv._Booster().fit(y=y)


@pytest.mark.parametrize(
    "kwargs,exc,fragment",
    [
        (dict(feature_names="abc"), TypeError, "feature_names"),
        (dict(class_labels="abc"), TypeError, "class_labels"),
        (dict(feature_names=["a", 1, "c"]), TypeError, "feature_names"),
        (dict(cat_x=["a", "b"]), TypeError, "cat_x"),
        (dict(cat_x=[[1, 2]]), TypeError, "cat_x"),
        (dict(monotone=[0, 200, 0]), OverflowError, "monotone"),
        (dict(monotone=[0, 1.0, 0]), TypeError, "monotone"),
        (dict(monotone="010"), TypeError, "monotone"),
        (dict(exposure_=None), TypeError, "exposure_"),
    ],
)
def test_list_arguments_conversion(kwargs, exc, fragment):
    x, y = data()
    with pytest.raises(exc) as info:
        fit(x, y, **kwargs)
    assert type(info.value) is exc
    assert f"'{fragment}'" in str(info.value)


def test_sequences_other_than_lists_are_accepted():
    x, y = data()
    with pytest.raises(kv.KelvarionError, match=past_marshalling(4)):
        fit(x, y, feature_names=("a", "b", "c"), class_labels=("n", "y"),
            cat_x=(tuple("abababab"),), monotone=(0, 0, 0, 0, 0))


@pytest.mark.parametrize(
    "monotone,n_cat,message",
    [
        ([0, 0], 0, "shape mismatch: monotone len 2 != n_features 3"),
        ([0, 0, 0, 0], 0, "shape mismatch: monotone len 4 != n_features 3"),
        ([], 0, "shape mismatch: monotone len 0 != n_features 3"),
        ([0, 2, 0], 0, "invalid config: monotone[1] must be -1, 0, or 1, got 2"),
        ([1, -1, -2], 0, "invalid config: monotone[2] must be -1, 0, or 1, got -2"),
        ([0, 0, 0, 5], 1, "invalid config: monotone[3] must be -1, 0, or 1, got 5"),
        ([0, 0, 0], 1, "shape mismatch: monotone len 3 != n_features 4"),
    ],
)
def test_monotone_checks(monotone, n_cat, message):
    x, y = data()
    cat_x = [["a"] * 8] * n_cat if n_cat else None
    with pytest.raises(kv.KelvarionError) as info:
        fit(x, y, monotone=monotone, cat_x=cat_x)
    assert type(info.value) is kv.KelvarionError
    assert str(info.value) == message


LEAKAGE = (
    "invalid config: validation_fraction with native categoricals is only leakage-free under "
    "cat_leakage='kfold' (the default); 'ordered'/'loo' are not yet supported with internal early stopping "
    "\u2014 use 'kfold' or an external validation split"
)


def test_leakage_message_length():
    assert len(LEAKAGE[len("invalid config: "):].encode("utf-8")) == 221


@pytest.mark.parametrize("leakage", ["ordered", "loo", " Leave_One_Out "])
@pytest.mark.parametrize("cat_x", [[["a", "b"]], []])
def test_leakage_rule_before_binning(leakage, cat_x):
    x, y = data()
    b = kv._Booster(n_trees=5, validation_fraction=0.2, cat_leakage=leakage)
    # The categorical column is too short: binning would refuse it, but the leakage rule comes first.
    with pytest.raises(kv.KelvarionError) as info:
        b.fit(x, y, cat_x=cat_x)
    assert str(info.value) == LEAKAGE
    # The monotone check comes before the leakage rule.
    with pytest.raises(kv.KelvarionError, match="^shape mismatch: monotone len"):
        b.fit(x, y, cat_x=cat_x, monotone=[0])


@pytest.mark.parametrize(
    "kwargs",
    [dict(validation_fraction=0.2), dict(validation_fraction=0.2, cat_leakage="kfold"), dict(cat_leakage="ordered")],
)
def test_leakage_rule_lets_safe_settings_through(kwargs):
    x, y = data()
    b = kv._Booster(n_trees=5, **kwargs)
    # These reach the binning, which then refuses the short column.
    with pytest.raises(kv.KelvarionError) as info:
        b.fit(x, y, cat_x=[["a", "b"]])
    assert str(info.value) == "shape mismatch: categorical raw FeatureId(3) len 2 != n_rows 8"


def test_calls_keep_no_references_to_their_arguments():
    """Successful and failing calls give back every reference they take (error paths included)."""
    x, y = data(n=40, k=2)
    booster = kv._Booster(n_trees=3)
    model = booster.fit(x, y)
    cat = [["a", "b"] * 20]
    names = ["u", "v"]
    out = np.zeros(40, dtype=np.float32)
    short = np.zeros(3, dtype=np.float32)
    readonly = np.zeros(40, dtype=np.float32)
    readonly.flags.writeable = False
    fortran = np.asfortranarray(np.ones((40, 2), dtype=np.float32))
    strided = np.ones(80, dtype=np.float32)[::2]
    watched = [x, y, cat, cat[0], names, out, short, readonly, fortran, strided, booster, model]
    calls = [
        lambda: booster.fit(x, y, weight=y, exposure=y, feature_names=names),
        lambda: booster.fit(x, y, feature_names=names + ["w"]),
        lambda: booster.fit(x, y, weight=y, cat_x=cat, monotone=[0]),
        lambda: booster.fit(fortran, y, weight=y),
        lambda: booster.fit(x, strided),
        lambda: booster.fit(x, y, class_labels=names, cat_x=[[1]]),
        lambda: model.predict(x, out=out),
        lambda: model.predict_raw(x, out=short),
        lambda: model.predict(x, out=readonly),
        lambda: model.predict_raw(fortran, out=out),
        lambda: model.predict(x, cat_x=cat),
        lambda: model.predict_proba(x),
        lambda: (model.n_features, model.feature_names, model.class_labels),
    ]
    for call in calls:
        before = [sys.getrefcount(o) for o in watched]
        for _ in range(5):
            try:
                call()
            except (TypeError, OverflowError, kv.KelvarionError):
                pass
        assert [sys.getrefcount(o) for o in watched] == before


def drop_keyword(holder, key):
    """Takes `key` out of every dict that holds `holder`: the call's own dict of keyword arguments among them, whose
    reference to that argument may be its only one."""
    for d in gc.get_referrers(holder):
        if isinstance(d, dict) and key in d:
            del d[key]


class Sequence:
    """A sequence whose item `at` first runs `act(self)`; weakly referable."""

    def __init__(self, items, at=-1, act=None):
        self.items, self.at, self.act = list(items), at, act

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        if i == self.at:
            self.at = -1
            self.act(self)
        return self.items[i]


class Index:
    """An int whose __index__ first runs `act(self)`."""

    def __init__(self, value, act):
        self.value, self.act = value, act

    def __index__(self):
        self.act(self)
        return self.value


def fresh(text):
    return "".join(list(text))  # a str of its own, not the interned constant


def keyword_dropped_cases():
    """(call on kwargs, kwargs maker, kwargs maker whose conversion drops the call's only reference to an argument
    still to be read or being read)."""
    x, y = data(n=60, k=2)
    first = ["a", "b", "c"] * 20
    model = kv._Booster(n_trees=3).fit(x, y, cat_x=[first, first])

    def columns(drop):
        holder = []
        cols = Sequence([Sequence(first, 7, lambda _: drop(holder[0]())), first])
        holder.append(weakref.ref(cols))
        return cols

    return {
        "cat_x dropped while its columns are read": (
            lambda kw: model.predict(x, **kw).tobytes(),
            lambda: {"cat_x": [first, first]},
            lambda: {"cat_x": columns(lambda cols: drop_keyword(cols, "cat_x"))}),
        "overflow dropped while cat_x is read": (
            lambda kw: model.tables(x, **kw),
            lambda: {"cat_x": [first, first], "overflow": fresh("sparse")},
            lambda: {"cat_x": columns(lambda cols: drop_keyword(cols, "overflow")), "overflow": fresh("sparse")}),
        "feature_names dropped while they are read": (
            lambda kw: kv._Booster(n_trees=3).fit(x, y, **kw).to_bytes(),
            lambda: {"feature_names": ["u", "v"]},
            lambda: {"feature_names": Sequence(["u", "v"], 0, lambda names: drop_keyword(names, "feature_names"))}),
        "objective dropped by n_trees' __index__": (
            lambda kw: kv._Booster(**kw).fit(x, y).to_bytes(),
            lambda: {"n_trees": 3, "objective": fresh("poisson")},
            lambda: {"n_trees": Index(3, lambda n: drop_keyword(n, "objective")), "objective": fresh("poisson")}),
    }


@pytest.mark.parametrize("case", keyword_dropped_cases())
def test_an_argument_the_call_alone_holds_is_read_as_given(case):
    # Python code that a conversion runs can reach the call's dict of keyword arguments and drop the only other
    # reference to an argument the call has still to read, or is reading: the call holds its arguments.
    call, plain, dropping = keyword_dropped_cases()[case]
    assert call(dropping()) == call(plain())


def test_large_copies_spread_over_threads_give_the_one_thread_model():
    # Past four million values a fit's copies of x, y, weight and exposure are spread over its threads (one
    # thread copies alone): every n_jobs gives the same model bytes, for a fit and a multiclass fit alike.
    rows = 4_300_000
    rng = np.random.default_rng(11)
    x = rng.random((rows, 3), dtype=np.float32)
    x[:, 1] = np.floor(10 * x[:, 1])
    e = rng.uniform(0.2, 1.0, rows).astype(np.float32)
    w = rng.uniform(0.5, 2.0, rows).astype(np.float32)
    y = rng.poisson(0.1 + 0.2 * x[:, 1] * e).astype(np.float32)
    classes = np.minimum(y, 2.0).astype(np.float32)
    blobs, multi = [], []
    for n_jobs in (1, 4, None):
        b = kv._Booster(objective="poisson", n_trees=2, seed=5, n_jobs=n_jobs)
        blobs.append(b.fit(x, y, weight=w, exposure=e).to_bytes())
        m = kv._Booster(n_trees=1, seed=5, n_jobs=n_jobs)
        multi.append(m.fit_multiclass(x, classes, 3, ["a", "b", "c"], weight=w).to_bytes())
    assert blobs[1] == blobs[0] and blobs[2] == blobs[0]
    assert multi[1] == multi[0] and multi[2] == multi[0]


CHANGED = "{} was resized, reshaped or given another dtype while it was being copied"


class ChangesWhenRead:
    """A label column whose first item read runs `change`: Python code that runs after the arrays' checks and
    before their copies."""

    def __init__(self, items, change):
        self.items = list(items)
        self.change = change

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        change, self.change = self.change, None
        if change is not None:
            change()
        return self.items[i]


# Changes that undo what an array's checks found: its dimensions or its dtype. (An array resized before its copy
# starts is copied as it then is.)
ARRAY_CHANGES = {
    "reshaped": lambda a: setattr(a, "shape", (a.size,) if a.ndim == 2 else (a.size // 2, 2)),
    "retyped": lambda a: setattr(a, "dtype", np.int32),
}


@pytest.mark.parametrize("change", ARRAY_CHANGES.values(), ids=ARRAY_CHANGES.keys())
@pytest.mark.parametrize("call,name", [("fit", "x"), ("fit", "y"), ("fit", "weight"), ("fit", "exposure"),
                                       ("predict", "x")])
def test_an_array_changed_before_its_copy_is_refused(call, name, change):
    # The arrays pass their checks first; the label column's own code then reshapes or retypes one of them before
    # it is copied. The copy refuses it instead of reading it with the dimensions or the dtype it had.
    rng = np.random.default_rng(2)
    arrays = {"x": rng.normal(size=(600, 3)).astype(np.float32), "y": rng.uniform(size=600).astype(np.float32),
              "weight": np.ones(600, np.float32), "exposure": np.ones(600, np.float32)}
    labels = ChangesWhenRead(["a", "b"] * 300, lambda: change(arrays[name]))
    if call == "fit":
        do = lambda: kv._Booster(n_trees=2).fit(arrays["x"], arrays["y"], weight=arrays["weight"],
                                                exposure=arrays["exposure"], cat_x=[labels])
    else:
        model = kv._Booster(n_trees=2).fit(arrays["x"], arrays["y"], cat_x=[["a", "b"] * 300])
        do = lambda: model.predict(arrays["x"], cat_x=[labels])
    with pytest.raises(RuntimeError, match=f"^{CHANGED.format(name)}$"):
        do()


# A timer's handler resizes the array in place while the call copies it, from the call's first run of the
# handlers on: a prediction copies its million rows of x in four pieces, and a fit whose x and y are one row
# copies its two million exposures in two before it refuses their lengths. A handler that ran before or after
# the copy leaves a call that read the array whole, as it was or as it is; one that ran during the copy ends the
# call with the refusal, which some attempt reaches: each starts its timer a little later, since a handler that
# ran at the poll of x's copy (slow under the sanitizers) changed the exposures before their copy began in every
# attempt of some processes. Glibc gives each buffer pages of its own, so that a read of the freed buffer faults.
SIGNALLED_CHANGE = textwrap.dedent("""
    import hashlib, json, signal
    import numpy as np
    import kelvarion._kelvarion as kv

    rng = np.random.default_rng(7)
    x = rng.normal(size=(1 << 20, 4)).astype(np.float32)
    model = kv._Booster(n_trees=3).fit(x[:2000], x[:2000, 0].copy())
    one = np.ones((1, 1), np.float32)
    # Made before the timer starts: the handler's first chance should come inside the call, at its copy's polls,
    # not at the interpreter's own check after a constructor that took longer than the timer's first interval.
    booster = kv._Booster(n_trees=1)
    CALLS = {
        "predict": (lambda a: model.predict(a).tobytes(), x),
        "exposure": (lambda a: booster.fit(one, one[0], exposure=a).to_bytes(),
                     rng.uniform(0.5, 1.0, 1 << 21).astype(np.float32)),
    }

    def outcome(call, a):
        try:
            return ["result", hashlib.sha256(call(a)).hexdigest()]
        except Exception as e:
            return ["error", type(e).__name__, str(e)]

    out = {}
    for kind, (call, original) in CALLS.items():
        before = outcome(call, original)
        out[kind] = []
        while len(out[kind]) < 100 and "refused" not in out[kind]:
            a = original.copy()
            state = {"started": False, "changed": False}

            def handler(*_):
                if state["started"] and not state["changed"]:
                    state["changed"] = True
                    a.resize((1,) + a.shape[1:], refcheck=False)

            signal.signal(signal.SIGALRM, handler)
            # The first signal comes later at each attempt: a handler run at an earlier poll of the call (the copy
            # of x) changes the array before its copy begins, however fast the copy is.
            signal.setitimer(signal.ITIMER_REAL, 1e-4 * (1 + len(out[kind])), 1e-4)
            state["started"] = True
            got = outcome(call, a)
            signal.setitimer(signal.ITIMER_REAL, 0)
            if got[:2] == ["error", "RuntimeError"] and "while it was being copied" in got[2]:
                out[kind].append("refused")
            elif got == before or got == outcome(call, a):
                out[kind].append("whole")
            else:
                out[kind].append("wrong")
    print(json.dumps(out))
""")


def test_an_array_a_signal_handler_resizes_during_its_copy_is_refused():
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(kv.__file__)),
               MALLOC_MMAP_THRESHOLD_=str(128 << 10))
    done = subprocess.run([sys.executable, "-c", SIGNALLED_CHANGE], env=env, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr
    for kind, outcomes in json.loads(done.stdout).items():
        assert outcomes[-1] == "refused" and set(outcomes) <= {"whole", "refused"}, (kind, outcomes)


OUT_CHANGED = "out was resized, reshaped, given another dtype or made read-only while it was being filled"

# Changes Python code may make to predict's out after its conversion: written as it then is, the predictions would
# land outside its buffer (retyped to bytes and shrunk to as many: a quarter of the room) or be read back as other
# values (retyped to int32, strided to alias one element, reshaped), or fill an array its owner made read-only.
OUT_CHANGES = {
    "retyped": lambda o: setattr(o, "dtype", np.int32),
    "bytes": lambda o: (setattr(o, "dtype", np.uint8), o.resize(o.size // 4, refcheck=False)),
    "resized": lambda o: o.resize(2 * o.size, refcheck=False),
    "strided": lambda o: setattr(o, "strides", (0,)),
    "reshaped": lambda o: setattr(o, "shape", (o.size // 2, 2)),
    "read-only": lambda o: setattr(o.flags, "writeable", False),
}


@pytest.mark.parametrize("method", ["predict", "predict_raw"])
@pytest.mark.parametrize("change", OUT_CHANGES.values(), ids=OUT_CHANGES.keys())
def test_out_changed_after_its_conversion_is_refused(method, change):
    # The label column's own code changes out after out passed its conversion: the call ends with RuntimeError
    # before anything is written, and out's memory keeps what it held.
    rng = np.random.default_rng(4)
    x = rng.normal(size=(600, 3)).astype(np.float32)
    model = kv._Booster(n_trees=2).fit(x, x[:, 0].copy(), cat_x=[["a", "b"] * 300])
    out = np.zeros(600, np.float32)
    # A second view of the buffer, where the change keeps it (a resize frees it).
    buffer = None if "resize" in change.__code__.co_names else out.view(np.uint8)
    labels = ChangesWhenRead(["a", "b"] * 300, lambda: change(out))
    with pytest.raises(RuntimeError, match=f"^{OUT_CHANGED}$"):
        getattr(model, method)(x, out=out, cat_x=[labels])
    assert not out.any()
    if buffer is not None:
        assert not buffer.any()


# A timer's handler retypes out to int32 while predict runs, from the call's first run of the handlers on: the
# copy of a million rows runs them between its pieces and the scoring polls them. A handler that ran after the
# predictions were written (the call ended before the signal) leaves out holding their bits; one that ran within
# the call ends it with the refusal, which some attempt reaches.
SIGNALLED_OUT_CHANGE = textwrap.dedent("""
    import json, signal
    import numpy as np
    import kelvarion._kelvarion as kv

    rng = np.random.default_rng(7)
    x = rng.normal(size=(1 << 20, 4)).astype(np.float32)
    model = kv._Booster(n_trees=3).fit(x[:2000], x[:2000, 0].copy())
    expected = model.predict(x).tobytes()
    outcomes = []
    while len(outcomes) < 30 and "refused" not in outcomes:
        out = np.zeros(len(x), np.float32)
        state = {"started": False, "changed": False}

        def handler(*_):
            if state["started"] and not state["changed"]:
                state["changed"] = True
                out.dtype = np.int32

        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 1e-4, 1e-4)
        state["started"] = True
        try:
            returned = model.predict(x, out=out)
            got = "whole" if returned is out and out.view(np.float32).tobytes() == expected else "wrong"
        except RuntimeError as e:
            got = "refused" if "while it was being filled" in str(e) and not out.any() else "wrong"
        signal.setitimer(signal.ITIMER_REAL, 0)
        outcomes.append(got)
    print(json.dumps(outcomes))
""")


def test_out_a_signal_handler_retypes_during_predict_is_refused():
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(kv.__file__)))
    done = subprocess.run([sys.executable, "-c", SIGNALLED_OUT_CHANGE], env=env, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr
    outcomes = json.loads(done.stdout)
    assert outcomes[-1] == "refused" and set(outcomes) <= {"whole", "refused"}, outcomes
