"""Ctrl-C during a long fit, explanation, prediction or model document: KeyboardInterrupt soon after SIGINT,
nothing left behind, and the next call gives what a process that was never interrupted gives. One child process
takes every interruption in turn, so each one also shows that the ones before it left nothing in the way."""

import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

import kelvarion._kelvarion as kv
from conftest import SANITIZED

# Shared by this process and the child: the data, the boosters and the calls.
COMMON = textwrap.dedent("""
    import hashlib
    import json
    import numpy as np
    import kelvarion._kelvarion as kv

    def data(n, seed):
        rng = np.random.default_rng(seed)
        x = rng.normal(size=(n, 6)).astype(np.float32)
        y = (x[:, 0] * x[:, 1] + x[:, 2] + rng.normal(size=n)).astype(np.float32)
        return x, y, (np.abs(y) > 1.0).astype(np.float32) + (y > 1.0)

    def digest(b):
        return hashlib.sha256(b.encode() if isinstance(b, str) else b).hexdigest()

    XS, YS, CS = data(1000, 1)
    # Each booster's fit on the large data would run for many seconds; on the small data it is quick.
    BOOSTERS = {
        "fit": kv._Booster(n_trees=200, seed=3),
        "fit_n_jobs": kv._Booster(n_trees=200, seed=3, n_jobs=2),
        "outer_bag": kv._Booster(n_trees=200, seed=3, n_bags=4),
        "outer_bag_n_jobs": kv._Booster(n_trees=200, seed=3, n_bags=5, n_jobs=3, cell_refit_base=1.0),
        "multiclass": kv._Booster(n_trees=200, seed=3),
    }

    def fit(kind, x, y, c):
        b = BOOSTERS[kind]
        if kind == "multiclass":
            return b.fit_multiclass(x, c, 3, ["low", "mid", "high"]).to_bytes()
        return b.fit(x, y).to_bytes()

    def explained(kind):
        # A small model's explanation, as the call after an interrupted explanation.
        m = kv._Booster(n_trees=30, seed=5, max_interaction_order=3).fit(XS, YS)
        if kind == "explain":
            bank = m.explain(XS)
            return digest(json.dumps([bank.f0, bank.sobol()]))
        return digest(m.tables(XS))

    # Labels of a categorical column for the rows of x.
    def labels(x):
        return [["low", "mid", "high"][int(v)] for v in np.digitize(x[:, 3], [-0.5, 0.5])]

    def ordered(n_perms):
        return kv._Booster(n_trees=20, seed=3, cat_leakage="ordered", cat_n_perms=n_perms).fit(
            np.ascontiguousarray(XS[:, :3]), YS, cat_x=[labels(XS)]).to_bytes()

    # Labels of n rows drawn from `levels` labels, and a fit whose 1000 folds over them lie past the dense table
    # of out-of-fold cells, on one thread.
    def many_labels(n, levels, seed):
        names = [f"L{i}" for i in range(levels)]
        return [names[i] for i in np.random.default_rng(seed).integers(0, levels, n).tolist()]

    def kfold_many(x, y, labels):
        return kv._Booster(n_trees=5, seed=3, cat_k=1000, n_jobs=1).fit(
            np.ascontiguousarray(x[:, :3]), y, cat_x=[labels]).to_bytes()

    def predicted(kind):
        # A small model's predictions, as the call after an interrupted prediction.
        if kind == "predict_proba_multiclass":
            m = kv._Booster(n_trees=30, seed=5).fit_multiclass(XS, CS, 3, ["a", "b", "c"])
            return digest(m.predict_proba(XS).tobytes())
        return digest(kv._Booster(n_trees=30, seed=5).fit(XS, YS).predict(XS).tobytes())

    # A model of 50,000 trees in all on the first feature alone, from a small fit's trees repeated: a few hundred
    # thousand values of input then make seconds of scoring.
    MANY_TREES = {}

    def many_trees(kind):
        if kind not in MANY_TREES:
            x = np.ascontiguousarray(XS[:, :1])
            if kind == "predict_multiclass_many_trees":
                small = kv._Booster(n_trees=20, seed=5).fit_multiclass(x, CS, 3, ["a", "b", "c"])
            elif kind == "predict_proba_many_trees":
                small = kv._Booster(n_trees=20, seed=5, objective="logistic").fit(x, (YS > 0).astype(np.float32))
            else:
                small = kv._Booster(n_trees=20, seed=5).fit(x, YS)
            doc = json.loads(small.to_json())
            models = doc["model"].get("classes", [doc["model"]])
            for m in models:
                m["trees"] = [m["trees"][i % len(m["trees"])] for i in range(50_000 // len(models))]
            MANY_TREES[kind] = (kv._MultiClassModel if len(models) > 1 else kv._Model).from_json(json.dumps(doc))
        return MANY_TREES[kind]

    def predict_many_trees(kind, x):
        m = many_trees(kind)
        return m.predict(x) if kind == "predict_many_trees" else m.predict_proba(x)

    # A document of 400,000 trees, from a small fit's trees repeated: reading or writing it takes a second or so.
    def long_document():
        doc = json.loads(kv._Booster(n_trees=20, seed=5).fit(XS, YS).to_json())
        doc["model"]["trees"] = [doc["model"]["trees"][i % 20] for i in range(400_000)]
        return json.dumps(doc)

    def documents_again():
        m = kv._Booster(n_trees=30, seed=5).fit(XS, YS)
        return digest(kv._Model.from_json(m.to_json()).to_bytes())

    # The call that follows an interruption of each kind, made the same way in every process.
    def again(kind):
        if kind in ("to_json", "from_json"):
            return documents_again()
        if kind in ("explain", "tables", "tables_multiclass"):
            return explained(kind)
        if kind in ("predict", "predict_proba_multiclass"):
            return predicted(kind)
        if kind.endswith("_many_trees"):
            return digest(predict_many_trees(kind, np.ascontiguousarray(XS[:, :1])).tobytes())
        if kind == "ordered":
            return digest(ordered(3))
        if kind == "kfold_many_labels":
            return digest(kfold_many(XS, YS, many_labels(1000, 300, 4)))
        return digest(fit(kind, XS, YS, CS))
""")

