"""Claim-frequency model with exposure: a Poisson fit on a motor portfolio, shown as rating tables.

Usage, as the README gives it (scripts/example.sh builds the module first and runs this file):

    bash scripts/example.sh [DATA] [--out DIR] [--trees N] [--synthetic ROWS]

Reads the French MTPL frequency data, a CSV plain, gzip or alone in a zip archive (rating_data.py): the path DATA,
or ../shared/data/freMTPL2freq.csv.gz relative to the repository root when no path is given. A path that cannot be
read is an error, and so is the first line the job cannot rate (its line and column are named), and a portfolio
too small or without claims to fit and judge a model on. A generated portfolio with
made-up effects is used only with --synthetic, or when no path is given and the default file is absent, and
the output and the picture then say so. Prints the fit time, the holdout Poisson deviance next to that of a
constant-frequency model (and a warning where the model does no better), a few policies with their predictions,
and the model as a rating manual: each factor's base level, the base rate and every cell of every main effect
with two relativities (what the model charges when only that factor moves from the base policy, beside the
main-effect table). Draws the largest tables into rating_tables.png in the working folder (or in --out), and writes
beside it the rebased rating export, every table and every cell as CSV, and the model's document (rating_files.py).
"""

import os
import signal
import sys

if __name__ == "__main__":
    from rating_console import keep_going_without_console

    # A console that goes away (a pipe closed early, a closed terminal, a full disk) stops the printing, not the job.
    CONSOLE = keep_going_without_console()
    # Ctrl-C or a kill that the shell ignored for the job (a job started in the background, nohup) stays ignored
    # from start to end.
    IGNORED = {sig for sig in (signal.SIGINT, signal.SIGTERM) if signal.getsignal(sig) is signal.SIG_IGN}

    def loading_stopped(signum, frame):
        """Ctrl-C or a kill while the libraries below load ends the job as it does later, before it has touched any
        file: one word on standard error, then exit code 130, or the kill's own end."""
        sys.stderr.write("interrupted\n" if signum == signal.SIGINT else "terminated\n")
        sys.stderr.flush()
        if signum == signal.SIGTERM:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)
            signal.raise_signal(signal.SIGTERM)
        os._exit(130)

    for sig in {signal.SIGINT, signal.SIGTERM} - IGNORED:
        signal.signal(sig, loading_stopped)

import argparse  # noqa: E402
import errno  # noqa: E402
import json  # noqa: E402
import math  # noqa: E402
import re  # noqa: E402
import tempfile  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
from contextlib import contextmanager  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

from rating_cells import (alone_relativities, axis_cells, base_policy, cell_names, count,  # noqa: E402
                          factor_uses, factors_of, label_cells, label_text, policy_relativities, rating_basis,
                          share_text, shown_cells, use_words, without_policies)
from rating_cells import SHOWN_SCALE, _number  # noqa: E402
from rating_data import CATEGORICAL, NUMERIC, DataError, Portfolio, column_names, read_fremtpl2  # noqa: E402
from rating_files import (FILES, FolderBusy, FolderHold, LetGoError, resolved_folder, with_bounds,  # noqa: E402
                          write_rating_files)
from rating_picture import RISE, draw_rating_tables, png_bytes  # noqa: E402

try:
    import kelvarion
    LIBRARY_ERROR = None
except Exception as e:  # noqa: BLE001
    # The module refuses to load, e.g. when KELVARION_CPU names no processor level, or is not built; its own
    # error types are not there to be named then. main() reports it in one line.
    kelvarion, LIBRARY_ERROR = None, e

REPO = Path(__file__).resolve().parent.parent
DEFAULT_DATA = REPO.parent / "shared" / "data" / "freMTPL2freq.csv.gz"
PICTURE = "rating_tables.png"


