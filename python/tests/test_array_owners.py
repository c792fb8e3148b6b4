"""What owns the memory of an array that a call reads or writes stays as it is for the whole call. Python code that
runs in the call's midst (a label column's __getitem__, a signal handler) and tries to free that memory through its
owner gets the owner's own error, and the call goes on over intact memory to the result it gives undisturbed.

Two owners, neither of which the array's own data pointer, shape or flags tell about: the larger array a view was
taken from, which NumPy's resize (with its default reference check) frees while only the view refers to it, and the
map under an np.memmap, which its close() unmaps. The larger array is also reached where the chain of bases passes
objects that are not arrays: NumPy's as_strided (and sliding_window_view) wrapper, objects that expose its memory
through __array_interface__ or __array_struct__ and keep it as an attribute, in a slot, in a closure of their class or
in a dict view, next to an unrelated array named `base` or after a decoy over the same memory that owns none of it,
and a cycle of such objects. A ctypes buffer resized with ctypes.resize, an owner resized with refcheck=False, and one
kept only as a module's global or through a weak reference, are out of any call's reach."""

import ctypes
import functools
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import textwrap
import types
import weakref

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided, sliding_window_view

import kelvarion._kelvarion as kv

ROWS = 3000
CLASSES = ["low", "mid", "high"]


def inputs(rows, seed=0):
    """Every array the calls take, fresh: x, the targets, weights, exposures, out, and a label column as an
    array of str (the second label column of every call)."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 2)).astype(np.float32)
    return {
        "x": x,
        "y": rng.poisson(np.exp(0.4 * x[:, 0])).astype(np.float32),
        "weight": rng.uniform(0.5, 2.0, rows).astype(np.float32),
        "exposure": rng.uniform(0.2, 1.0, rows).astype(np.float32),
        "classes": np.digitize(x[:, 1], [-0.5, 0.5]).astype(np.float32),
        "out": np.zeros(rows, np.float32),
        "labels": np.array(["u", "v", "w"])[rng.integers(0, 3, rows)],
    }


def first_labels(x):
    """The first label column, as a list of str that follows x's first column."""
    return [["a", "b", "c"][int(v)] for v in np.digitize(x[:, 0], [-0.3, 0.3])]


def booster():
    return kv._Booster(objective="poisson", n_trees=4, seed=1)


def fitted_models(a, cat):
    single = booster().fit(a["x"], a["y"], cat_x=cat)
    multi = kv._Booster(n_trees=2, seed=1).fit_multiclass(a["x"], a["classes"], 3, CLASSES, cat_x=cat)
    return single, multi


def predicted(method):
    def call(models, a, cat):
        got = getattr(models[0], method)(a["x"], out=a["out"], cat_x=cat)
        assert got is a["out"]
        return got
    return call


def explained(models, a, cat):
    bank = models[0].explain(a["x"], cat_x=cat)
    return json.dumps([bank.f0, bank.sobol()])


# Every entry point that takes an array, by name; each returns what the call gives (a model's bytes for a fit).
CALLS = {
    "predict": predicted("predict"),
    "predict_raw": predicted("predict_raw"),
    "explain": explained,
    "tables": lambda models, a, cat: models[0].tables(a["x"], cat_x=cat),
    "fit": lambda models, a, cat: booster().fit(a["x"], a["y"], weight=a["weight"], exposure=a["exposure"],
                                                cat_x=cat).to_bytes(),
    "fit_multiclass": lambda models, a, cat: kv._Booster(n_trees=2, seed=1).fit_multiclass(
        a["x"], a["classes"], 3, CLASSES, weight=a["weight"], cat_x=cat).to_bytes(),
    "multiclass predict_proba": lambda models, a, cat: models[1].predict_proba(a["x"], cat_x=cat),
}