CHILD = COMMON + textwrap.dedent("""
    import os, signal, subprocess, sys, threading, time

    # A shell starts background jobs with SIGINT ignored, and then Python installs no handler of its own.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    XL, YL, CL = data(1_000_000, 2)
    # Enough trees that each explanation runs for seconds, far past the interruption at 0.4 s.
    LONG_MODEL = kv._Booster(n_trees=1500, seed=1, max_interaction_order=3).fit(XL[:20000], YL[:20000])
    LONG_MC = kv._Booster(n_trees=500, seed=1, max_interaction_order=3).fit_multiclass(
        XL[:20000], CL[:20000], 3, ["a", "b", "c"])
    XP = np.tile(XL, (8, 1))
    XK, YK, _ = data(3_000_000, 5)
    # 262,000 values of one column: little input, below the size at which a copy alone would take long.
    XM = np.ascontiguousarray(XL[:262_000, :1])
    LK = many_labels(3_000_000, 300_000, 5)
    LONG_DOC = long_document()
    LONG_DOC_MODEL = kv._Model.from_json(LONG_DOC)
    LONG_CALLS = {
        "explain": lambda: LONG_MODEL.explain(XL[:2000]),
        "tables": lambda: LONG_MODEL.tables(XL[:2000]),
        "tables_multiclass": lambda: LONG_MC.tables(XL[:2000]),
        # Each of the billions of permutations takes a pass over the rows: the fit would never end.
        "ordered": lambda: ordered(4294967295),
        # Eight million rows through every tree: seconds of scoring.
        "predict": lambda: LONG_MODEL.predict(XP),
        "predict_proba_multiclass": lambda: LONG_MC.predict_proba(XP),
        # Few rows through 50,000 trees: seconds of scoring on little input.
        "predict_many_trees": lambda: predict_many_trees("predict_many_trees", XM),
        "predict_proba_many_trees": lambda: predict_many_trees("predict_proba_many_trees", XM),
        "predict_multiclass_many_trees": lambda: predict_many_trees("predict_multiclass_many_trees", XM),
        # Three million rows of 300,000 labels: the encoder fit's out-of-fold cells take seconds.
        "kfold_many_labels": lambda: kfold_many(XK, YK, LK),
        # A document of 400,000 trees: the lock is held throughout, and the reader or writer runs the handlers.
        "to_json": lambda: LONG_DOC_MODEL.to_json(),
        "from_json": lambda: kv._Model.from_json(LONG_DOC),
    }
    # Signalled once this share of the uninterrupted call has passed: past the copy of the labels, within the
    # encoder fit; within the reading or writing of a document, which takes about a second.
    LATE = {"kfold_many_labels": 0.62, "to_json": 0.3, "from_json": 0.3}

    def interrupt_after(delay):
        sent = []
        def send():
            sent.append(time.perf_counter())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Timer(delay, send).start()
        return sent

    # A call that holds the lock throughout lets no thread of this process run, a timer's neither: the signal
    # comes from a process of its own, and is taken as sent at the time it was asked for.
    def interrupt_from_outside(delay):
        asked = time.perf_counter()
        subprocess.Popen(["/bin/sh", "-c", f"sleep {delay:.3f}; kill -INT {os.getpid()}"])
        return [asked + delay]

    for kind in sys.argv[1:]:
        long_call = LONG_CALLS.get(kind, lambda: fit(kind, XL, YL, CL))
        # A prediction, or a call signalled late, runs for seconds, not minutes: its uninterrupted time shows
        # whether the interruption cut it short (and when to signal a late one).
        full = None
        if kind.startswith("predict") or kind in LATE:
            # A late signal is timed on a second run: the first pays for fresh memory, and the interrupted run,
            # which does not, could end before a signal timed on it.
            for _ in range(2 if kind in LATE else 1):
                start = time.perf_counter()
                long_call()
                full = time.perf_counter() - start
        delay = full * LATE[kind] if kind in LATE else 0.4
        sent = (interrupt_from_outside if kind in ("to_json", "from_json") else interrupt_after)(delay)
        try:
            long_call()
            outcome = {"kind": kind, "interrupted": False}
        except KeyboardInterrupt:
            outcome = {"kind": kind, "interrupted": True, "latency": time.perf_counter() - sent[0]}
        outcome["full"] = full
        outcome["delay"] = delay
        outcome["again"] = again(kind)
        print(json.dumps(outcome), flush=True)
""")