def synthetic_portfolio(n=200_000, seed=7):
    """A portfolio with known multiplicative effects, shaped like a motor book: made up, not real policies."""
    rng = np.random.default_rng(seed)
    veh_power = rng.integers(4, 16, size=n)
    veh_age = np.minimum(rng.exponential(7.0, size=n), 40).round()
    driv_age = rng.integers(18, 91, size=n)
    bonus_malus = np.clip(np.round(50 + rng.exponential(10.0, size=n)), 50, 230)
    log_density = rng.uniform(0.0, 10.0, size=n)
    area = rng.choice(list("ABCDEF"), size=n, p=[0.15, 0.11, 0.28, 0.22, 0.20, 0.04])
    brand = rng.choice([f"B{i}" for i in range(1, 12)], size=n)
    gas = rng.choice(["Diesel", "Regular"], size=n)
    region = rng.choice([f"R{i}" for i in range(11, 33)], size=n)
    exposure = np.clip(rng.beta(1.2, 1.0, size=n), 0.01, 1.0)

    area_effect = dict(zip("ABCDEF", [0.85, 0.92, 1.0, 1.08, 1.18, 1.3]))
    log_rate = (math.log(0.07)
                + 0.02 * (bonus_malus - 50)
                + 0.8 * np.exp(-(driv_age - 18) / 6.0)
                - 0.02 * veh_age
                + 0.05 * log_density
                + np.log([area_effect[a] for a in area])
                + np.where(gas == "Diesel", 0.06, 0.0))
    claims = rng.poisson(np.exp(log_rate) * exposure)
    x = np.column_stack([veh_power, veh_age, driv_age, bonus_malus, log_density]).astype(np.float32)
    return Portfolio("a generated portfolio",
                     f"SYNTHETIC: {n:,} generated policies with made-up effects, not real claims experience",
                     np.ascontiguousarray(x), [list(area), list(brand), list(gas), list(region)],
                     claims.astype(np.float32), exposure.astype(np.float32), synthetic=True)


def poisson_deviance(claims, expected):
    """Mean Poisson deviance per policy: 2 (y ln(y / mu) - (y - mu)), with y ln(y / mu) = 0 at y = 0."""
    y = claims.astype(np.float64)
    mu = expected.astype(np.float64)
    term = np.where(y > 0, y * np.log(np.where(y > 0, y, 1.0) / mu), 0.0)
    return float(np.mean(2.0 * (term - (y - mu))))


# ---- Printed tables -----------------------------------------------------------------------------------------

BASE_MARK = "<- base level"
EMPTY_MARK = "(no policies)"
EMPTY_NOTE = ("(no policies): no training or holdout policy falls in the cell; its relativity is what the model "
              "would charge there, with no data behind it")


def print_table(header, rows, right):
    """Columns as wide as their longest entry, those flagged in `right` aligned right, the last one unpadded;
    `header` is one row, a list of rows (a heading over two lines), or None."""
    heads = [] if not header else [header] if isinstance(header[0], str) else list(header)
    lines = heads + rows
    widths = [max(len(row[j]) for row in lines) for j in range(len(right))]
    for row in lines:
        cells = [v.rjust(w) if r else v.ljust(w) for v, w, r in zip(row, widths, right)]
        print(("  " + "  ".join(cells)).rstrip())


def shown_value(name, value):
    """A factor's value as the data has it (Density in inhabitants per km2, not its logarithm)."""
    if isinstance(value, str):
        return value
    return "missing" if math.isnan(value) else _number(SHOWN_SCALE.get(name, lambda v: v)(float(value)))


def print_policies(portfolio, frequency, rows):
    print("a few holdout policies (Density in inhabitants per km2; exposure in years at risk, claims observed in "
          "that time, the model's predicted frequency in claims per year):")
    header = NUMERIC + CATEGORICAL + ["exposure", "claims", "predicted frequency"]
    table = [[shown_value(name, v) for name, v in zip(NUMERIC, portfolio.x[i])]
             + [label_text(col[i]) for col in portfolio.cat_x]
             + [f"{portfolio.exposure[i]:.3f}", f"{portfolio.claims[i]:.0f}", f"{frequency[i]:.4f}"]
             for i in rows]
    print_table(header, table, [True] * len(NUMERIC) + [False] * len(CATEGORICAL) + [True] * 3)


# A relativity is read as what a policy pays when only that factor differs from the base policy. With two- and
# three-way tables that is the product of every table the factor enters, not its main-effect table alone.
ALONE_HEAD = ["only this factor moved", "from the base policy"]
MAIN_HEAD = ["its main-effect", "table alone"]


def print_main_effect(model_doc, export, table, factors):
    """Every cell of a main effect: what the model charges when only that factor moves there from the base policy,
    beside the main-effect table's own value, with its training exposure and holdout policies, cells named by
    cell_names, the base level and the cells without policies marked. True when a cell has no policies."""
    axis = table["axes"][0]
    raw = axis["raw"]
    factor = factors[raw]
    names = cell_names(model_doc, axis, factor.bounds)
    empty = without_policies(table, factor)
    alone = alone_relativities(export, factors, raw)
    print(f"relativities of {axis['name']} ({share_text(table['sobol'])} of the variance), training years at risk, "
          f"holdout policies and the {'labels' if label_cells(model_doc, axis) else 'values'} of each cell:")
    rows = []
    cells = list(shown_cells(model_doc, axis))
    for c in cells:
        mark = BASE_MARK if c == factor.base else (EMPTY_MARK if empty[c] else "")
        rows.append([f"{alone[c]:.3f}", f"{table['relativities'][c]:.3f}", f"{factor.exposure[c]:,.0f}",
                     f"{table['support'][c]:,.0f}", names[c] + ("  " + mark if mark else "")])
    header = [[ALONE_HEAD[0], MAIN_HEAD[0], "training", "holdout", ""],
              [ALONE_HEAD[1], MAIN_HEAD[1], "years", "policies", "cell"]]
    print_table(header, rows, [True, True, True, True, False])
    return bool(empty[cells].any())