# (call, the array whose owner Python code tries to free during it)
CASES = [
    ("predict", "out"), ("predict_raw", "out"), ("predict", "x"), ("predict_raw", "x"), ("predict", "labels"),
    ("explain", "x"), ("tables", "x"), ("fit", "x"), ("fit", "y"), ("fit", "weight"), ("fit", "exposure"),
    ("fit", "labels"), ("fit_multiclass", "x"), ("fit_multiclass", "classes"), ("multiclass predict_proba", "x"),
]


def digest(result):
    if isinstance(result, np.ndarray):
        result = result.tobytes()
    if isinstance(result, str):
        result = result.encode()
    return hashlib.sha256(result).hexdigest()


def outcome(call, models, a, cat):
    try:
        return ["result", digest(CALLS[call](models, a, cat))]
    except Exception as e:
        return ["error", type(e).__name__, str(e)]


class Owner:
    """How an array with such an owner is made from a plain one, how Python code frees the memory through the
    owner, and the owner's refusal while a call holds it; `labels` is False where it cannot stand under a label
    column (an array of str)."""

    def __init__(self, make, free, refusal, labels=True):
        self.make, self.free, self.refusal, self.labels = make, free, refusal, labels


def view_of_larger(a, folder):
    return np.concatenate([a, a])[:len(a)]  # only the view refers to the larger array


def mapped(a, folder):
    fd, path = tempfile.mkstemp(dir=folder)
    os.close(fd)
    m = np.memmap(path, a.dtype, "w+", shape=a.shape)
    m[:] = a
    return m


def strided(a, folder):
    return as_strided(np.concatenate([a, a]), shape=a.shape, strides=a.strides)  # a view of a NumPy wrapper


def sliding(a, folder):
    flat = np.concatenate([a.ravel(), a.ravel()])
    return sliding_window_view(flat, a.size, writeable=True)[0].reshape(a.shape)  # a view of a view of a wrapper


class Interface:
    """Exposes the start of an array it keeps (under a name of its own) through __array_interface__."""

    def __init__(self, kept, shape):
        self.kept = kept
        self.__array_interface__ = dict(kept.__array_interface__, shape=shape)


class Struct:
    """Exposes a view it keeps through __array_struct__: NumPy bases the array on a tuple of it and a capsule."""

    def __init__(self, view):
        self.view = view

    @property
    def __array_struct__(self):
        return self.view.__array_struct__


class Cycle(Interface):
    """An Interface whose `base` is an object whose `base` is the first again."""

    def __init__(self, kept, shape):
        self.base = Cycle.__new__(Cycle)
        self.base.base = self
        super().__init__(kept, shape)


class Slotted:
    """An Interface that keeps the array in a slot, and has no __dict__."""

    __slots__ = ("kept", "__array_interface__")

    def __init__(self, kept, shape):
        self.kept = kept
        self.__array_interface__ = dict(kept.__array_interface__, shape=shape)


def closing_over(kept, shape):
    """An object whose class's property and method close over the array; the object itself keeps nothing."""

    class Closing:
        @property
        def __array_interface__(self):
            return dict(kept.__array_interface__, shape=shape)

        def kept(self):
            return kept

    return Closing()


class InView:
    """Exposes the array it keeps as the one value of a dict, through a view of the dict's values."""

    def __init__(self, kept, shape):
        self.kept = {"kept": kept}.values()
        self.__array_interface__ = dict(kept.__array_interface__, shape=shape)


class BesideUnrelated(Interface):
    """An Interface that names an unrelated array of the same size as its `base`, before the array it keeps."""

    def __init__(self, kept, shape):
        self.base = np.zeros_like(kept)
        super().__init__(kept, shape)


class RawAddress:
    """Gives an array's memory by its address alone, and keeps nothing of it."""

    def __init__(self, array, shape):
        self.__array_interface__ = dict(array.__array_interface__, shape=shape)


def ctypes_view(array):
    """A ctypes object over an array's memory, made from its address: it owns none of it and keeps nothing."""
    return (ctypes.c_char * array.nbytes).from_address(array.ctypes.data)


