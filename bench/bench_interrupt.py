#!/usr/bin/python3
"""Ctrl-C latency: how soon a long call on the main thread raises KeyboardInterrupt after SIGINT.

Poisson claim frequency on the numeric columns of freMTPL2freq (all 678,013 rows, exposure as exposure; a
multiclass fit reads ClaimNb capped at 2 as its class). Every call first runs once uninterrupted (its seconds are
the "full" column), then REPS times with SIGINT sent by a timer thread at fractions of that time spread over its
first six tenths; the latency is the time from sending the signal to the KeyboardInterrupt reaching the caller.

With --full-only, only the uninterrupted seconds are printed (a build without interruption support runs that far).

Usage: PYTHONPATH=python /usr/bin/python3 bench/bench_interrupt.py [DATA.csv.gz] [--reps N] [--full-only]
"""

import argparse
import os
import signal
import statistics
import sys
import threading
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from compare_peers import DEFAULT_DATA, NUMERIC, load_frequency_csv  # noqa: E402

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


def interrupted_after(call, delay):
    sent = []

    def send():
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(delay, send)
    timer.start()
    try:
        call()
    except KeyboardInterrupt:
        return time.perf_counter() - sent[0]
    finally:
        timer.cancel()
    return None  # ended before the signal came


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("data", nargs="?", default=str(DEFAULT_DATA))
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--full-only", action="store_true")
    args = parser.parse_args()
    if not Path(args.data).exists():
        raise SystemExit(f"{args.data}: not found")

    data = load_frequency_csv(args.data)
    print(f"freMTPL2freq numeric columns, {len(data['ClaimNb'])} rows")
    header = f"{'call':<40} {'full s':>8}"
    if not args.full_only:
        header += f" {'latency median s':>17} {'latency max s':>14} {'interrupted':>12}"
    print(header)
    for name, call in calls(data):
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
