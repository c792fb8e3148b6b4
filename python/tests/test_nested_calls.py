"""A call started while another call runs on the same thread: from a signal handler that the outer call's poll
runs, or from a finalizer that runs there. The nested call runs Python code only at its own safe points and stops
only on its own interruption: a handler that empties its label list, resizes its x or raises KeyboardInterrupt
(Ctrl-C) gives what the same handler gives a call started from plain code, and the outer call then goes on, or
ends with what its handler raised.

Each case runs in a child process. A helper thread trips the outer handler once the outer fit lets the
interpreter lock go, which it does only for its lock-free part (the child's switch interval is far longer than any
case, so the helper gets the lock no earlier): the handler then runs at the outer fit's first poll, and starts the
nested fit. Reading the nested fit's feature_names starts a timer from within it; the timer's handler acts at its
first run in the frame that made the nested call, that is at a safe point of the nested call, or, where the outer
call's scope reached the nested call's pools, at the outer poll inside them. The outer handler first waits past
the outer call's next poll: such a leak would run the timer's handler there, in the middle of the nested label
reading, first."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import kelvarion._kelvarion as kv

CHILD = textwrap.dedent("""
    import gc, hashlib, json, os, signal, sys, threading, time, _thread
    import numpy as np
    import kelvarion._kelvarion as kv

    signal.signal(signal.SIGINT, signal.default_int_handler)
    sys.setswitchinterval(1000.0)
    rng = np.random.default_rng(0)
    XO = rng.normal(size=(20000, 4)).astype(np.float32)
    YO = (XO[:, 0] + rng.normal(size=20000)).astype(np.float32)
    OUTER_POLL = {}

    class Done(Exception):
        pass

    def outcome(call):
        try:
            return ["result", hashlib.sha256(call()).hexdigest()]
        except BaseException as e:
            return ["error", type(e).__name__, str(e)]

    def outer_fit(n_trees):
        return kv._Booster(n_trees=n_trees, learning_rate=0.01).fit(XO, YO).to_bytes()

    class Arming:
        # The nested fit's feature_names: reading its last name runs `arm`, within the nested call.
        def __init__(self, names, arm):
            self.names, self.arm = names, arm
        def __len__(self):
            return len(self.names)
        def __getitem__(self, i):
            if i == len(self.names) - 1:
                self.arm()
            return self.names[i]

    def nested(fit, names, act, aim=False):
        '''fit(feature_names) with a timer started within it, every millisecond; act() runs at the timer handler's
        first run in fit's frame, that is within the module's call that fit makes. With `aim`, that first run
        instead waits until the outer call's next poll is 0.2 ms from due, sets the timer to fire once 0.1 ms later
        and returns to the call: act() runs at the handler's next run.'''
        state = {"armed": False, "acted": False, "aimed": False}
        def on_alarm(signum, frame):
            if not state["armed"] or state["acted"] or frame.f_code is not fit.__code__:
                return
            if aim and "left" not in state:
                state["left"] = OUTER_POLL["due"] - time.monotonic()
                if state["left"] > 1e-3:
                    time.sleep(state["left"] - 7e-4)
                    left = OUTER_POLL["due"] - time.monotonic()
                    if left > 1.5e-4:
                        state["aimed"] = True
                        signal.setitimer(signal.ITIMER_REAL, left - 1e-4)
                        return
            state["acted"] = True
            act()
        def arm():
            state["armed"] = True
            signal.setitimer(signal.ITIMER_REAL, 5e-5, 1e-3)
        signal.signal(signal.SIGALRM, on_alarm)
        try:
            got = outcome(lambda: fit(Arming(names, arm)).to_bytes())
        finally:
            signal.setitimer(signal.ITIMER_REAL, 0)
        return {"outcome": got, "acted": state["acted"], "aimed": state["aimed"]}

    def during_outer_poll(work, outer_trees=4000, stop_outer=True, via_finalizer=False, wait=0.06):
        '''work() run by a SIGUSR1 handler at the outer fit's first poll, `wait` seconds after the poll started
        (or by a finalizer that handler collects); the handler then ends the outer fit with Done when
        `stop_outer`.'''
        got = {}
        class Finalized:
            def __init__(self):
                self.cycle = self
            def __del__(self):
                got["nested"] = work()
        def handler(signum, frame):
            OUTER_POLL["due"] = time.monotonic() + 0.05
            time.sleep(wait)
            if via_finalizer:
                Finalized()
                gc.collect()
            else:
                got["nested"] = work()
            if stop_outer:
                raise Done
        signal.signal(signal.SIGUSR1, handler)
        go = threading.Event()
        def trip():
            go.wait()
            _thread.interrupt_main(signal.SIGUSR1)
        helper = threading.Thread(target=trip)
        helper.start()
        go.set()
        got["outer"] = outcome(lambda: outer_fit(outer_trees))
        helper.join()
        return got

    def act_by(kind, undo):
        def act():
            if kind == "undo":
                undo()
            elif kind == "sigint":
                os.kill(os.getpid(), signal.SIGINT)
            else:
                raise KeyboardInterrupt
        return act

    def labels_case(kind, how):
        # One str per row, held only by the list: the reading of four million rows is spread over four threads.
        n = 1 << 22
        col = [f"policy-{i}" for i in range(n)]
        x, y = np.zeros((n, 1), np.float32), np.ones(n, np.float32)
        def fit(names):
            return kv._Booster(n_trees=1, n_jobs=4).fit(x, y, feature_names=names, cat_x=[col])
        def undo():
            del col[:]
        work = lambda: nested(fit, ["f0", "c0"], act_by(kind, undo))
        if how == "continue":
            return during_outer_poll(work, outer_trees=300, stop_outer=False)
        return during_outer_poll(work, via_finalizer=how == "finalizer")

    def copy_case(kind):
        # Eight million values of x: the copy is spread over the fit's four threads in one piece. Each attempt aims
        # the timer at the part of that piece after its check, where only a call that polled its caller's scope
        # runs the handler: the outer poll comes due there.
        n = 1 << 23
        def fit(names):
            return kv._Booster(n_trees=1, n_jobs=4).fit(x, y, feature_names=names)
        x = np.arange(n, dtype=np.float32).reshape(n, 1) % 1000
        y = x[:, 0] / 100
        plain = outcome(lambda: fit(["f0"]).to_bytes())
        attempts = []
        while len(attempts) < 8 and sum(a["aimed"] for a in attempts) < 2:
            x = np.arange(n, dtype=np.float32).reshape(n, 1) % 1000
            def undo():
                x.resize((1, 1), refcheck=False)
            got = during_outer_poll(lambda: nested(fit, ["f0"], act_by(kind, undo), aim=True), wait=0.0)
            attempts.append({"outer": got["outer"], "nested": got["nested"]["outcome"], "acted": got["nested"]["acted"],
                             "aimed": got["nested"]["aimed"], "plain": plain})
        return attempts

    case, kind, how = sys.argv[1:4]
    if case == "plain":
        print(json.dumps(outcome(lambda: outer_fit(300))))
    elif case == "labels":
        print(json.dumps(labels_case(kind, how)))
    else:
        print(json.dumps(copy_case(kind)))