def memory_without_owner(array):
    """A memoryview over an array's memory that names no object as its owner."""
    make = ctypes.pythonapi.PyMemoryView_FromMemory
    make.restype, make.argtypes = ctypes.py_object, [ctypes.c_void_p, ctypes.c_ssize_t, ctypes.c_int]
    return make(array.ctypes.data, array.nbytes, 0x200)  # PyBUF_WRITE


# Objects over the same memory that own none of it, of each kind the search meets: arrays whose chain of bases ends at
# an object that keeps nothing (one giving a raw address, a ctypes view), and exporters of memory they do not own (a
# ctypes view, memoryviews of one and of raw memory).
DECOYS = {
    "raw address": lambda kept, shape: np.asarray(RawAddress(kept, shape)),
    "array over a ctypes view": lambda kept, shape: np.ctypeslib.as_array(ctypes_view(kept)),
    "array over a ctypes view's buffer": lambda kept, shape: np.frombuffer(ctypes_view(kept), np.uint8),
    "ctypes view": lambda kept, shape: ctypes_view(kept),
    "memoryview of a ctypes view": lambda kept, shape: memoryview(ctypes_view(kept)),
    "memoryview of raw memory": lambda kept, shape: memory_without_owner(kept),
}


class BesideDecoy(Interface):
    """An Interface that keeps a decoy over the same memory before the array it keeps (which owns that memory)."""

    def __init__(self, kept, shape, decoy):
        self.decoy = DECOYS[decoy](kept, shape)
        super().__init__(kept, shape)


def owning_array(a):
    while not isinstance(a, np.ndarray) or a.base is not None:
        a = a.base
    return a


LARGER_RESIZED = r"ValueError: cannot resize an array that references or is referenced"
OWNERS = {
    "view": Owner(view_of_larger, lambda a: a.base.resize(1 << 22), LARGER_RESIZED),
    "memmap": Owner(mapped, lambda a: a._mmap.close(), r"BufferError: cannot close exported pointers exist$"),
    "as_strided": Owner(strided, lambda a: owning_array(a).resize(1 << 22), LARGER_RESIZED),
    "sliding_window_view": Owner(sliding, lambda a: owning_array(a).resize(1 << 22), LARGER_RESIZED),
    "array interface": Owner(lambda a, folder: np.asarray(Interface(np.concatenate([a, a]), a.shape)),
                             lambda a: a.base.kept.resize(1 << 22), LARGER_RESIZED),
    # NumPy reads a str array's __array_struct__ back with four times its characters.
    "array struct": Owner(lambda a, folder: np.asarray(Struct(np.concatenate([a, a])[:len(a)])),
                          lambda a: a.base[0].view.base.resize(1 << 22), LARGER_RESIZED, labels=False),
    "cycle of bases": Owner(lambda a, folder: np.asarray(Cycle(np.concatenate([a, a]), a.shape)),
                            lambda a: a.base.kept.resize(1 << 22), LARGER_RESIZED),
    "slots": Owner(lambda a, folder: np.asarray(Slotted(np.concatenate([a, a]), a.shape)),
                   lambda a: a.base.kept.resize(1 << 22), LARGER_RESIZED),
    "closure": Owner(lambda a, folder: np.asarray(closing_over(np.concatenate([a, a]), a.shape)),
                     lambda a: a.base.kept().resize(1 << 22), LARGER_RESIZED),
    "dict view": Owner(lambda a, folder: np.asarray(InView(np.concatenate([a, a]), a.shape)),
                       lambda a: next(iter(a.base.kept)).resize(1 << 22), LARGER_RESIZED),
    "unrelated base": Owner(lambda a, folder: np.asarray(BesideUnrelated(np.concatenate([a, a]), a.shape)),
                            lambda a: a.base.kept.resize(1 << 22), LARGER_RESIZED),
    **{f"beside a decoy: {decoy}": Owner(
        lambda a, folder, decoy=decoy: np.asarray(BesideDecoy(np.concatenate([a, a]), a.shape, decoy)),
        lambda a: a.base.kept.resize(1 << 22), LARGER_RESIZED) for decoy in DECOYS},
}


