"""Documents of a few hundred kilobytes whose explanation would build tables far past the budget: every table the
call builds counts before it is made, each once, so each document ends soon with its tables or the budget error,
in little memory; and Ctrl-C ends the explanation of thousands of factored triples at once."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import kelvarion._kelvarion as kv
from conftest import SANITIZED

TESTS = os.path.dirname(os.path.abspath(__file__))

# Runs each call on one document in a fresh process and prints what it gave and how much the process grew.
CHILD = textwrap.dedent("""
    import json, resource, sys, time
    import kelvarion._kelvarion as kv
    import budget_documents

    kind, calls = json.loads(sys.argv[1])
    text, x = budget_documents.KINDS[kind]()
    model = (kv._MultiClassModel if kind.startswith("classes") else kv._Model).from_json(text)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.perf_counter()
    outcomes = []
    for method, overflow in calls:
        kwargs = {} if overflow is None else {"overflow": overflow}
        try:
            out = getattr(model, method)(x, **kwargs)
            outcomes.append(out.n_tables if method == "explain" else len(out))
        except kv.KelvarionError as e:
            outcomes.append(str(e))
    seconds = time.perf_counter() - start
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    print(json.dumps({"bytes": len(text), "outcomes": outcomes, "grown_kb": grown, "seconds": seconds}))
""")


def run_child(script, args, timeout):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(os.path.dirname(kv.__file__)), TESTS]))
    done = subprocess.run([sys.executable, "-c", script, *args], env=env, capture_output=True, text=True,
                          timeout=timeout)
    assert done.returncode == 0, done.stderr
    return done.stdout


def past(what, cells, budget):
    return f"table budget exceeded: {what} would materialize {cells} cells (budget {budget})"


SPARSE_TRIPLE = past("table FeatureSet([0, 1, 2])", 16581375, 2000000)
BOTH = [("tables", "sparse"), ("explain", "sparse")]


# The sparse policy accepts a three-way table of 16,581,375 cells with 8 non-zero ones, or with 4.5 % of them;
# centred, every cell would be non-zero, so the first such table refuses the call as soon as its density is known,
# in every document however many such triples it holds (2,024 took 149 s and 364 held 4.2 GB of entries). Factoring
# 32 features whose triples cover every pair sheds into 496 pair tables of 65,025 cells, past the bank's
# 32,000,000 before the last; they are counted before any is made.
@pytest.mark.parametrize("kind,calls,outcome", [
    ("sparse3", BOTH, SPARSE_TRIPLE),
    ("sparse4", BOTH, SPARSE_TRIPLE),
    ("sparse5", BOTH, SPARSE_TRIPLE),
    ("corners14", BOTH, SPARSE_TRIPLE),
    ("corners24", BOTH, SPARSE_TRIPLE),
    ("pairs32", [("tables", None), ("explain", None), ("tables", "factored")], past("bank", 32057325, 32000000)),
], ids=["one triple", "four triples", "ten triples", "364 triples at 4.5 %", "2024 triples at 4.5 %",
        "496 shed pairs"])
def test_a_document_past_the_budget_is_refused_before_its_tables_are_made(kind, calls, outcome):
    # The calls ran for up to minutes and grew the process by gigabytes; within the bound they are refused.
    out = json.loads(run_child(CHILD, [json.dumps([kind, calls])], timeout=600))
    assert out["outcomes"] == [outcome] * len(calls)
    assert out["grown_kb"] < 64 * 1024
    assert out["seconds"] < 20 * (4 if SANITIZED else 1)
    assert out["bytes"] < 1200 * 1024


def test_a_correction_within_the_trees_tables_is_not_counted_again():
    # 16 dense triples of 31,250,000 cells and a correction over their margins (751,500 cells), which
    # purification makes anyway: counting them again would refuse the model with "bank would materialize
    # 32001500 cells". Without its correction the model has the same tables.
    out = json.loads(run_child(CHILD, [json.dumps(["correction", [("explain", None)]])],
                               timeout=300 * (4 if SANITIZED else 1)))
    assert out["outcomes"] == [16 + 48 + 12]
    # The dense tables and their support counts: 2 x 32,001,500 cells of 8 bytes, and little besides.
    assert out["grown_kb"] < 1024 * 1024


def test_the_variance_check_keeps_no_marginal_past_its_triple():
    # 816 factored triples of 138 cells a feature, shed into 153 pairs: the variance check kept three pair
    # marginals a triple to the end (0.4 GB); it keeps one running sum a shared pair, 23 MB.
    out = json.loads(run_child(CHILD, [json.dumps(["triples18", [("explain", None)]])], timeout=600))
    assert out["outcomes"] == [816 + 153 + 18]
    assert out["grown_kb"] < 160 * 1024 * (3 if SANITIZED else 1)


def test_multiclass_tables_hold_one_class_at_a_time():
    # Three classes of 1,953,125 dense cells each: every class's export was held as a tree of JSON values until
    # the last class was explained, 1.2 GB for a text of 286 MB; each is now written as text as it is made.
    out = json.loads(run_child(CHILD, [json.dumps(["classes3x1", [("tables", None)]])], timeout=600))
    text_kb = out["outcomes"][0] / 1024
    assert text_kb > 250 * 1024
    # Under the sanitizers freed memory waits in quarantine, and a str grows by copies.
    assert out["grown_kb"] < (2 if not SANITIZED else 4) * text_kb


INTERRUPT_CHILD = textwrap.dedent("""
    import json, os, signal, threading, time
    import kelvarion._kelvarion as kv
    import budget_documents

    signal.signal(signal.SIGINT, signal.default_int_handler)
    text, x = budget_documents.many_deferred()
    model = kv._Model.from_json(text)
    sent = []
    def send():
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Timer(0.2, send).start()
    try:
        model.explain(x)
        latency = None
    except KeyboardInterrupt:
        latency = time.perf_counter() - sent[0]
    print(json.dumps({"bytes": len(text), "latency": latency}))
""")


def test_ctrl_c_stops_the_explanation_of_thousands_of_factored_triples():
    # 5,000 triples past one table's budget, each factored in turn: the explanation runs for most of a minute.
    out = json.loads(run_child(INTERRUPT_CHILD, [], timeout=600))
    assert out["bytes"] > 900 * 1024
    assert out["latency"] is not None, "the call ran to its end"
    assert out["latency"] < 0.5 * (4 if SANITIZED else 1)
