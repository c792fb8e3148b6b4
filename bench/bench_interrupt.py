#!/usr/bin/python3
"""Ctrl-C latency: how soon a long call on the main thread raises KeyboardInterrupt after SIGINT.

Two books. The first is Poisson claim frequency on the numeric columns of freMTPL2freq (all 678,013 rows, exposure
as exposure; a multiclass fit reads ClaimNb capped at 2 as its class). The second is a generated book of ROWS
policies (20 M by default; float32 columns, two categorical factors of 11 and 200 levels held as lists of a few
shared str objects, two label columns of one str object per row, one of 2,000 texts and one of 2 M, and a label
column of 400,000 levels, so it takes about 9 GiB) for the calls whose time grows with the rows: the reading of a
label column alone (its last item is refused) spread over 8 threads and on one thread, the set-up of a fit (a
one-tree fit is all set-up), ordered target statistics (four permutations), out-of-fold target statistics of 1000
folds over the column of 400,000 levels on one thread (cells far past the dense table), a fit on one label column
whose every row names a label of its own (5 M rows and labels at most: the encoder fit over millions of levels),
predict, predict_raw, predict_proba (binary and multiclass), and explain/tables of a 300-tree model on every row.

Every call first runs once uninterrupted (its seconds are the "full" column), then REPS times with SIGINT sent by
another process (as a terminal's Ctrl-C is) at fractions of that time spread over its first six tenths; the latency
is the time from sending the signal to the KeyboardInterrupt reaching the caller.

With --full-only, only the uninterrupted seconds are printed (a build without interruption support runs that far).
--book picks one of the two books (both by default), --only the calls whose names hold a text.

Usage: PYTHONPATH=python /usr/bin/python3 bench/bench_interrupt.py [DATA.csv.gz] [--reps N] [--full-only]
           [--book fremtpl|large] [--rows ROWS] [--only TEXT]
"""

import argparse
import os
import signal
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from compare_peers import DEFAULT_DATA, NUMERIC, generated_book, load_frequency_csv  # noqa: E402

import kelvarion._kelvarion as kv  # noqa: E402


def calls(data):
    x = np.column_stack([data[c] for c in NUMERIC]).astype(np.float32)
    y = data["ClaimNb"].astype(np.float32)
    e = data["Exposure"].astype(np.float32)
    classes = np.minimum(y, 2.0).astype(np.float32)
    poisson = dict(objective="poisson", n_trees=500, learning_rate=0.05, seed=0)
    explained = kv._Booster(objective="poisson", n_trees=300, learning_rate=0.05, seed=0,
                            max_interaction_order=3).fit(x, y, exposure=e)
    multiclass = kv._Booster(n_trees=100, learning_rate=0.1, seed=0).fit_multiclass(
        x, classes, 3, ["none", "one", "more"])
    rows = x[:20000]
    return [
        ("fit", lambda: kv._Booster(**poisson).fit(x, y, exposure=e)),
        ("fit n_jobs=2", lambda: kv._Booster(**poisson, n_jobs=2).fit(x, y, exposure=e)),
        ("outer bag, 4 bags", lambda: kv._Booster(**poisson, n_bags=4, bag_subsample=0.8).fit(x, y, exposure=e)),
        ("outer bag, 6 bags n_jobs=3, cell refit",
         lambda: kv._Booster(**poisson, n_bags=6, bag_subsample=0.8, n_jobs=3, cell_refit_base=1.0).fit(
             x, y, exposure=e)),
        ("fit_multiclass", lambda: kv._Booster(n_trees=300, learning_rate=0.1, seed=0).fit_multiclass(
            x, classes, 3, ["none", "one", "more"])),
        ("explain", lambda: explained.explain(rows)),
        ("tables", lambda: explained.tables(rows)),
        ("multiclass tables", lambda: multiclass.tables(rows)),
    ]