def owner_cases(cases):
    """(owner, call, name) for every owner and (call, name) of `cases` where the owner can stand under `name`."""
    return [(owner, call, name) for owner in OWNERS for call, name in cases if name != "labels" or OWNERS[owner].labels]


def case_ids(cases):
    return [f"{call}-{name}-{owner}" for owner, call, name in cases]


def try_to_free(owner, a, name):
    """Frees a[name]'s memory through its owner: "freed", or the owner's refusal as "Type: message"."""
    try:
        OWNERS[owner].free(a[name])
    except (ValueError, BufferError) as e:
        return f"{type(e).__name__}: {e}"
    return "freed"


@pytest.fixture(scope="module")
def served():
    a = inputs(ROWS)
    first = first_labels(a["x"])
    models = fitted_models(a, [first, a["labels"]])
    undisturbed = {call: outcome(call, models, inputs(ROWS), [first, a["labels"]]) for call in CALLS}
    return models, first, undisturbed


class FreesAtItem:
    """A label column whose item `at` runs `act` before it is given."""

    def __init__(self, items, at, act):
        self.items, self.at, self.act = items, at, act

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        if i == self.at:
            self.act()
        return self.items[i]


@pytest.mark.parametrize("owner,call,name", owner_cases(CASES), ids=case_ids(owner_cases(CASES)))
def test_an_owner_a_label_column_frees_refuses_and_the_call_goes_on(served, tmp_path, owner, call, name):
    models, first, undisturbed = served
    assert undisturbed[call][0] == "result", undisturbed[call]
    a = inputs(ROWS)
    a[name] = OWNERS[owner].make(a[name], tmp_path)
    tried = []
    labels = FreesAtItem(first, 7, lambda: tried.append(try_to_free(owner, a, name)))
    got = outcome(call, models, a, [labels, a["labels"]])
    assert len(tried) == 1 and re.match(OWNERS[owner].refusal, tried[0]), tried
    assert got == undisturbed[call]
    # The call let its owner go: the same code now frees the memory (and nothing reads the array after it).
    assert try_to_free(owner, a, name) == "freed"


@pytest.mark.parametrize("call,name", [("predict", "x"), ("predict_raw", "out"), ("tables", "x"), ("fit", "weight"),
                                       ("fit", "labels"), ("fit_multiclass", "classes")])
def test_an_array_whose_map_was_closed_before_the_call_ends_it_with_the_maps_error(served, tmp_path, call, name):
    # Its memory is gone before the call takes it: the call reads none of it.
    models, first, _ = served
    a = inputs(ROWS)
    a[name] = mapped(a[name], tmp_path)
    a[name]._mmap.close()
    with pytest.raises(ValueError, match="^mmap closed or invalid$"):
        CALLS[call](models, a, [first, a["labels"]])


class Link:
    """Names the next object of a chain as its `base`."""

    def __init__(self, base):
        self.base = base


class Exposing(Link):
    """Exposes an array's memory through __array_interface__ without keeping the array itself."""

    def __init__(self, array, shape, base):
        super().__init__(base)
        self.__array_interface__ = dict(array.__array_interface__, shape=shape)


def cycle_of_links(end):
    first = Link(None)
    first.base = Link(first)
    return first


def chain_of_links(length):
    def make(end):
        for _ in range(length):
            end = Link(end)
        return end
    return make


# How the wrapper's `base` leads on to the larger array: the search for the owner follows a chain of a few dozen
# objects and stops at a longer one or one that comes back to itself, holding nothing.
CHAINS = {"a chain of 30 objects": (chain_of_links(30), 1), "a chain of 100000 objects": (chain_of_links(100000), 0),
          "a cycle that never reaches it": (cycle_of_links, 0)}