def print_manual(model_doc, export, factors):
    """The manual: every cell of every main effect, one block per factor in the order of the base levels (the
    model's own order of its factors), said once what the columns mean; the note on cells without policies once
    after the last block, where a block has such a cell."""
    by_factor = {t["feature_set"][0]: t for t in export["tables"] if len(t["feature_set"]) == 1}
    if not by_factor:
        return
    print("the manual, every cell of every main effect, factor by factor in the order of the base levels; for each "
          "cell, first what the model charges when only that factor moves there from the base policy (its main "
          "effect times every two- and three-way table the factor enters, read at the other factors' base levels: "
          "the model's prediction for that policy over the base rate), then the main-effect table alone, which a "
          "priced policy multiplies with all its other tables:")
    empty = [print_main_effect(model_doc, export, by_factor[raw], factors) for raw in sorted(by_factor)]
    if any(empty):
        print("  " + EMPTY_NOTE)


def print_base_levels(model_doc, export, factors, base_rate):
    """Every factor of the model with its base level and the tables it enters; a factor in no table is listed
    too, so that none seems to be missing from the manual."""
    uses = factor_uses(model_doc, export)
    if not factors:
        print(f"base rate: {base_rate:.4f} claims per year for every policy: the model has no rating factor in any "
              "table" + (f" (it has {count(len(uses), 'feature')}: {', '.join(u.name for u in uses)})" if uses else ""))
        return
    total = next(iter(factors.values())).exposure.sum()
    print("base levels, each factor's cell with the most training exposure, and the tables each factor enters (the "
          "base policy, at every base level, pays the base rate; a policy that differs from it in one factor pays "
          "the base rate times that factor's relativity in every table it enters, not its main effect alone):")
    rows = []
    for use in uses:
        factor = factors.get(use.raw)
        if factor is None:
            rows.append([use.name, "-", "-", use_words(use)])
        else:
            rows.append([use.name, cell_names(model_doc, factor.axis, factor.bounds)[factor.base],
                         f"{factor.exposure[factor.base] / total:.1%}", use_words(use)])
    print_table(["factor", "base level", "of the training exposure", "tables"], rows, [False, False, True, False])
    print(f"base rate: {base_rate:.4f} claims per year, the predicted frequency of a policy at every base level")


def significant(value, digits):
    """A positive number to `digits` significant digits, in positional notation."""
    if value == 0 or not math.isfinite(value):
        return f"{value:g}"
    return f"{value:.{max(0, digits - 1 - math.floor(math.log10(abs(value))))}f}"


def interaction_words(n_two, n_three):
    """'the 25 two-way tables and the 26 three-way tables', 'the two-way table'."""
    parts = [f"{k} table" if n == 1 else count(n, f"{k} table") for n, k in [(n_two, "two-way"),
                                                                              (n_three, "three-way")] if n]
    return "the " + " and the ".join(parts)


PRICE_DECIMALS = 4


