"""Categorical labels as the module copies them: every label is read and checked under the lock, refused with
the same texts wherever cat_x is taken, and a column is held as codes into its distinct labels, so neither the
str objects behind the labels nor their length change a fitted model or a prediction."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import kelvarion._kelvarion as kv
from conftest import LyingLength

N = 4
X = np.zeros((N, 1), dtype=np.float32)
Y = np.ones(N, dtype=np.float32)
GOOD = ["a", "b", "a", "b"]


def _model():
    return kv._Booster(n_trees=2).fit(X, Y, cat_x=[GOOD])


CALLS = {
    "fit": lambda cat: kv._Booster(n_trees=2).fit(X, Y, cat_x=cat),
    "fit_multiclass": lambda cat: kv._Booster(n_trees=2).fit_multiclass(
        X, np.zeros(N, dtype=np.float32), 2, ["p", "q"], cat_x=cat),
    "predict": lambda cat: _model().predict(X, cat_x=cat),
    "predict_raw": lambda cat: _model().predict_raw(X, cat_x=cat),
    "explain": lambda cat: _model().explain(X, cat_x=cat),
    "tables": lambda cat: _model().tables(X, cat_x=cat),
}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
@pytest.mark.parametrize(
    "cat,exc,text",
    [
        (7, TypeError, "argument 'cat_x': expected a sequence of sequences of str, got int"),
        (["ab"], TypeError, "argument 'cat_x': expected a sequence of sequences of str, column 0 is str"),
        ([GOOD, 5], TypeError, "argument 'cat_x': expected a sequence of sequences of str, column 1 is int"),
        ([["a", b"x", "b", "a"]], TypeError, "argument 'cat_x': expected str labels, column 0 item 1 is bytes"),
        # Every label is read in order: the first bad item of the first bad column is the one reported.
        ([GOOD, ["a", "b", 3, None]], TypeError, "argument 'cat_x': expected str labels, column 1 item 2 is int"),
        # A label object met before does not hide a bad item after it.
        ([["a", "a", "a", 3]], TypeError, "argument 'cat_x': expected str labels, column 0 item 3 is int"),
        ([["a", "b", "a", "\ud800"], ["a", 1, "a", "b"]], UnicodeEncodeError, "surrogates not allowed"),
    ],
)
def test_labels_are_refused_as_before(call, cat, exc, text):
    with pytest.raises(exc) as info:
        call(cat)
    assert type(info.value) is exc
    assert text in str(info.value)


@pytest.mark.parametrize("call", [*CALLS.values(), lambda cat: kv._Booster(n_trees=2, n_jobs=2).fit(X, Y, cat_x=cat)],
                         ids=[*CALLS.keys(), "fit_n_jobs"])
@pytest.mark.parametrize("length", [2**40, 2**62])
def test_a_column_whose_length_lies_gets_the_error_of_its_items(call, length):
    # The length only sizes a first reservation: the labels are read as they come, so the first bad label is
    # refused as in a column that tells its length truly, and a column that runs out of items before its length
    # ends the call with its own IndexError.
    with pytest.raises(TypeError) as info:
        call([LyingLength(["a", "b", 3, "a"], length)])
    assert str(info.value) == "argument 'cat_x': expected str labels, column 0 item 2 is int"
    with pytest.raises(IndexError):
        call([LyingLength(GOOD, length)])


def _claims(n=2000, seed=3):
    rng = np.random.default_rng(seed)
    effect = {"area A": 0.6, "area B": 1.0, "area C": 1.4, "area D": 2.0, "area E": 3.0}
    area = rng.choice(list(effect), size=n, p=[0.4, 0.3, 0.15, 0.1, 0.05])
    brand = rng.choice(["brand 1", "brand 2", "brand 3"], size=n)
    age = rng.uniform(18, 80, size=n).astype(np.float32)
    rate = 0.1 * np.exp(-0.01 * (age - 18)) * np.array([effect[a] for a in area])
    exposure = rng.uniform(0.2, 1.0, size=n).astype(np.float32)
    y = rng.poisson(rate * exposure).astype(np.float32)
    return age[:, None].copy(), y, exposure, [list(area), list(brand)]


def _share(col):
    level = {}
    return [level.setdefault(s, s) for s in col]


def test_how_labels_are_given_does_not_change_the_model():
    x, y, e, cat = _claims()
    booster = kv._Booster(objective="poisson", n_trees=15, learning_rate=0.2, cat_min_data_per_group=150.0)
    reference = booster.fit(x, y, exposure=e, cat_x=cat)
    # Labels shared by their rows (one str object per level), one str object per row, tuples for lists: the
    # same model bytes and the same predictions.
    shared = [_share(col) for col in cat]
    distinct = [["".join(list(s)) for s in col] for col in cat]
    assert len({id(s) for s in shared[0]}) == len(set(cat[0])) and len({id(s) for s in distinct[0]}) == len(cat[0])
    for given in (shared, distinct, [tuple(col) for col in cat], tuple(cat)):
        model = booster.fit(x, y, exposure=e, cat_x=given)
        assert model.to_bytes() == reference.to_bytes()
        np.testing.assert_array_equal(model.predict(x, cat_x=given), reference.predict(x, cat_x=cat))


def test_many_levels_given_through_shared_and_fresh_objects_fit_alike():
    # 3000 levels, more than the copy remembers at once: one str object per level and fresh objects of the
    # same texts, mixed row by row, give the model that fresh objects alone give.
    n = 12000
    rng = np.random.default_rng(11)
    level = rng.integers(0, 3000, size=n)
    x = rng.uniform(0, 1, size=(n, 1)).astype(np.float32)
    y = (level % 7 + rng.uniform(0, 1, size=n)).astype(np.float32)
    names = [f"level {k}" for k in range(3000)]
    fresh = [["".join(list(names[k])) for k in level]]
    mixed = [[names[k] if i % 3 else "".join(list(names[k])) for i, k in enumerate(level)]]
    booster = kv._Booster(n_trees=5, learning_rate=0.3)
    reference = booster.fit(x, y, cat_x=fresh)
    assert booster.fit(x, y, cat_x=mixed).to_bytes() == reference.to_bytes()
    np.testing.assert_array_equal(reference.predict(x, cat_x=mixed), reference.predict(x, cat_x=fresh))


def test_huge_repeated_labels_fit_and_serve_like_short_ones():
    # 400 rows naming the same two 1 MiB labels: the labels sort as "a" and "b" do and appear in the same rows,
    # so the model is the short-label model with longer names, and it predicts the same bits.
    n = 400
    big = ["a" * (1 << 20), "b" * (1 << 20)]
    rows = [i % 3 == 0 for i in range(n)]
    x = (np.arange(n, dtype=np.float32) % 17)[:, None].copy()
    y = np.array([3.0 if r else 1.0 for r in rows], dtype=np.float32)
    booster = kv._Booster(n_trees=10, learning_rate=0.3)
    huge = booster.fit(x, y, cat_x=[[big[r] for r in rows]])
    short = booster.fit(x, y, cat_x=[["ab"[r] for r in rows]])
    np.testing.assert_array_equal(huge.predict(x, cat_x=[[big[r] for r in rows]]),
                                  short.predict(x, cat_x=[["ab"[r] for r in rows]]))
    # An unseen huge label serves at the prior, as an unseen short one does.
    unseen = "c" * (1 << 20)
    np.testing.assert_array_equal(huge.predict(x[:2], cat_x=[[unseen, big[0]]]),
                                  short.predict(x[:2], cat_x=[["c", "a"]]))


def test_long_label_columns_coded_on_a_fits_threads_fit_and_refuse_as_on_one():
    # From about a million rows a fit's list or tuple columns are coded on its threads: the model bytes, the
    # table order and the first refused item are those of one thread, with shared and fresh objects mixed,
    # more distinct objects than any chunk remembers, and equal texts in different objects.
    n = 1_200_000
    rng = np.random.default_rng(5)
    level = (rng.random(n) ** 2 * 3000).astype(np.int64)
    names = [f"L{k}" for k in range(3000)]
    column = [names[k] if i % 5 else "".join(list(names[k])) for i, k in enumerate(level)]
    region = tuple(names[k % 7] for k in level)
    x = rng.uniform(0, 1, size=(n, 1)).astype(np.float32)
    y = rng.poisson(0.2 + 0.001 * (level % 50)).astype(np.float32)
    blobs = [kv._Booster(objective="poisson", n_trees=2, n_jobs=j).fit(x, y, cat_x=[column, region]).to_bytes()
             for j in (1, 4, None)]
    assert blobs[1] == blobs[0] and blobs[2] == blobs[0]
    multi = [kv._Booster(n_trees=1, n_jobs=j).fit_multiclass(
        x, np.minimum(y, 1.0), 2, ["none", "some"], cat_x=[region]).to_bytes() for j in (1, 4)]
    assert multi[1] == multi[0]

    spoilt = list(column)
    spoilt[1_100_000] = None
    spoilt[700_001] = 5
    spoilt[700_002] = names[3]
    bad_text = list(column)
    bad_text[900_000] = "\ud800"
    for j in (1, 4):
        with pytest.raises(TypeError, match=r"^argument 'cat_x': expected str labels, column 1 item 700001 is int$"):
            kv._Booster(n_trees=1, n_jobs=j).fit(x, y, cat_x=[column, spoilt])
        with pytest.raises(UnicodeEncodeError, match="surrogates not allowed"):
            kv._Booster(n_trees=1, n_jobs=j).fit(x, y, cat_x=[bad_text])


def test_spread_reading_of_one_object_per_row_gives_the_one_thread_column():
    # Labels read from a file or made by str methods are one object per row: the spread reading codes them to
    # the one-thread column, with few texts and with hundreds of thousands of distinct texts, and refuses the
    # first bad item (an object met again later, and another in a later block, do not move it).
    n = 1_200_000
    rng = np.random.default_rng(11)
    level = (rng.random(n) ** 2 * 3000).astype(np.int64)
    names = [f"L{k}" for k in range(3000)]
    few = [(names[k] + ".")[:-1] for k in level]
    many = [f"policy-{k}" for k in rng.integers(0, 150_000, n)]
    x = rng.uniform(0, 1, size=(n, 1)).astype(np.float32)
    y = rng.poisson(0.2 + 0.001 * (level % 50)).astype(np.float32)
    blobs = [kv._Booster(objective="poisson", n_trees=1, n_jobs=j).fit(x, y, cat_x=[few, many]).to_bytes()
             for j in (1, 3, None)]
    assert blobs[1] == blobs[0] and blobs[2] == blobs[0]

    spoilt = list(few)
    bad = object()
    spoilt[131_073] = bad
    spoilt[900_000] = bad
    spoilt[1_100_000] = None
    for j in (1, 3, 8):
        with pytest.raises(TypeError, match=r"^argument 'cat_x': expected str labels, column 1 item 131073 is object$"):
            kv._Booster(n_trees=1, n_jobs=j).fit(x, y, cat_x=[few, spoilt])


def test_spread_reading_of_texts_either_side_of_the_copied_length_gives_the_one_thread_column():
    # The spread reading copies short texts and holds the objects of longer ones until they are coded: texts of 60
    # to 69 bytes, through shared objects and one object per row, give the model of one thread, and a refused
    # item after them is the one-thread reading's.
    n = 1_100_000
    rng = np.random.default_rng(8)
    level = (rng.random(n) ** 2 * 400).astype(np.int64)
    texts = ["x" * (57 + k % 10) + f"{k:03d}" for k in range(400)]
    column = [texts[k] if i % 20 else (texts[k] + ".")[:-1] for i, k in enumerate(level)]
    x = rng.uniform(0, 1, size=(n, 1)).astype(np.float32)
    y = rng.poisson(0.2 + 0.002 * (level % 50)).astype(np.float32)
    blobs = [kv._Booster(objective="poisson", n_trees=2, n_jobs=j).fit(x, y, cat_x=[column]).to_bytes()
             for j in (1, 3)]
    assert blobs[1] == blobs[0]
    column[1_000_003] = b"x" * 80
    for j in (1, 3):
        with pytest.raises(TypeError, match=r"^argument 'cat_x': expected str labels, column 0 item 1000003 is bytes$"):
            kv._Booster(n_trees=1, n_jobs=j).fit(x, y, cat_x=[column])


def test_a_label_list_shortened_by_a_signal_handler_ends_the_reading_as_one_thread_does():
    # Signal handlers run during a long reading, and Python code in them may shorten the list being read: the
    # reading on many threads then raises the IndexError the one-thread reading raises, unless an item before
    # the cut is refused first.
    import signal

    n = 4_000_000
    x = np.zeros((n, 1), np.float32)
    y = np.ones(n, np.float32)
    for bad_row in (None, 1_000):
        for jobs in (1, 8):
            column = [f"policy-{i % 2_000_000}" for i in range(n)]  # slow to read: one object per row
            if bad_row is not None:
                column[bad_row] = 7
            previous = signal.signal(signal.SIGALRM, lambda *_: column.__delitem__(slice(n // 2, None)))
            try:
                signal.setitimer(signal.ITIMER_REAL, 0.002)
                if bad_row is None:
                    with pytest.raises(IndexError, match="list index out of range"):
                        kv._Booster(n_trees=1, n_jobs=jobs).fit(x, y, cat_x=[column])
                else:
                    with pytest.raises(TypeError, match=r"column 0 item 1000 is int$"):
                        kv._Booster(n_trees=1, n_jobs=jobs).fit(x, y, cat_x=[column])
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
                signal.signal(signal.SIGALRM, previous)


class LengthFailsOnce:
    """A column whose first __len__ raises `error` (Ctrl-C pressed there, say); later ones tell the truth."""

    def __init__(self, items, error):
        self.items = list(items)
        self.error = error

    def __len__(self):
        error, self.error = self.error, None
        if error is not None:
            raise error
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


@pytest.mark.parametrize("call", [CALLS["fit"], CALLS["predict"]], ids=["fit", "predict"])
@pytest.mark.parametrize("error", [KeyboardInterrupt(), ValueError("no length today")], ids=["ctrl-c", "value"])
def test_an_error_of_a_columns_length_ends_the_call(call, error):
    with pytest.raises(type(error)) as info:
        call([LengthFailsOnce(GOOD, error)])
    assert info.value is error


@pytest.mark.parametrize("error", [TypeError("no length"), OverflowError("too long")], ids=["type", "overflow"])
def test_a_column_without_a_usable_length_is_read_by_its_items(error):
    model = kv._Booster(n_trees=2).fit(X, Y, cat_x=[LengthFailsOnce(GOOD, error)])
    assert model.to_bytes() == _model().to_bytes()


# A child fits on a long column whose refused item, the first of a block, is met while the other threads code
# the block before it: sixteen 1 MiB labels that only the list holds. Building the refusal's exception may start
# the garbage collector, whose finalizer drops that block's rows and so frees the labels. Each threshold of the
# collector's first generation in turn lands the collection on another allocation of the call, one of them the
# exception's. Glibc is kept from serving the labels from its heap, so that a read of a freed label faults.
COLLECTED_WHILE_CODED = textwrap.dedent("""
    import gc, json, sys
    import numpy as np
    import kelvarion._kelvarion as kv

    jobs, bad = int(sys.argv[1]), sys.argv[2]
    k, B, n = 6, 1 << 16, 1 << 20
    x, y = np.zeros((n, 1), np.float32), np.ones(n, np.float32)
    booster = kv._Booster(n_trees=1, n_jobs=jobs)
    refused = []
    for d in range(16):
        col = ["a"] * n
        for j in range(16):
            rows = slice((k - 1) * B + j * B // 16, (k - 1) * B + (j + 1) * B // 16)
            col[rows] = [chr(98 + j) * (1 << 20) + str(j)] * (B // 16)
        col[k * B] = "\\ud800" if bad == "text" else 7

        class Finalizer:
            def __del__(self):
                del col[(k - 1) * B:k * B]

        gc.collect()
        f = Finalizer()
        f.cycle = f
        del f
        cat = [col]
        gc.set_threshold(10**9)
        gc.set_threshold(gc.get_count()[0] + d)
        try:
            if bad == "text":
                booster.fit(x, y, cat_x=cat)
            else:
                # Within an except block a refusal's exception is built at once.
                try:
                    raise LookupError
                except LookupError:
                    booster.fit(x, y, cat_x=cat)
        except (UnicodeEncodeError, TypeError) as e:
            refused.append(type(e).__name__)
        finally:
            gc.set_threshold(700, 10, 10)
    print(json.dumps(refused))
""")


@pytest.mark.parametrize("jobs,bad,refusal", [(2, "text", "UnicodeEncodeError"), (8, "text", "UnicodeEncodeError"),
                                              (3, "item", "TypeError")])
def test_finalizers_run_by_a_refusal_free_no_label_the_other_threads_read(jobs, bad, refusal):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(kv.__file__)),
               MALLOC_MMAP_THRESHOLD_=str(128 << 10))
    done = subprocess.run([sys.executable, "-c", COLLECTED_WHILE_CODED, str(jobs), bad], env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == [refusal] * 16
