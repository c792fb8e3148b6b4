"""A call started while another call runs on the same thread: from a signal handler that the outer call's poll
runs, or from a finalizer that runs there. The nested call runs no signal handler at its own polls (nor at the outer
call's, which it does not see): its signals wait until it returns, and a handler that empties its label list,
resizes its x or raises KeyboardInterrupt (Ctrl-C) acts in the frame that made the call, once the call has given its
whole result; the outer call then goes on, or ends with what its handler raised.

Each case runs in a child process. A helper thread trips the outer handler once the outer fit lets the
interpreter lock go, which it does only for its lock-free part (the child's switch interval is far longer than any
case, so the helper gets the lock no earlier): the handler then runs at the outer fit's first poll, and starts the
nested fit. Reading the nested fit's feature_names starts a timer from within it; the timer's handler acts at its
first run in the frame that made the nested call: after that call, whose polls run no handler."""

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

    def nested(fit, names, act):
        '''fit(feature_names) with a timer started within it, every millisecond; act() runs at the timer handler's
        first run in fit's frame.'''
        state = {"armed": False, "acted": False}
        def on_alarm(signum, frame):
            if not state["armed"] or state["acted"] or frame.f_code is not fit.__code__:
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
        return {"outcome": got, "acted": state["acted"]}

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
        plain = outcome(lambda: fit(["f0", "c0"]).to_bytes())
        work = lambda: nested(fit, ["f0", "c0"], act_by(kind, undo))
        if how == "continue":
            got = during_outer_poll(work, outer_trees=300, stop_outer=False)
        else:
            got = during_outer_poll(work, via_finalizer=how == "finalizer")
        return dict(got, plain=plain)

    def copy_case(kind):
        # Eight million values of x: the copy is spread over the fit's four threads in one piece, with a check for
        # signals before it, where no handler runs.
        n = 1 << 23
        def fit(names):
            return kv._Booster(n_trees=1, n_jobs=4).fit(x, y, feature_names=names)
        x = np.arange(n, dtype=np.float32).reshape(n, 1) % 1000
        y = x[:, 0] / 100
        plain = outcome(lambda: fit(["f0"]).to_bytes())
        x = np.arange(n, dtype=np.float32).reshape(n, 1) % 1000
        def undo():
            x.resize((1, 1), refcheck=False)
        got = during_outer_poll(lambda: nested(fit, ["f0"], act_by(kind, undo)), wait=0.0)
        return {"outer": got["outer"], "nested": got["nested"]["outcome"], "acted": got["nested"]["acted"],
                "plain": plain}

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


def run_saver(*args):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(kv.__file__)))
    done = subprocess.run([sys.executable, "-c", SAVER, *map(str, args)], env=env, capture_output=True, text=True,
                          timeout=600)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout)


STOPPED = ["error", "KeyboardInterrupt", ""]


@pytest.mark.parametrize("kind", ["undo", "raise", "sigint"], ids=["emptied", "raising", "sigint"])
def test_a_fit_from_a_handler_reads_its_labels_whole_and_its_handler_acts_after_it(kind):
    # The label list emptied after the nested fit: its whole result. Ctrl-C (a handler that raises KeyboardInterrupt,
    # or SIGINT's own handler) in the frame that made it: KeyboardInterrupt. The outer handler then raises Done,
    # which ends the outer fit.
    got = run_child("labels", kind, "stop")
    assert got["nested"] == {"outcome": got["plain"] if kind == "undo" else STOPPED, "acted": True}
    assert got["plain"][0] == "result"
    assert got["outer"] == ["error", "Done", ""]


def test_a_fit_from_a_finalizer_in_a_handler_reads_its_labels_whole():
    got = run_child("labels", "undo", "finalizer")
    assert got["nested"] == {"outcome": got["plain"], "acted": True} and got["plain"][0] == "result"
    assert got["outer"] == ["error", "Done", ""]


def test_the_outer_fit_goes_on_after_a_fit_from_its_handler():
    # The outer handler returns: the outer fit ends as a fit that no handler ran in ends.
    got = run_child("labels", "undo", "continue")
    assert got["nested"] == {"outcome": got["plain"], "acted": True}
    assert got["outer"] == run_child("plain", "-", "-")


@pytest.mark.parametrize("kind", ["undo", "raise", "sigint"], ids=["resized", "raising", "sigint"])
def test_a_fit_from_a_handler_copies_x_whole_and_its_handler_acts_after_it(kind):
    # No handler runs within the nested copy: x resized after the nested fit leaves it the copy it made whole, and
    # Ctrl-C there is a KeyboardInterrupt once it has returned.
    got = run_child("copy", kind, "-")
    assert got["outer"] == ["error", "Done", ""] and got["acted"], got
    assert got["nested"] == (got["plain"] if kind == "undo" else STOPPED), got
    assert got["plain"][0] == "result"