FIT_KINDS = ["fit", "fit_n_jobs", "outer_bag", "outer_bag_n_jobs", "multiclass"]
EXPLAIN_KINDS = ["explain", "tables", "tables_multiclass"]
OTHER_KINDS = ["ordered", "predict", "predict_proba_multiclass", "kfold_many_labels"]
MANY_TREE_KINDS = ["predict_many_trees", "predict_proba_many_trees", "predict_multiclass_many_trees"]
DOCUMENT_KINDS = ["to_json", "from_json"]
# A generous bound for a loaded machine; an uninterrupted call would run many times longer. Under the sanitizers
# the module's work runs about six times slower, and so does the work between two checks for a signal: there the
# bound is four times as wide, still far short of the uninterrupted calls (20 s for an explanation or a
# prediction there, over a minute for tables). The bound relative to a prediction's own time holds in both.
LATENCY_LIMIT = 2.0 * (4 if SANITIZED else 1)
# A prediction through many trees checks every million or so row-steps of scoring, a document's reader or
# writer every 256 KiB, a few milliseconds even under the sanitizers, and the poll comes every 50 ms: half a
# second holds in both builds, while the uninterrupted call runs for seconds.
MANY_TREES_LATENCY_LIMIT = 0.5
ALL_KINDS = FIT_KINDS + EXPLAIN_KINDS + OTHER_KINDS + MANY_TREE_KINDS + DOCUMENT_KINDS