def print_priced_policy(model_doc, export, policy, predicted, base_rate, factors):
    """One policy priced from the rebased tables: the base rate times the relativity of its cell in every table
    (main effects one by one, the rest as one product), next to the model's own prediction. Every factor is
    printed with as many significant digits as it takes for the printed factors to multiply to the printed
    price, so that the line checks by hand; the factors of the model without a main effect are named after. Cells
    are named as the manual names them, by the bounds of `factors`."""
    relativities = policy_relativities(model_doc, export, policy)[:, 0]
    priced = base_rate * float(np.prod(relativities))
    main_effects = {}
    others, orders = 1.0, [0, 0, 0, 0]
    for table, rel in zip(export["tables"], relativities):
        orders[len(table["axes"])] += 1
        if len(table["axes"]) == 1:
            raw = table["feature_set"][0]
            cell = int(axis_cells(model_doc, table["axes"][0], policy)[0])
            names = cell_names(model_doc, table["axes"][0], factors[raw].bounds)
            main_effects[raw] = (f"{table['feature_names'][0]} {names[cell]}", rel)
        else:
            others *= rel
    # The main effects in the model's order of factors, as the manual lists them.
    lines = [("base rate", base_rate)] + [main_effects[raw] for raw in sorted(main_effects)]
    if orders[2] or orders[3]:
        together = ", multiplied together" if orders[2] + orders[3] > 1 else ""
        lines.append((f"{interaction_words(orders[2], orders[3])}{together}", others))
    wanted = f"{priced:.{PRICE_DECIMALS}f}"
    for digits in range(4, 18):
        texts = [significant(v, digits) for _, v in lines]
        if f"{math.prod(float(t) for t in texts):.{PRICE_DECIMALS}f}" == wanted:
            break
    print(f"the first of these policies priced from the tables (each factor to {digits} significant digits, so "
          "that they multiply to the price):")
    print_table(None, [["x" if k else "", what, text] for k, ((what, _), text) in enumerate(zip(lines, texts))],
                [False, False, True])
    print(f"  = {wanted} claims per year; the model predicts {predicted:.{PRICE_DECIMALS}f}")
    n_numeric = policy.x.shape[1]
    for use in factor_uses(model_doc, export):
        if use.main_effect:
            continue
        value = (shown_value(use.name, policy.x[0, use.raw]) if use.raw < n_numeric
                 else label_text(policy.cat_x[use.raw - n_numeric][0]))
        if use.two_way or use.three_way:
            print(f"  {use.name} {value} has no main effect: it enters the price through "
                  f"{interaction_words(use.two_way, use.three_way)} that hold it")
        else:
            print(f"  {use.name} {value} is in no table: the model does not use it, so it leaves the price as it is")


# ---- The main job -------------------------------------------------------------------------------------------

# Fewer generated policies leave too few for the holdout and for leaves of 200; more would not fit in memory.
SYNTHETIC_ROWS = (1_000, 10_000_000)
# A fit of 20,000 trees on the full data takes about a minute on 8 cores; the library would take 2**32 - 1 trees,
# some 200 days of fitting, so the job bounds them where a run still ends within the afternoon.
MAX_TREES = 100_000
# Fewer policies than the least generated book leave too few for leaves of 200 and for a holdout to judge on.
MIN_POLICIES = SYNTHETIC_ROWS[0]


def whole_number(lo, hi):
    """An argument type: a whole number from lo to hi, refused in one line otherwise."""
    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected a whole number, got {text!r}") from None
        if not lo <= value <= hi:
            raise argparse.ArgumentTypeError(f"expected a whole number from {lo:,} to {hi:,}, got {value:,}")
        return value
    return parse


# The command the README gives, which the usage line names, and the name error lines begin with.
COMMAND = "bash scripts/example.sh"
PROG = "example.sh"


def make_parser():
    # The usage is written out so that it stays one line at any terminal width.
    parser = argparse.ArgumentParser(prog=PROG, description=__doc__.split("\n\n")[0],
                                     usage=f"{COMMAND} [-h] [DATA] [--out DIR] [--trees N] [--synthetic ROWS]")
    parser.add_argument("data", nargs="?", type=Path, metavar="DATA",
                        help="the freMTPL2freq CSV (plain, gzip or zip); default ../shared/data/freMTPL2freq.csv.gz "
                             "from the repository root, a generated portfolio when that file is absent")
    parser.add_argument("--out", type=Path, default=Path("."), metavar="DIR",
                        help=f"folder for {PICTURE}, the tables, the cells and the model (default: here)")
    parser.add_argument("--trees", type=whole_number(1, MAX_TREES), default=300, metavar="N",
                        help=f"number of trees (default: 300, at most {MAX_TREES:,})")
    parser.add_argument("--synthetic", type=whole_number(*SYNTHETIC_ROWS), metavar="ROWS",
                        help="use a generated portfolio of ROWS policies with made-up effects instead of the data "
                             f"({SYNTHETIC_ROWS[0]:,} to {SYNTHETIC_ROWS[1]:,})")
    return parser


def fail(parser, message):
    """A failure in what the arguments name (a file, a folder, the data, the library): one line, exit code 2,
    no traceback. A malformed command line goes through parser.error, which prints the usage line first."""
    parser.exit(2, f"{parser.prog}: error: {message}\n")


def left_words(names):
    """What the job says of its hidden files that the folder would not let it remove (a folder turned read-only)."""
    if len(names) == 1:
        return f"copy stays beside them under the hidden name {names[0]}: remove it"
    return f"copies stay beside them under the hidden names {', '.join(names)}: remove them"