# A handler that saves the model every millisecond while a document of the model is written or read. The handler's
# own saves poll too; were it run again at their polls, each level would keep its partial document, down to the
# recursion limit. A handler the module's poll runs is run at no poll of a call it makes: at most one handler runs
# inside another (the first may be one that Python itself runs between bytecodes of the caller's code). The handler
# guards against what the module does not decide: Python runs a pending handler again at its own bytecodes once a
# call returns, as it would after any long call, so the handler makes its save within one call of C code (which runs
# no bytecode between the save's end and its mark) and returns at once when Python starts it within its own code.
# Json documents of 30,000 trees (about 20 MB) take a few poll intervals to write; binary ones are about fifteen
# times smaller and faster, so the binary cases use 400,000 trees.
SAVER = textwrap.dedent("""
    import _thread, collections, itertools, json, operator, resource, signal, sys, time
    import numpy as np
    import kelvarion._kelvarion as kv

    kind, form, trees, case = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    rng = np.random.default_rng(0)
    x = rng.normal(size=(600, 3)).astype(np.float32)

    def repeated(doc):
        doc["trees"] = [doc["trees"][i % len(doc["trees"])] for i in range(trees)]

    if kind == "multiclass":
        doc = json.loads(kv._Booster(n_trees=20, seed=1).fit_multiclass(
            x, np.digitize(x[:, 0], [-0.5, 0.5]).astype(np.float32), 3, ["a", "b", "c"]).to_json())
        for one in doc["model"]["classes"]:
            repeated(one)
        cls = kv._MultiClassModel
    else:
        doc = json.loads(kv._Booster(n_trees=20, seed=1).fit(x, x[:, 0] + x[:, 1]).to_json())
        repeated(doc["model"])
        cls = kv._Model
    model = cls.from_json(json.dumps(doc))
    del doc
    document = model.to_json() if form == "json" else model.to_bytes()
    save = model.to_json if form == "json" else model.to_bytes
    read = cls.from_json if form == "json" else cls.from_bytes
    OUTER = {"write": save, "read": lambda: read(document)}
    for call in OUTER.values():
        call()  # the heap as one call of each leaves it
    rss_before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

    state = {"busy": False, "depth": 0, "deepest": 0, "within": 0, "outer": False, "left": 0}
    saved = collections.deque(maxlen=2)  # the last save and the mark after it
    differ = []
    signal.signal(signal.SIGINT, signal.default_int_handler)

    def on_alarm(signum, frame):
        # Saves while the outer calls run: three from the outer call's polls at most (each lets it write a piece of
        # its own document only), and every one the module runs within a save.
        if state["busy"] or not state["outer"] or (state["depth"] == 0 and state["left"] == 0):
            return
        state["left"] -= state["depth"] == 0
        if state["depth"] >= 20:
            raise RecursionError("handlers nested 20 deep")  # a nesting without end, cut short
        state["busy"] = True
        state["depth"] += 1
        state["deepest"] = max(state["deepest"], state["depth"])
        state["within"] += 1
        steps = [map(state.__setitem__, ["busy"], [False])]
        if case == "interrupt" and "sent" not in state:
            # Ctrl-C as the save starts: the save completes, and the outer call ends with KeyboardInterrupt.
            state["sent"] = time.monotonic()
            steps.append(map(_thread.interrupt_main, [signal.SIGINT]))  # as os.kill, less its own check
        # One call of C code: not busy from the save's start to its end, so that only a poll of the save runs a
        # handler within it, and busy again before Python can run one.
        saved.clear()
        saved.extend(itertools.chain(*steps, map(operator.call, [save]), map(state.__setitem__, ["busy"], [True])))
        if saved[0] != document:
            differ.append(len(saved[0]))
        state["depth"] -= 1
        state["busy"] = False

    report = {}
    signal.signal(signal.SIGALRM, on_alarm)
    signal.setitimer(signal.ITIMER_REAL, 1e-3, 1e-3)
    try:
        for name, call in OUTER.items():
            for _ in range(2):
                state.update(outer=True, left=3)
                try:
                    got = call()
                finally:
                    state["outer"] = False
                if name == "read" and got.to_bytes() != model.to_bytes():
                    differ.append("read")
    except KeyboardInterrupt:
        report["interrupt_after"] = time.monotonic() - state["sent"]
        report["nested_whole"] = len(saved) == 2 and saved[0] == document
    except RecursionError as e:
        report["error"] = str(e)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
    report.update(deepest=state["deepest"], within=state["within"], differ=differ, document=len(document),
                  growth=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - rss_before,
                  read_back=len(saved) == 2 and read(saved[0]).to_bytes() == model.to_bytes())
    print(json.dumps(report))
""")


@pytest.mark.parametrize("kind,form,trees", [("single", "json", 30_000), ("multiclass", "json", 10_000),
                                             ("single", "bytes", 400_000), ("multiclass", "bytes", 140_000)])
def test_a_handler_that_saves_the_model_every_millisecond_nests_one_level_deep(kind, form, trees):
    got = run_saver(kind, form, trees, "save")
    assert "error" not in got and got["deepest"] <= 2, got
    assert got["within"] > 0, got  # the handler ran within the outer calls
    assert got["differ"] == [] and got["read_back"], got
    # The outer call's document or model, one save and the partial one that a save started from Python's own run
    # of the handler may hold, and their copies as Python objects.
    assert got["growth"] < 8 * got["document"] + (64 << 20), got


@pytest.mark.parametrize("kind,form,trees", [("single", "json", 30_000), ("single", "bytes", 400_000)])
def test_ctrl_c_within_a_save_a_handler_makes_ends_the_outer_call_once_the_save_completes(kind, form, trees):
    got = run_saver(kind, form, trees, "interrupt")
    assert got.get("nested_whole") is True, got
    assert got["interrupt_after"] < 5, got  # the save's own time, and the outer call's next poll