def assert_held_during_predict(served, lead, held):
    """Predicts over x exposed by an object whose `base` is lead(the larger array); the call holds the larger array
    (one more reference to it while a label column is read) exactly when `held`, and gives its undisturbed result."""
    models, first, undisturbed = served
    a = inputs(ROWS)
    larger = np.concatenate([a["x"], a["x"]])
    a["x"] = np.asarray(Exposing(larger, a["x"].shape, lead(larger)))
    before = sys.getrefcount(larger)
    during = []
    labels = FreesAtItem(first, 7, lambda: during.append(sys.getrefcount(larger)))
    assert outcome("predict", models, a, [labels, a["labels"]]) == undisturbed["predict"]
    assert during == [before + held]
    assert sys.getrefcount(larger) == before


@pytest.mark.parametrize("chain", CHAINS)
def test_the_search_for_an_owner_past_wrappers_ends(served, chain):
    assert_held_during_predict(served, *CHAINS[chain])


KEPT_AS_GLOBAL = []


def read_from_a_global(end):
    KEPT_AS_GLOBAL[:] = [end]
    return lambda: KEPT_AS_GLOBAL[0]


# What leads on to the larger array, and whether the call holds it: the search reads what objects keep as the
# collector sees it, and takes an array whose memory holds x's (that of one past x's start leads on to its base). It
# does not go into modules' namespaces nor follow weak references.
KEPT = {"a mappingproxy": (lambda end: types.MappingProxyType({"kept": end}), 1),
        "a dict's items": (lambda end: {"kept": end}.items(), 1),
        "a function's closure": (lambda end: (lambda: end), 1),
        "a function's default": (lambda end: (lambda kept=end: kept), 1),
        "a bound method": (lambda end: end.sum, 1),
        "a partial": (lambda end: functools.partial(np.sum, end), 1),
        "a view that starts past x's data": (lambda end: end[1:], 1),
        "a module's global, read by a function": (read_from_a_global, 0),
        "a weak reference": (weakref.ref, 0)}


@pytest.mark.parametrize("kept", KEPT)
def test_the_search_for_an_owner_reads_what_objects_keep_and_no_module_namespace(served, kept):
    try:
        assert_held_during_predict(served, *KEPT[kept])
    finally:
        KEPT_AS_GLOBAL.clear()


def test_where_no_owner_is_found_the_decoys_passed_over_are_held(served):
    # The array a prediction returns frees its memory through a capsule, which shows the collector nothing: the
    # search passes it over as it does the decoy before it, finds no owner, and holds both. A label column that drops
    # the exposing object's reference to it leaves the memory alive to the end of the call.
    models, first, _ = served
    a = inputs(ROWS)
    predicted = models[0].predict(np.concatenate([a["x"], a["x"]]), cat_x=[first * 2, np.tile(a["labels"], 2)])
    assert predicted.base is not None and not predicted.flags.owndata
    y = predicted[:ROWS].copy()
    undisturbed = booster().fit(a["x"], y, cat_x=[first, a["labels"]]).to_bytes()
    exposing = BesideDecoy(predicted, y.shape, "raw address")
    alive = []
    kept = weakref.ref(predicted)
    del predicted

    def drop():
        del exposing.kept
        alive.append(kept() is not None)

    got = booster().fit(a["x"], np.asarray(exposing), cat_x=[FreesAtItem(first, 7, drop), a["labels"]]).to_bytes()
    assert alive == [True] and got == undisturbed
    assert kept() is None  # the call let it go


# Calls that fail after taking their arrays (out of another length, y shorter than x, an unknown overflow policy).
FAILING = {
    "predict-out": ("out", lambda models, a, cat: models[0].predict(a["x"], out=a["out"][:-1], cat_x=cat)),
    "fit-y": ("y", lambda models, a, cat: booster().fit(a["x"], a["y"][:-1], cat_x=cat)),
    "tables-x": ("x", lambda models, a, cat: models[0].tables(a["x"], cat_x=cat, overflow="none of them")),
}