class WhatStands:
    """What stands in the job's folder, for the line that ends an interrupted job: nothing is said until the job
    writes its set (the folder is as it was); while it writes, the earlier files as they stay; once the set is
    switched (write_set), the new run's whole set, whatever comes after."""

    def __init__(self):
        self.out, self.names, self.switched = None, [], False

    def writing(self, out, names):
        self.out, self.names, self.switched = out, names, False

    def switch(self):
        self.switched = True

    def words(self):
        if self.out is None:
            return None
        if self.switched:
            counted = {4: "four", 5: "five"}.get(len(self.names), len(self.names))
            return f"all {counted} files are the new run's: {_listed(self.names)}"
        return kept_words(self.out)


STANDS = WhatStands()


def _listed(names):
    return names[0] if len(names) == 1 else f"{', '.join(names[:-1])} and {names[-1]}"


def stale_words(out, names):
    """What the console says of the earlier copies that a run killed outright left hidden in the folder `out`, those
    that are still there."""
    left = [name for name in names if os.path.lexists(out / name)]
    if not left:
        return []
    return [f"a run killed outright (SIGKILL, a machine that stopped) left in {out} the hidden "
            f"{'copy' if len(left) == 1 else 'copies'} {', '.join(left)} of the files its set was replacing, kept in "
            f"case its renames were cut short: put {'it' if len(left) == 1 else 'them'} back or remove "
            f"{'it' if len(left) == 1 else 'them'}"]


def kept_words(out):
    """What a set that could not be written left in the folder `out`: the earlier run's files, as they were."""
    kept = [name for name in [*FILES, PICTURE] if (out / name).is_file()]
    if not kept:
        return "no file was written"
    return (f"no file was written: {_listed(kept)} {'stays' if len(kept) == 1 else 'stay'} as the earlier run left "
            f"{'it' if len(kept) == 1 else 'them'}")


def out_problem(out):
    """Why the picture could not be written into the folder `out`, or None. Tried before the fit by making and
    removing a file there (or in the nearest folder that exists, when `out` is still to be made): permissions
    alone do not tell, as root writes through them and a read-only file system refuses everyone."""
    probe = Path(out)
    while not probe.exists():
        probe = probe.parent
    if not probe.is_dir():
        return f"{probe} is a file, not a folder"
    try:
        with tempfile.TemporaryFile(dir=probe):
            pass
    except OSError as e:
        # A folder that exists but takes no files (/proc) answers that the file made there does not exist.
        why = "the folder takes no new files" if e.errno == errno.ENOENT else e.strerror or str(e)
        return f"cannot write into {probe}: {why}"
    return None


def load_portfolio(parser, args):
    """The data the arguments name; the generated portfolio only when asked for, or when no path was given and
    the default file is absent, and then the line that says so."""
    if args.synthetic is not None:
        return synthetic_portfolio(args.synthetic), "asked for with --synthetic"
    if args.data is None and not DEFAULT_DATA.exists():
        return synthetic_portfolio(), f"the default data file {DEFAULT_DATA} is absent; give a path to fit real data"
    try:
        return read_fremtpl2(args.data or DEFAULT_DATA), None
    except DataError as e:
        fail(parser, str(e))


def unratable(data, train, holdout):
    """Why the job cannot rate this portfolio, in words, or None: too few policies to fit and judge a model on,
    no claim to fit a frequency to, or none in the holdout to judge it by. Asked before any fit."""
    what = f"{data.path}" if data.path is not None else "the generated portfolio"
    if len(data) < MIN_POLICIES:
        return (f"{what} holds {count(len(data), 'policy', 'policies')}; the job rates a portfolio of at least "
                f"{MIN_POLICIES:,}, fitting on 80% of them and judging the fit on the rest")
    if not train.claims.any():
        return (f"{what}: the {len(train):,} training policies (80%) hold no claim, so there is no claim "
                "frequency to fit")
    if not holdout.claims.any():
        return (f"{what}: the {len(holdout):,} holdout policies (20%) hold no claim, so the fit cannot be judged "
                "against a constant frequency")
    return None


def split(n):
    """The policies of training and of the holdout, by their place in the data: a fixed shuffle, 80% to 20%."""
    order = np.random.default_rng(2024).permutation(n)
    n_train = int(0.8 * n)
    return order[:n_train], order[n_train:]


# How the library names a row of what it was given: y[12], exposure[12], row 12.
ROW_NAMED = re.compile(r"\b(?:y|raw|weight|exposure|label)\[(\d+)\]|\b[Rr]ow (\d+)\b")