def run_child(script, args, timeout=600):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(kv.__file__)))
    done = subprocess.run([sys.executable, "-c", script, *args], env=env, capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.fixture(scope="module")
def outcomes():
    lines = run_child(CHILD, ALL_KINDS).splitlines()
    return {o["kind"]: o for o in map(json.loads, lines)}


@pytest.fixture(scope="module")
def uninterrupted():
    """The calls that follow the interruptions, made here, in a process that was never interrupted."""
    scope = {}
    exec(COMMON, scope)
    return {kind: scope["again"](kind) for kind in ALL_KINDS}


@pytest.mark.parametrize("kind", ALL_KINDS)
def test_ctrl_c_stops_the_call_and_the_next_one_is_unchanged(outcomes, uninterrupted, kind):
    outcome = outcomes[kind]
    assert outcome["interrupted"], "the call ran to its end"
    quick = kind in MANY_TREE_KINDS + DOCUMENT_KINDS
    assert outcome["latency"] < (MANY_TREES_LATENCY_LIMIT if quick else LATENCY_LIMIT)
    if outcome["full"] is not None:
        # Stopped within the first half of what was left of the call when the signal came.
        assert outcome["latency"] < (outcome["full"] - outcome["delay"]) / 2
    assert outcome["again"] == uninterrupted[kind]


def test_a_handler_that_does_not_raise_lets_the_call_finish():
    script = COMMON + textwrap.dedent("""
        import os, signal, threading, time
        # Large enough that the fit runs well past the signal at 0.2 s.
        XM, YM, CM = data(500_000, 2)
        plain = fit("fit", XM, YM, CM)
        calls = []
        signal.signal(signal.SIGINT, lambda *_: calls.append(time.perf_counter()))
        threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGINT)).start()
        start = time.perf_counter()
        handled = fit("fit", XM, YM, CM)
        end = time.perf_counter()
        # The handler ran while the fit did, not once it had returned.
        print(json.dumps({"same": handled == plain, "calls": len(calls), "during": start < calls[0] < end}))
    """)
    assert json.loads(run_child(script, [])) == {"same": True, "calls": 1, "during": True}


def test_a_handler_that_raises_ends_the_call_with_its_exception():
    script = COMMON + textwrap.dedent("""
        import os, signal, threading
        XL, YL, CL = data(1_000_000, 2)
        def handler(*_):
            raise RuntimeError("stopped by the handler")
        signal.signal(signal.SIGINT, handler)
        threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            fit("outer_bag", XL, YL, CL)
        except RuntimeError as e:
            print(e)
    """)
    assert run_child(script, []).strip() == "stopped by the handler"


def test_ctrl_c_stops_the_reading_of_a_long_label_column(uninterrupted):
    # Signal handlers run only where the reading of a label column lets them. A timer signal comes every
    # millisecond, and its handler raises when it runs within the reading (the Python frame it finds is the one
    # that called the fit): the reading, of a million rows on one thread and of three million spread over four,
    # runs it part way. A reading that ran to the end without running it would meet the refused last item and
    # raise TypeError.
    script = COMMON + textwrap.dedent("""
        import signal
        names = [f"L{k}" for k in range(2000)]
        full = [(names[i % 2000] + ".")[:-1] for i in range(3_000_000)]

        def handler(signum, frame):
            if frame.f_code.co_name == "reading":
                raise KeyboardInterrupt

        def reading(booster, x, y, col):
            booster.fit(x, y, cat_x=[col])

        signal.signal(signal.SIGALRM, handler)
        out = {}
        for jobs, n in ((1, 1_000_000), (4, 3_000_000)):
            booster = kv._Booster(n_trees=1, n_jobs=jobs)
            x, y, col = np.zeros((n, 1), np.float32), np.ones(n, np.float32), full[:n]
            col[-1] = 0
            signal.setitimer(signal.ITIMER_REAL, 1e-3, 1e-3)
            try:
                reading(booster, x, y, col)
                out[jobs] = "finished"
            except TypeError:
                out[jobs] = "read to the end"
            except KeyboardInterrupt:
                out[jobs] = "interrupted"
            finally:
                signal.setitimer(signal.ITIMER_REAL, 0)
        out["again"] = digest(fit("fit", XS, YS, CS))
        print(json.dumps(out))
    """)
    assert json.loads(run_child(script, [])) == {"1": "interrupted", "4": "interrupted", "again": uninterrupted["fit"]}


def test_ctrl_c_stops_a_fit_over_millions_of_distinct_labels(uninterrupted):
    # Three million distinct labels, each its own level of one row: the encoder fit groups them, folds them all
    # into the rare bucket and sorts and copies their texts, passes of a second or more. A timer signal every
    # 5 ms runs its handler wherever the fit polls, so the longest stretch between two runs is the longest a
    # Ctrl-C could wait (one poll interval, 50 ms, where every pass polls by its work). Then SIGINT from
    # another process, within the reading and within the encoder fit, ends the call.
    script = COMMON + textwrap.dedent("""
        import os, signal, subprocess, time
        signal.signal(signal.SIGINT, signal.default_int_handler)
        n = 3_000_000
        x, y = np.zeros((n, 1), np.float32), np.ones(n, np.float32)
        col = [f"policy-{i}" for i in range(n)]
        booster = kv._Booster(n_trees=1)
        ticks = []
        signal.signal(signal.SIGALRM, lambda *_: ticks.append(time.perf_counter()))
        start = time.perf_counter()
        signal.setitimer(signal.ITIMER_REAL, 0.005, 0.005)
        booster.fit(x, y, cat_x=[col])
        signal.setitimer(signal.ITIMER_REAL, 0)
        end = time.perf_counter()
        times = [start] + [t for t in ticks if t < end] + [end]
        out = {"gap": max(b - a for a, b in zip(times, times[1:])), "latencies": []}
        for share in (0.2, 0.5, 0.75):
            delay = (end - start) * share
            due = time.perf_counter() + delay
            subprocess.Popen(["/bin/sh", "-c", f"sleep {delay:.3f}; kill -INT {os.getpid()}"])
            try:
                booster.fit(x, y, cat_x=[col])
                out["latencies"].append(None)
            except KeyboardInterrupt:
                out["latencies"].append(time.perf_counter() - due)
        out["again"] = digest(fit("fit", XS, YS, CS))
        print(json.dumps(out))
    """)
    out = json.loads(run_child(script, []))
    scale = 4 if SANITIZED else 1
    assert out["gap"] < 0.25 * scale
    assert all(t is not None and t < 0.5 * scale for t in out["latencies"]), out["latencies"]
    assert out["again"] == uninterrupted["fit"]


# The sparse overflow policy on a three-way table of 255^3 = 16,581,375 merged cells: three fine grids, every
# border cut by a one-feature tree, and `n` trees over all three features. A boosted triple is non-zero almost
# everywhere, so the policy ends in the density refusal. A watchdog ends the child when a call outlives its
# bound, which a call that never lets the interpreter run a handler would otherwise make a hang.
SPARSE_CHILD = textwrap.dedent("""
    import json, os, signal, sys, threading, time
    import numpy as np
    import kelvarion._kelvarion as kv

    signal.signal(signal.SIGINT, signal.default_int_handler)

    def fine_triple(n):
        x = np.random.default_rng(0).uniform(-1, 255, (2000, 3)).astype(np.float32)
        doc = json.loads(kv._Booster(n_trees=1).fit(x, x[:, 0].copy()).to_json())
        m = doc["model"]
        m["grids"] = [{"borders": [float(b) for b in range(253)], "n_bins": 255, "missing_bin": 0} for _ in range(3)]
        m["trees"] = [[0.25, {"splits": [{"axis": a, "bin_le": b, "missing_left": False}],
                              "leaves": [0.01 * ((a + b) % 5), -0.01] + [0.0] * 6, "depth": 1}]
                      for a in range(3) for b in range(1, 254)]
        for i in range(n):
            splits = [{"axis": a, "bin_le": 1 + (i * 37 + a * 101) % 253, "missing_left": (i + a) % 2 == 0}
                      for a in range(3)]
            m["trees"].append([0.5, {"splits": splits, "leaves": [0.001 * (((i + k) % 7) - 3) for k in range(8)],
                                     "depth": 3}])
        return kv._Model.from_json(json.dumps(doc)), x

    def guarded(seconds, call):
        def give_up():
            print(json.dumps({"outlived": seconds}), flush=True)
            os._exit(0)
        guard = threading.Timer(seconds, give_up)
        guard.start()
        try:
            return call()
        finally:
            guard.cancel()

    def sparse(model, x):
        try:
            model.tables(x, overflow="sparse")
            return "tables"
        except kv.KelvarionError as e:
            return str(e)

    out = {}
    model, x = fine_triple(40)
    if sys.argv[1] == "refusal":
        start = time.perf_counter()
        model.tables(x, overflow="factored")
        out["factored"] = time.perf_counter() - start
        start = time.perf_counter()
        out["sparse"] = guarded(10 * out["factored"] + 10, lambda: sparse(model, x))
        out["sparse_s"] = time.perf_counter() - start
    else:
        out["before"] = guarded(60, lambda: sparse(model, x))
        # Enough trees that the same refusal takes seconds: a signal 1 s into it comes while the table is summed.
        long_model, _ = fine_triple(3000)
        sent = []
        def send():
            sent.append(time.perf_counter())
            os.kill(os.getpid(), signal.SIGINT)
        threading.Timer(1.0, send).start()
        def interrupted():
            try:
                sparse(long_model, x)
                return None
            except KeyboardInterrupt:
                return time.perf_counter() - sent[0]
        out["latency"] = guarded(1.0 + 30, interrupted)
        out["again"] = sparse(model, x)
    print(json.dumps(out), flush=True)
""")


def test_the_sparse_policy_ends_in_the_density_refusal_soon_after_the_factored_policy_would():
    outcome = json.loads(run_child(SPARSE_CHILD, ["refusal"]).splitlines()[-1])
    assert "outlived" not in outcome, "the sparse policy did not end within ten times the factored time + 10 s"
    # The density of every cell of the table, as the refusal has always named it.
    refused = re.fullmatch(r"table budget exceeded: sparse table FeatureSet\(\[0, 1, 2\]\) density (\d\.\d{6}) "
                           r"exceeds threshold 0\.050000 would materialize 16581375 cells \(budget 2000000\)",
                           outcome["sparse"])
    assert refused, outcome["sparse"]
    assert float(refused.group(1)) > 0.05
    assert outcome["sparse_s"] < 10 * outcome["factored"] + 10


def test_ctrl_c_stops_the_sparse_policy_and_the_next_call_is_unchanged():
    outcome = json.loads(run_child(SPARSE_CHILD, ["interrupt"]).splitlines()[-1])
    assert "outlived" not in outcome, f"a call outlived its bound of {outcome.get('outlived')} s"
    assert outcome["latency"] is not None, "the call ran to its end before the signal"
    assert outcome["latency"] < 1.0
    assert outcome["again"] == outcome["before"]