@pytest.mark.parametrize("owner", OWNERS)
@pytest.mark.parametrize("case", FAILING)
def test_a_failing_call_lets_the_owner_go(served, tmp_path, owner, case):
    models, first, _ = served
    name, call = FAILING[case]
    a = inputs(ROWS)
    a[name] = OWNERS[owner].make(a[name], tmp_path)
    with pytest.raises(kv.KelvarionError):
        call(models, a, [first, a["labels"]])
    assert try_to_free(owner, a, name) == "freed"


# A timer's handler tries to free the array's memory once, at a delay spread over the call: the timer starts when the
# call asks its first label column (a list) for its length, after every array has been taken, and the handler runs
# at the call's next safe point (between pieces of the label reading or of a copy, at a poll of the work without
# the lock). A handler that ran within the call gets the owner's refusal and the call its undisturbed result; one
# that ran after the call frees the memory, and then nothing reads the array.
SIGNALLED = textwrap.dedent("""
    import json, signal, sys, time
    sys.path.insert(0, sys.argv[1])
    import test_array_owners as t

    folder, cases = sys.argv[2], json.loads(sys.argv[3])
    ROWS, ATTEMPTS = 1 << 15, 4
    a0 = t.inputs(ROWS)
    first = t.first_labels(a0["x"])
    models = t.fitted_models(a0, [first, a0["labels"]])

    class Arming(list):
        delay = None

        def __len__(self):
            if self.delay is not None:
                signal.setitimer(signal.ITIMER_REAL, self.delay)
                self.delay = None
            return list.__len__(self)

    def settle():
        # A Python-level call: a handler whose signal came before the timer was stopped has run once it returns.
        pass

    report = {}
    for owner, call, name in cases:
        start = time.perf_counter()
        undisturbed = t.outcome(call, models, t.inputs(ROWS), [first, a0["labels"]])
        took = time.perf_counter() - start
        attempts = []
        # Past the attempts spread over the call, while none ran within one (the call ran faster than when it was
        # timed, under a load that came and went), attempts at ever shorter delays.
        k = 0
        while k < ATTEMPTS or (k < 2 * ATTEMPTS and not any(isinstance(entry, list) for entry in attempts)):
            a = t.inputs(ROWS)
            a[name] = t.OWNERS[owner].make(a[name], folder)
            tried = []
            signal.signal(signal.SIGALRM, lambda *_: tried.append(t.try_to_free(owner, a, name)))
            labels = Arming(first)
            labels.delay = took * (k + 0.5) / ATTEMPTS if k < ATTEMPTS else took / ATTEMPTS / 2 ** (k - ATTEMPTS + 2)
            k += 1
            try:
                got = t.CALLS[call](models, a, [labels, a["labels"]])
            except Exception as e:
                got = e
            signal.setitimer(signal.ITIMER_REAL, 0)
            settle()
            if tried == ["freed"]:
                attempts.append("freed after the call")  # its memory is gone: not read
            elif not tried:
                attempts.append("not run")
            elif isinstance(got, Exception):
                attempts.append([tried[0], "error", type(got).__name__, str(got)])
            else:
                attempts.append([tried[0], "same" if ["result", t.digest(got)] == undisturbed else "differs"])
        report[f"{owner} {call} {name}"] = attempts
    print(json.dumps(report))
""")

SIGNALLED_CASES = [("predict", "out"), ("predict_raw", "x"), ("predict", "labels"), ("explain", "x"),
                   ("tables", "x"), ("fit", "x"), ("fit", "exposure"), ("fit_multiclass", "x")]


@pytest.fixture(scope="module")
def signalled(tmp_path_factory):
    cases = owner_cases(SIGNALLED_CASES)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(kv.__file__)))
    done = subprocess.run([sys.executable, "-c", SIGNALLED, os.path.dirname(__file__),
                           str(tmp_path_factory.mktemp("maps")), json.dumps(cases)],
                          env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout)