""")


def run_child(*args):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(kv.__file__)))
    done = subprocess.run([sys.executable, "-c", CHILD, *args], env=env, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout)


STOPPED = ["error", "KeyboardInterrupt", ""]
EMPTIED = ["error", "IndexError", "list index out of range"]
X_CHANGED = ["error", "RuntimeError", "x was resized, reshaped or given another dtype while it was being copied"]


@pytest.mark.parametrize("kind,nested", [("undo", EMPTIED), ("raise", STOPPED), ("sigint", STOPPED)],
                         ids=["emptied", "raising", "sigint"])
def test_a_fit_from_a_handler_reads_its_labels_as_a_plain_fit_does(kind, nested):
    # The label list emptied within the nested fit's spread reading: the one-thread reading's IndexError at its
    # new end. Ctrl-C there (a handler that raises KeyboardInterrupt, or SIGINT's own handler): KeyboardInterrupt.
    # The outer handler then raises Done, which ends the outer fit.
    got = run_child("labels", kind, "stop")
    assert got["nested"] == {"outcome": nested, "acted": True, "aimed": False}
    assert got["outer"] == ["error", "Done", ""]


def test_a_fit_from_a_finalizer_reads_its_labels_as_a_plain_fit_does():
    got = run_child("labels", "undo", "finalizer")
    assert got["nested"]["outcome"] == EMPTIED and got["nested"]["acted"]
    assert got["outer"] == ["error", "Done", ""]


def test_the_outer_fit_goes_on_after_a_fit_from_its_handler():
    # The outer handler returns: the outer fit ends as a fit that no handler ran in ends.
    got = run_child("labels", "undo", "continue")
    assert got["nested"]["outcome"] == EMPTIED and got["nested"]["acted"]
    assert got["outer"] == run_child("plain", "-", "-")


@pytest.mark.parametrize("kind", ["undo", "raise", "sigint"], ids=["resized", "raising", "sigint"])
def test_a_fit_from_a_handler_copies_x_as_a_plain_fit_does(kind):
    # A handler that runs at a safe point of the nested copy (before its piece) refuses the resized x, and one that
    # runs after it leaves the nested fit the copy it made whole; Ctrl-C at any of them is a KeyboardInterrupt. At
    # least two attempts aimed the handler at the copy's part after its check, where no call may run it: it runs
    # at a later safe point of the nested fit (the next copy's), or after the fit has given its model.
    attempts = run_child("copy", kind, "-")
    assert sum(a["aimed"] for a in attempts) >= 2, attempts
    for a in attempts:
        assert a["outer"] == ["error", "Done", ""], a
        if kind == "undo":
            assert a["nested"] in (X_CHANGED, a["plain"]), a
        else:
            assert a["nested"] == (STOPPED if a["acted"] else a["plain"]), a