def with_data_lines(message, portfolio, which):
    """A library message with where each row it names sits in the data: the library counts the rows it was
    given, which are shuffled, so its row 1395 is some other line of the file."""
    rows = []
    for match in ROW_NAMED.finditer(message):
        i = int(match.group(1) or match.group(2))
        if i < len(portfolio) and i not in rows:
            rows.append(i)
    if not rows:
        return message
    return f"{message} ({'; '.join(f'{which} row {i} is {portfolio.where(i)}' for i in rows)})"


class JobError(Exception):
    """A failure the user is told about in one line."""


@contextmanager
def library_call(portfolio=None, which=None):
    """Turns a library error into a JobError, with the data lines of the rows of `portfolio` it names."""
    try:
        yield
    except kelvarion.KelvarionError as e:
        raise JobError(str(e) if portfolio is None else with_data_lines(str(e), portfolio, which)) from None


def rebased_tables(model, train, holdout, with_text=False):
    """The model's document, its rating tables as found, the factors, and the tables rebased on the factors' base
    levels: an intercept plus main, two- and three-way tables whose sum is the model's raw score, purified against
    the holdout's own mix of risks. The first call finds the tables and their cells; the second puts each table on
    its factors' base levels. With `with_text`, also the rebased tables' text as the library wrote it."""
    model_doc = json.loads(model.to_json())["model"]  # categorical labels live in the model, not the export
    unbased = json.loads(model.tables(holdout.x, cat_x=holdout.cat_x))
    factors = factors_of(model_doc, unbased, train)
    text = model.tables(holdout.x, cat_x=holdout.cat_x, basis_json=rating_basis(unbased, factors))
    export = json.loads(text)
    return (model_doc, unbased, factors, export) + ((text,) if with_text else ())


# Seconds between updates of the line that shows, on a terminal, that the fit is still running.
TICK = 1.0


@contextmanager
def still_working(what):
    """On a terminal, a line on standard error saying how long `what` has been running, written at once, updated in
    place every TICK seconds and wiped at the end; nothing where standard error is not a terminal, so that captured
    output stays clean. A thread writes it while the library works without the interpreter lock: the library
    reports no progress of its own, and Ctrl-C still reaches the main thread, which stops the thread on its way
    out."""
    stream = sys.stderr
    if not stream.isatty():
        yield
        return
    done = threading.Event()
    start = time.monotonic()
    shown = [""]

    def show():
        while True:
            seconds = int(time.monotonic() - start)
            line = f"{what}: {seconds // 60}:{seconds % 60:02d} elapsed (Ctrl-C stops it)"
            stream.write("\r" + line.ljust(len(shown[0])))
            stream.flush()
            shown[0] = line
            if done.wait(TICK):
                return

    thread = threading.Thread(target=show, name="still working", daemon=True)
    thread.start()
    try:
        yield
    finally:
        done.set()
        thread.join()
        stream.write("\r" + " " * len(shown[0]) + "\r")
        stream.flush()


def no_better_words(model_dev, base_dev, rate):
    """What the console says, before the manual, of a model that does not beat a flat rate on the holdout."""
    return (f"WARNING: the model does not predict the holdout better than a single flat rate: its Poisson deviance "
            f"per policy is {model_dev:.5f}, against {base_dev:.5f} for the constant training frequency {rate:.4f} "
            "claims per year applied to every policy. The tables below are noise from the training policies: do not "
            "use them as rating factors.")


# Set once the job has done its work (or been stopped), before it lets go of its folder: Ctrl-C or a kill from
# then on changes nothing (Ending).
FINISHED = threading.Event()


def main(argv):
    STANDS.__init__()
    FINISHED.clear()
    parser = make_parser()
    args = parser.parse_args(argv[1:])
    if args.synthetic is not None and args.data is not None:
        parser.error("give either DATA or --synthetic ROWS, not both")
    if LIBRARY_ERROR is not None:
        fail(parser, f"the library cannot be loaded: {LIBRARY_ERROR}")
    try:
        # One path for the lock, the hidden files and the set: `link/../out` is the folder beside the link's target,
        # as the system finds it, and not the one a textual `..` would give.
        args.out = resolved_folder(args.out)
    except OSError as e:
        fail(parser, f"argument --out: cannot write into {os.path.abspath(args.out)}: {e.strerror or e}")
    problem = out_problem(args.out)
    if problem:
        fail(parser, f"argument --out: {problem}")
    try:
        booster = kelvarion._Booster(objective="poisson", n_trees=args.trees, learning_rate=0.05, max_bin=64,
                                     min_data_in_leaf=200, seed=1)
    except kelvarion.KelvarionError as e:
        parser.error(f"argument --trees: {e}")
    try:
        hold = FolderHold(args.out)
    except FolderBusy as e:
        held_by = f" (process {e.pid})" if e.pid is not None else ""
        fail(parser, f"argument --out: another run of the job{held_by} is writing into {e.folder}; wait for it to "
                     "end, or give another folder")
    except OSError as e:
        fail(parser, f"argument --out: cannot write into {args.out}: {e.strerror or e}")
    try:
        return run(parser, args, booster, hold)
    finally:
        FINISHED.set()
        hold.release()