@pytest.mark.parametrize("owner,call,name", owner_cases(SIGNALLED_CASES), ids=case_ids(owner_cases(SIGNALLED_CASES)))
def test_an_owner_a_signal_handler_frees_refuses_and_the_call_goes_on(signalled, owner, call, name):
    attempts = signalled[f"{owner} {call} {name}"]
    within = [got for got in attempts if isinstance(got, list)]
    assert within, attempts
    for got in within:
        assert re.match(OWNERS[owner].refusal, got[0]) and got[1:] == ["same"], attempts


# A label column that Python code puts into the list of columns while the call reads that list: the first column,
# at its last item, puts an array of other labels in the place of the second, and a repeating timer's handler tries
# to free that array's memory while the call reads it (a handler run in the columns' own Python code, or after the
# third column was asked for its length, stands aside). The column is held from the moment the call takes it: the
# handler gets the owner's refusal and the call the result it gives undisturbed with those labels.
REPLACED = textwrap.dedent("""
    import json, signal, sys
    import numpy as np
    sys.path.insert(0, sys.argv[1])
    import test_array_owners as t

    folder, cases = sys.argv[2], json.loads(sys.argv[3])
    ROWS, ATTEMPTS = 1 << 15, 2
    a0 = t.inputs(ROWS)
    first = t.first_labels(a0["x"])
    other = np.roll(a0["labels"], 1)
    models = t.fitted_models(a0, [first, a0["labels"], first])
    state = {}

    class Replacing(list):
        def __getitem__(self, i):
            if i == len(self) - 1:
                state["cat"][1] = state["replacement"]
                state["armed"] = True
            return list.__getitem__(self, i)

    class Last(list):
        def __len__(self):
            state["done"] = True
            return list.__len__(self)

    HOOKS = {Replacing.__getitem__.__code__, Last.__len__.__code__}

    def handler(signum, frame):
        if state["armed"] and not state["done"] and frame.f_code not in HOOKS and not state["tried"]:
            state["tried"].append(t.try_to_free(state["owner"], {"labels": state["replacement"]}, "labels"))

    signal.signal(signal.SIGALRM, handler)
    report = {}
    for owner, call in cases:
        undisturbed = t.outcome(call, models, t.inputs(ROWS), [first, other, first])
        attempts = []
        for k in range(ATTEMPTS):
            a = t.inputs(ROWS)
            cat = [Replacing(first), a["labels"], Last(first)]
            state.update(cat=cat, replacement=t.OWNERS[owner].make(other.copy(), folder), owner=owner, armed=False,
                         done=False, tried=[])
            signal.setitimer(signal.ITIMER_REAL, 1e-4, 1e-4)
            got = t.outcome(call, models, a, cat)
            signal.setitimer(signal.ITIMER_REAL, 0)
            attempts.append([state["tried"][0] if state["tried"] else "not run", got == undisturbed])
        report[f"{owner} {call}"] = attempts
    print(json.dumps(report))
""")

REPLACED_CASES = [(owner, call) for owner in OWNERS if OWNERS[owner].labels
                  for call in ("predict", "explain", "tables", "fit", "fit_multiclass", "multiclass predict_proba")]


@pytest.fixture(scope="module")
def replaced(tmp_path_factory):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(kv.__file__)))
    done = subprocess.run([sys.executable, "-c", REPLACED, os.path.dirname(__file__),
                           str(tmp_path_factory.mktemp("maps")), json.dumps(REPLACED_CASES)],
                          env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout)


@pytest.mark.parametrize("owner,call", REPLACED_CASES, ids=[f"{call}-{owner}" for owner, call in REPLACED_CASES])
def test_a_column_put_into_the_list_mid_reading_is_held_while_it_is_read(replaced, owner, call):
    attempts = replaced[f"{owner} {call}"]
    within = [got for got in attempts if got[0] != "not run"]
    assert within, attempts
    for tried, same in within:
        assert re.match(OWNERS[owner].refusal, tried) and same, attempts