def large_calls(rows):
    """The calls on a generated book of `rows` policies (see the module docstring)."""
    rng = np.random.default_rng(7)
    x, y, e, cat_x = generated_book(rows, rng)
    names_many = [f"P{i:06d}" for i in range(400_000)]
    many = [names_many[i] for i in rng.integers(0, 400_000, rows).tolist()]
    claimed = (y > 0).astype(np.float32)
    classes = np.minimum(y, 2.0).astype(np.float32)
    # Models fitted on a slice: what is measured is serving and explaining every row.
    fit_rows = 200_000
    tree = dict(learning_rate=0.05, seed=0, max_interaction_order=3)
    poisson = kv._Booster(objective="poisson", n_trees=300, **tree).fit(
        x[:fit_rows], y[:fit_rows], exposure=e[:fit_rows])
    logistic = kv._Booster(objective="logistic", n_trees=300, **tree).fit(x[:fit_rows], claimed[:fit_rows])
    multiclass = kv._Booster(n_trees=100, **tree).fit_multiclass(
        x[:fit_rows], classes[:fit_rows], 3, ["none", "one", "more"])
    one_tree = dict(objective="poisson", n_trees=1, learning_rate=0.05, seed=0)
    perms = dict(one_tree, cat_leakage="ordered", cat_n_perms=4)
    # Label columns of one str object per row, as read from a file: few texts, and 2 M distinct texts. Their
    # last item is refused, so that a fit stops once the column is read: the call is the reading alone.
    texts = [f"area-{i}" for i in range(2000)]
    per_row = [(texts[i % 2000] + ".")[:-1] for i in range(rows)]
    per_row[-1] = 0
    distinct = [f"policy-{k}" for k in rng.integers(0, 2_000_000, rows).tolist()]
    distinct[-1] = 0
    x1 = np.ascontiguousarray(x[:, :1])
    n_own = min(rows, 5_000_000)
    own = [f"policy-{i}" for i in range(n_own)]

    def reading(column, n_jobs):
        try:
            kv._Booster(**one_tree, n_jobs=n_jobs).fit(x1, y, cat_x=[column])
        except TypeError:
            pass

    return [
        ("label column, one object per row, 8 threads", lambda: reading(per_row, 8)),
        ("label column, 2 M texts, 1 thread", lambda: reading(distinct, 1)),
        ("label column, 2 M texts, 8 threads", lambda: reading(distinct, 8)),
        ("set-up: 1-tree fit, numeric", lambda: kv._Booster(**one_tree).fit(x, y, exposure=e)),
        ("set-up: 1-tree fit, + 2 categorical",
         lambda: kv._Booster(**one_tree).fit(x, y, exposure=e, cat_x=cat_x)),
        ("set-up: ordered, 4 permutations",
         lambda: kv._Booster(**perms).fit(x, y, exposure=e, cat_x=cat_x)),
        ("set-up: cat_k=1000, 400,000 labels, 1 job",
         lambda: kv._Booster(**one_tree, cat_k=1000, n_jobs=1).fit(x, y, exposure=e, cat_x=[many])),
        (f"fit: {n_own:,} distinct labels, 1 column",
         lambda: kv._Booster(**one_tree).fit(x1[:n_own], y[:n_own], cat_x=[own])),
        ("predict", lambda: poisson.predict(x)),
        ("predict_raw", lambda: poisson.predict_raw(x)),
        ("predict_proba", lambda: logistic.predict_proba(x)),
        ("multiclass predict_proba", lambda: multiclass.predict_proba(x)),
        ("explain, 300 trees", lambda: poisson.explain(x)),
        ("tables, 300 trees", lambda: poisson.tables(x)),
    ]


# Sends SIGINT to a process at a time of the monotonic clock and prints when it sent it.
KILLER = """import os, signal, sys, time
time.sleep(max(0.0, float(sys.argv[2]) - time.monotonic()))
sent = time.monotonic()
os.kill(int(sys.argv[1]), signal.SIGINT)
print(sent, flush=True)
"""


def interrupted_after(call, delay):
    """Seconds from SIGINT to the KeyboardInterrupt, or None when the call ended first. The signal comes from
    another process, as a terminal's Ctrl-C does: a thread of this one could not send it while a call holds the
    interpreter lock, as the reading of label columns does."""
    killer = subprocess.Popen([sys.executable, "-c", KILLER, str(os.getpid()), repr(time.monotonic() + delay)],
                              stdout=subprocess.PIPE, text=True)
    caught = None
    try:
        try:
            call()
        except KeyboardInterrupt:
            caught = time.monotonic()
        finally:
            if caught is None:
                killer.kill()
            sent = killer.communicate()[0].strip()
    except KeyboardInterrupt:
        return None  # the signal came as the call was ending
    return caught - float(sent) if caught is not None and sent else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("data", nargs="?", default=str(DEFAULT_DATA))
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--full-only", action="store_true")
    parser.add_argument("--book", choices=["fremtpl", "large"])
    parser.add_argument("--rows", type=int, default=20_000_000)
    parser.add_argument("--only", default="")
    args = parser.parse_args()
    # A shell starts a background job with SIGINT ignored, and Python then leaves it so: without its handler
    # no signal would reach the calls.
    signal.signal(signal.SIGINT, signal.default_int_handler)

    if args.book != "large":
        if not Path(args.data).exists():
            raise SystemExit(f"{args.data}: not found")
        data = load_frequency_csv(args.data)
        table(f"freMTPL2freq numeric columns, {len(data['ClaimNb'])} rows", calls(data), args)
        del data
    if args.book != "fremtpl":
        if args.book is None:
            print()
        table(f"generated book, {args.rows} rows (4 numeric, 2 categorical)", large_calls(args.rows), args)


def table(title, cases, args):
    print(title)
    header = f"{'call':<40} {'full s':>8}"
    if not args.full_only:
        header += f" {'latency median s':>17} {'latency max s':>14} {'interrupted':>12}"
    print(header)
    for name, call in cases:
        if args.only not in name:
            continue
        start = time.perf_counter()
        call()
        full = time.perf_counter() - start
        line = f"{name:<40} {full:>8.2f}"
        if not args.full_only:
            # Signals spread over the call, from a tenth to six tenths of its uninterrupted time (later ones
            # may find the call already ended on a busy machine).
            delays = [full * (0.1 + 0.5 * i / max(args.reps - 1, 1)) for i in range(args.reps)]
            latencies = [interrupted_after(call, d) for d in delays]
            got = [t for t in latencies if t is not None]
            med = f"{statistics.median(got):.3f}" if got else "-"
            mx = f"{max(got):.3f}" if got else "-"
            line += f" {med:>17} {mx:>14} {len(got):>8}/{len(latencies)}"
        print(line, flush=True)


if __name__ == "__main__":
    main()