def run(parser, args, booster, hold):
    """The job in the folder it holds: read, fit, print, draw and write."""
    # Hidden files that a run killed outright left: the hold proves that no run writes them any more.
    stale = hold.left_behind(FILES + [PICTURE])
    data, why_synthetic = load_portfolio(parser, args)
    train_rows, holdout_rows = split(len(data))
    train, holdout = data.take(train_rows), data.take(holdout_rows)
    problem = unratable(data, train, holdout)
    if problem:
        fail(parser, problem)
    print(f"data: {data.source}" + (f" ({why_synthetic})" if why_synthetic else ""))
    if data.passed_over:
        print(f"columns passed over: {column_names(data.passed_over)}")
    print(f"rows: {len(train):,} train, {len(holdout):,} holdout; "
          f"train frequency {train.claims.sum() / train.exposure.sum():.4f} claims per year")

    names = NUMERIC + CATEGORICAL
    print(f"fitting {count(args.trees, 'tree')} of a Poisson claim-frequency model with exposure to {len(train):,} "
          f"training policies on {count(len(names), 'rating factor')} ({', '.join(names)}); Ctrl-C stops it")
    try:
        start = time.perf_counter()
        with library_call(train, "training"), still_working(f"fitting {count(args.trees, 'tree')}"):
            model = booster.fit(train.x, train.claims, exposure=train.exposure, feature_names=names,
                                cat_x=train.cat_x)
        elapsed = time.perf_counter() - start
        print(f"fit: {elapsed:.2f} s for {model.n_features} features")

        # Predictions are frequencies (claims per year); expected claims scale with exposure.
        with library_call(holdout, "holdout"):
            frequency = model.predict(holdout.x, cat_x=holdout.cat_x)
        expected = frequency * holdout.exposure
        portfolio_rate = train.claims.sum() / train.exposure.sum()
        model_dev = poisson_deviance(holdout.claims, expected)
        base_dev = poisson_deviance(holdout.claims, portfolio_rate * holdout.exposure)
        print(f"holdout Poisson deviance per policy: model {model_dev:.5f}, constant frequency {base_dev:.5f} "
              f"({100.0 * (base_dev - model_dev) / base_dev:.2f}% explained)")
        print(f"holdout claims: observed {holdout.claims.sum():.0f}, predicted {expected.sum():.1f}")
        # A model that does not beat one rate for everyone has found noise; its tables must not be read as rates.
        no_better = model_dev >= base_dev
        if no_better:
            print(no_better_words(model_dev, base_dev, portfolio_rate))
        shown = range(min(5, len(holdout)))
        print_policies(holdout, frequency, shown)

        # The fitted model as exact rating tables, on the factors' base levels.
        start = time.perf_counter()
        with library_call(holdout, "holdout"):
            model_doc, _, factors, export, export_text = rebased_tables(model, train, holdout,
                                                                        with_text=True)
        elapsed = time.perf_counter() - start
        # The cells' bounds over every policy read, as rating_cells.csv gives them and every cell's name states them.
        factors = with_bounds(model_doc, factors, data)
        base = base_policy(train, factors)
        with library_call():
            base_rate = float(model.predict(base.x, cat_x=base.cat_x)[0])
    except JobError as e:
        fail(parser, str(e))

    tables = export["tables"]
    orders = [sum(len(t["feature_set"]) == k for t in tables) for k in (1, 2, 3)]
    print(f"rating tables: {count(len(tables), 'table')} ({count(orders[0], 'main effect')}, {orders[1]} two-way, "
          f"{orders[2]} three-way), found and rebased on the factors' base levels in {elapsed:.2f} s")
    if export["factored"]:
        print(f"  and {count(len(export['factored']), 'three-way effect')} too large for a table, kept in the export "
              "as sums of 2 x 2 x 2 boxes: not printed, drawn or rebased")
    print_base_levels(model_doc, export, factors, base_rate)
    print("largest variance shares (each table's part of the variance of the model's log frequency):")
    for table in tables[:5]:
        print(f"  {share_text(table['sobol']):>6}  {' x '.join(table['feature_names'])}")
    print_manual(model_doc, export, factors)
    if len(holdout):
        print_priced_policy(model_doc, export, holdout.take([0]), float(frequency[0]), base_rate, factors)

    if data.synthetic:
        title = (f"SYNTHETIC DATA, not a real portfolio: rating tables of a Poisson model on made-up policies, base "
                 f"rate {base_rate:.4f} claims per year, {count(len(holdout), 'holdout policy', 'holdout policies')}")
    else:
        title = (f"Rating tables of a Poisson claim-frequency model on {data.name}: base rate {base_rate:.4f} claims "
                 f"per year, cells counted over {count(len(holdout), 'holdout policy', 'holdout policies')}")
    if no_better:
        title = (f"NOT RATING FACTORS: the model predicts the holdout no better than a single flat rate (Poisson "
                 f"deviance {model_dev:.5f} against {base_dev:.5f})\n{title}")
    # The picture and the files are one set: each of them the new run's, or every one as the last run left it.
    picture = []
    try:
        args.out.mkdir(parents=True, exist_ok=True)
        path = (args.out / PICTURE).resolve()
        draw_rating_tables(export, model_doc, factors, base_rate, path, title,
                           title_color=RISE if data.synthetic or no_better else "black",
                           save=lambda fig, _: picture.append(png_bytes(fig)))
        also = [("picture", PICTURE, lambda f: f.write(png)) for png in picture]
        STANDS.writing(args.out, FILES + [name for _, name, _ in also])
        files = write_rating_files(args.out, model, export_text, model_doc, export, factors, base_rate, data,
                                   also=also, switched=STANDS.switch)
    except LetGoError as e:
        fail(parser, f"cannot remove the earlier copy of {e.filename}: {e.strerror or e}; {STANDS.words()}; the "
                     f"earlier {left_words(e.left)}")
    except OSError as e:
        fail(parser, f"cannot write {e.filename}: {e.strerror or e}; {kept_words(args.out)}"
                     + (f"; this run's unfinished {left_words(e.left)}" if getattr(e, "left", None) else ""))
    for what, file in files:
        if what != "picture":
            print(f"{what}: {file}")
    for words in files.notes + stale_words(args.out, stale):
        print(words)
    print(f"picture: {path}")
    if no_better:
        print("the model predicts the holdout no better than a single flat rate: these tables are not rating factors")
    if data.synthetic:
        print("the data is SYNTHETIC: generated policies with made-up effects; these are not real rating tables")
    return 0


