"""Shared helpers of the module's tests: small synthetic portfolios made on the spot, and a sequence that lies about
its length."""

import ctypes
import signal

import numpy as np
import pytest

import kelvarion._kelvarion as kv

# Whether this process runs under the address sanitizer, as the test command's second pass of this suite does
# (its runtime preloaded, the module built with it).
SANITIZED = hasattr(ctypes.CDLL(None), "__asan_init")


def as_from_a_shell(command, ignored=(), closed=()):
    """`command` as a job started from a terminal's shell gets it: Ctrl-C, a kill and a hangup at their default
    actions, also when this suite runs in the background or under nohup, whose ignored signals a child would inherit
    and rightly keep; the signals in `ignored` ignored instead (as a shell starts a job in the background), and the
    descriptors in `closed` closed. env and sh set this up and exec the command, so its process id stays the one
    Popen gives. Python code run between fork and exec (preexec_fn) could wait forever on a lock another thread of
    this process held when it forked, as the sanitizers' allocator showed."""
    names = {signal.Signals(s).name[3:] for s in ignored}
    default = [name for name in ("INT", "TERM", "HUP") if name not in names]
    prefix = ["/usr/bin/env", "--default-signal=" + ",".join(default)]
    if names:
        prefix.append("--ignore-signal=" + ",".join(sorted(names)))
    if closed:
        prefix += ["/bin/sh", "-c", 'exec "$@" ' + " ".join(f"{fd}>&-" for fd in closed), "sh"]
    return prefix + [str(c) for c in command]

def make_regression(n=600, n_features=3, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(n, n_features)).astype(np.float32)
    y = (2.0 * x[:, 0] - x[:, 1] + 0.3 * rng.normal(size=n)).astype(np.float32)
    return x, y


def make_claims(n=3000, seed=1):
    """A small motor portfolio: claim counts over exposures, two numeric and one categorical rating factor."""
    rng = np.random.default_rng(seed)
    age = rng.uniform(18, 80, size=n).astype(np.float32)
    power = rng.integers(4, 12, size=n).astype(np.float32)
    area = rng.choice(["A", "B", "C", "D"], size=n)
    exposure = rng.uniform(0.1, 1.0, size=n).astype(np.float32)
    area_effect = {"A": 0.7, "B": 1.0, "C": 1.3, "D": 1.8}
    rate = 0.1 * np.exp(-0.02 * (age - 18)) * (1 + 0.05 * power) * np.array([area_effect[a] for a in area])
    y = rng.poisson(rate * exposure).astype(np.float32)
    x = np.column_stack([age, power]).astype(np.float32)
    return x, y, exposure, [list(area)]


class LyingLength:
    """A sequence whose __len__ claims `length` items while it holds only `items`: past them, IndexError."""

    def __init__(self, items, length):
        self.items = list(items)
        self.length = length

    def __len__(self):
        return self.length

    def __getitem__(self, i):
        return self.items[i]


@pytest.fixture
def regression():
    return make_regression()


@pytest.fixture
def claims():
    return make_claims()


@pytest.fixture(scope="module")
def kvmod():
    return kv