class Killed(BaseException):
    """A kill (SIGTERM) while the job runs: it unwinds as on Ctrl-C, and the job then ends as the kill would have."""


class Ending:
    """Ctrl-C and a kill (SIGTERM) as the job takes them: each unwinds the job (the library too stops at its next
    check), so that it lets go of its folder and says what stands there; once the job has ended, they change
    nothing, and the job ends with its own code. Either of them `ignored` when the job started stays ignored."""

    def __init__(self, ignored=frozenset()):
        self.ended = False
        for sig, handler in ((signal.SIGINT, self.ctrl_c), (signal.SIGTERM, self.kill)):
            if sig not in ignored:
                signal.signal(sig, handler)

    def ctrl_c(self, signum, frame):
        if not (self.ended or FINISHED.is_set()):
            raise KeyboardInterrupt

    def kill(self, signum, frame):
        if not (self.ended or FINISHED.is_set()):
            raise Killed

    def run(self, main, argv):
        """The job's exit code, the line that says how it was interrupted written; a job that a kill stopped ends
        here, as killed."""
        try:
            code = main(argv)
            self.ended = True
        except (KeyboardInterrupt, Killed) as e:
            self.ended = True
            words = STANDS.words()
            sys.stdout.flush()
            sys.stderr.write(("interrupted" if isinstance(e, KeyboardInterrupt) else "terminated")
                             + (f"; {words}" if words else "") + "\n")
            sys.stderr.flush()
            if isinstance(e, Killed):
                signal.signal(signal.SIGTERM, signal.SIG_DFL)
                signal.raise_signal(signal.SIGTERM)
            code = 130
        except SystemExit as e:
            self.ended = True
            code = e.code
        return code


if __name__ == "__main__":
    ENDING = Ending(IGNORED)
    CONSOLE.end(CONSOLE.exit_code(ENDING.run(main, sys.argv), PROG))
