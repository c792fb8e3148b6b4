"""The main job's files beside its picture: the rebased rating export as the library wrote it, the tables and the
cells as CSV that a pricing sheet reads without the library, and the model's own document. The files, and the
picture with them, are written as one set: every one is the new run's, or every one stays as it was; each with the
mode the umask gives a new file. One run at a time holds the folder they are written into."""

import csv
import errno
import fcntl
import io
import itertools
import math
import os
import re
import secrets
import signal
import stat
import threading
from contextlib import contextmanager
from decimal import ROUND_FLOOR, Decimal
from pathlib import Path

import numpy as np

from rating_cells import _natural, cell_names, label_cells, shown_cells

EXPORT_FILE = "rating_tables.json"
TABLES_FILE = "rating_tables.csv"
CELLS_FILE = "rating_cells.csv"
MODEL_FILE = "model.json"
FILES = [EXPORT_FILE, TABLES_FILE, CELLS_FILE, MODEL_FILE]

TABLES_HEADER = ["table", "factor_1", "cell_1", "factor_2", "cell_2", "factor_3", "cell_3", "relativity"]
CELLS_HEADER = ["factor", "cell", "above", "up_to", "labels", "unseen"]
BASE_RATE = "base rate"
# The labels of one cell are themselves one line of CSV separated by this: a label holding it, a double quote or a
# line end is quoted, and a cell whose only label is the empty one reads "", so that no label is lost or split.
LABEL_SEPARATOR = "|"


# ---- Written as one set ---------------------------------------------------------------------------------------


def _name_beside(path, kind):
    """A name in the folder of `path` for a file of the job's own beside it, hidden and most likely unique."""
    return path.parent / f".{path.name}.{secrets.token_hex(6)}.{kind}"


def _beside_pattern(names):
    """What the names that _name_beside gives beside any of `names` match: the name, and its kind as `kind`."""
    return re.compile(rf"\.(?:{'|'.join(map(re.escape, names))})\.[0-9a-f]{{12}}\.(?P<kind>part|old)")


def _new_file_beside(path):
    """A new file in the folder of `path`, open for writing, under a name no other file has. It is made with mode
    0666 less the umask, as any new file is (a temporary file's 0600 would keep the file from everyone else),
    and default ACLs of the folder apply."""
    while True:
        part = _name_beside(path, "part")
        try:
            return part, os.fdopen(os.open(part, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666), "wb")
        except FileExistsError:
            continue


@contextmanager
def _signals_held():
    """Ctrl-C and a kill (SIGTERM) that come while the block runs are noted in the list it is given, not acted on,
    and acted on as they would have been once it ends: files being renamed or removed are never left half done by
    them. Only the main thread has handlers to hold."""
    held = []
    if threading.current_thread() is not threading.main_thread():
        yield held
        return
    # A signal ignored stays so: it is neither noted nor acted on.
    previous = {sig: signal.signal(sig, lambda signum, _: held.append(signum))
                for sig in (signal.SIGINT, signal.SIGTERM) if signal.getsignal(sig) is not signal.SIG_IGN}
    try:
        yield held
    finally:
        for sig, handler in previous.items():
            signal.signal(sig, signal.SIG_DFL if handler is None else handler)
        for sig in dict.fromkeys(held):
            signal.raise_signal(sig)


class _Killed(BaseException):
    """A kill (SIGTERM) while files are written, unwinding so that they are left as they were."""


@contextmanager
def _kill_unwinds():
    """A kill (SIGTERM) while the block runs unwinds it as Ctrl-C does, then ends the process as the kill would have,
    once the block has removed its new files and put back the earlier ones (or, the new set in place, let the
    earlier ones go). A kill with a handler of its own, or ignored, is left to that."""
    if (threading.current_thread() is not threading.main_thread()
            or signal.getsignal(signal.SIGTERM) is not signal.SIG_DFL):
        yield
        return

    def unwind(signum, frame):
        raise _Killed()

    signal.signal(signal.SIGTERM, unwind)
    try:
        yield
    except _Killed:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        signal.raise_signal(signal.SIGTERM)
        raise
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_DFL)


def _named(error, path):
    """`error` named by the file it is about, not the one beside it."""
    return OSError(error.errno, error.strerror, str(path))


def _write_beside(path, write, parts):
    """Writes a new file beside `path` through `write` and puts it on disk; its name is added to `parts` as soon as
    it exists."""
    with _signals_held():
        part, file = _new_file_beside(path)
        parts.append(part)
    with file:
        write(file)
        file.flush()
        os.fsync(file.fileno())


def _keep_aside(path):
    """A second name for the file at `path`, so that it can be put back once another is renamed over it: a link,
    so that `path` names the earlier file until the rename, or on a file system without links the file itself
    renamed. Returns (the name, whether it is a link), or None where there is no file (nothing there, or a folder,
    over which the rename fails)."""
    try:
        if stat.S_ISDIR(os.lstat(path).st_mode):
            return None
    except FileNotFoundError:
        return None
    while True:
        aside = _name_beside(path, "old")
        try:
            os.link(path, aside, follow_symlinks=False)
            return aside, True
        except FileExistsError:
            continue
        except OSError:
            os.rename(path, aside)
            return aside, False


def _put_back(path, aside):
    """The earlier file at `path` again, or no file where there was none. One that cannot be put back stays under
    its second name: it is the earlier run's, better kept than removed."""
    try:
        if aside is None:
            os.unlink(path)
        else:
            os.replace(aside[0], path)
    except OSError:
        pass


def _sync_folders(paths):
    """The renames into the folders of `paths` on disk (a file system that cannot sync a folder is let be)."""
    for folder in dict.fromkeys(path.parent for path in paths):
        try:
            fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
        except OSError as e:
            if e.errno not in (errno.EINVAL, errno.ENOTSUP):
                raise _named(e, folder) from e


class LetGoError(OSError):
    """A failure once every file of a set is in place, to remove the earlier copy of the file `filename` (a folder
    turned read-only): the set is the new one; `left` holds the names of the earlier copies that stay beside it."""

    def __init__(self, error, path, left):
        super().__init__(error.errno, error.strerror, str(path))
        self.left = left


def _swap(parts, paths, held):
    """Renames each part over its path, every earlier file kept aside, and returns the (path, aside) pairs once all
    are in place and on disk; each part renamed is taken off `parts`. A failure, or Ctrl-C or a kill noted in
    `held` meanwhile, puts every earlier file back; the failure is raised, and on a signal None is returned."""
    done = []
    try:
        for part, path in zip(list(parts), paths):
            try:
                aside = _keep_aside(path)
            except OSError as e:
                raise _named(e, path) from e
            try:
                os.replace(part, path)
            except OSError as e:
                if aside is not None and aside[1]:
                    try:
                        os.unlink(aside[0])  # `path` still names the earlier file
                    except OSError:
                        pass  # a folder turned read-only: the error to tell is the rename's
                elif aside is not None:
                    _put_back(path, aside)
                raise _named(e, path) from e
            parts.remove(part)
            done.append((path, aside))
        if not held:
            _sync_folders(paths)
    except BaseException:
        for path, aside in reversed(done):
            _put_back(path, aside)
        raise
    if held:
        for path, aside in reversed(done):
            _put_back(path, aside)
        return None
    return done


def _let_go(done):
    """Removes the earlier copies kept aside by _swap, every one that can be: the new set is in place. One that
    cannot be removed raises LetGoError, named by the first file whose earlier copy stays."""
    failed, left = None, []
    for path, aside in done:
        if aside is None:
            continue
        try:
            os.unlink(aside[0])
        except FileNotFoundError:
            pass
        except OSError as e:
            failed = failed or (e, path)
            left.append(aside[0].name)
    if failed:
        raise LetGoError(*failed, left)


def _remove_parts(parts):
    """Removes the new files that were not renamed into place; the names of those that stay (a folder turned
    read-only) are returned."""
    left = []
    for part in parts:
        try:
            os.unlink(part)
        except FileNotFoundError:
            pass
        except OSError:
            left.append(part.name)
    return left


def write_set(files, switched=None):
    """Writes files as one set: `files` holds (path, write) pairs, each `write` called with a binary file. Either
    every path then holds what its `write` wrote, or every one stays as it was: also when any of them fails, on
    Ctrl-C and on a kill (SIGTERM). Each is first written whole into a new file beside its place and put on disk;
    only then are they renamed over their places, every earlier file kept under a second name until all are in
    place and put back where one fails or a signal comes first. Once all are in place and on disk the set is the
    new one: `switched` is called, and the earlier files are let go with Ctrl-C and a kill held until that is done,
    so that a signal then leaves the whole new set, as a failure to remove an earlier copy does (LetGoError). A
    file takes the mode the umask gives a new file, whatever was there before, and no file of the job's own is left
    beside them. A failure is an OSError named by the path it failed on; where new files of the job's own could not
    be removed after it, their names are in its `left`. Returns the full paths, in the order given."""
    paths = [Path(path).resolve() for path, _ in files]
    parts = []
    with _kill_unwinds():
        try:
            for path, (_, write) in zip(paths, files):
                try:
                    _write_beside(path, write, parts)
                except OSError as e:
                    raise _named(e, path) from e
            with _signals_held() as held:
                done = _swap(parts, paths, held)
                if done is not None:
                    if switched is not None:
                        switched()
                    _let_go(done)
        except OSError as e:
            with _signals_held():
                left = _remove_parts(parts)
                parts.clear()
            if left:
                e.left = getattr(e, "left", []) + left
            raise
        finally:
            with _signals_held():
                _remove_parts(parts)
    return paths


def write_whole(path, write):
    """Calls `write` with a binary file and puts what it wrote at `path`, whole or not at all (write_set)."""
    write_set([(path, write)])


# ---- One run at a time ----------------------------------------------------------------------------------------

# The file a run holds a lock on in its folder, so that two runs never write one set at once.
LOCK_FILE = ".rating_tables.lock"


class FolderBusy(Exception):
    """The folder is held by another run: `pid` is its process id, or None where it could not be read."""

    def __init__(self, folder, pid):
        super().__init__(folder, pid)
        self.folder, self.pid = folder, pid


def _holder(fd):
    text = os.pread(fd, 32, 0).decode("ascii", "replace").strip()
    return int(text) if text.isdigit() else None


def _locked(path):
    """A descriptor of the lock file at `path` locked by this process, which writes its id into it. A lock on a file
    that another run removed as it let go is not one: it is taken again on the file then at `path`."""
    while True:
        fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            pid = _holder(fd)
            os.close(fd)
            raise FolderBusy(path.parent, pid) from None
        except OSError:
            os.close(fd)
            raise
        try:
            same = os.path.samestat(os.fstat(fd), os.stat(path, follow_symlinks=False))
        except FileNotFoundError:
            same = False
        if same:
            os.ftruncate(fd, 0)
            os.pwrite(fd, f"{os.getpid()}\n".encode(), 0)
            return fd
        os.close(fd)


def resolved_folder(out):
    """The folder `out` names, as the system finds it: each symbolic link followed where it stands, before a `..`
    after it is taken (`link/../out` is the folder beside the link's target), and the part that cannot be followed
    (not there yet, under a file, in a folder that cannot be searched) as written, for the checks of the folder to
    name. A loop of links raises OSError (ELOOP), as the system would."""
    path = Path(out)
    for strict in (True, False):
        try:
            return path.resolve(strict=strict)
        except RuntimeError as e:  # how pathlib tells a loop of links
            raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), str(path)) from e
        except OSError as e:
            if e.errno == errno.ELOOP or not strict:
                raise


class FolderHold:
    """The folder `out` made where it is missing (the folders above it too) and held by this run until release():
    a lock on LOCK_FILE in it, which the system lets go however the process ends, so that a stale lock file never
    stops a later run. A folder another run holds raises FolderBusy at once, before this run makes anything.
    release() removes the lock file, and the folders made here where they are still empty, so that a run leaves
    only its set. `out` is taken as it is written (resolved_folder gives the folder a path names): two runs hold
    one folder only where they name it alike."""

    def __init__(self, out):
        folder = Path(os.path.abspath(out))
        self.folder = folder
        self.made, probe = [], folder
        while not os.path.lexists(probe):
            self.made.append(probe)
            probe = probe.parent
        self.path, self.fd = folder / LOCK_FILE, None
        try:
            with _signals_held():
                folder.mkdir(parents=True, exist_ok=True)
                self.fd = _locked(self.path)
        except BaseException:
            self.release()
            raise

    def left_behind(self, names):
        """The hidden files that a run killed outright (SIGKILL, a machine that stopped) left beside `names` in the
        folder held: the hold proves that no run writes them any more. Its unfinished new files (.part) are removed,
        as nothing names them; the names of the earlier files it kept aside (.old) are returned, sorted, and the
        files kept: a run cut short in its renames leaves there the only copies of files of the earlier set."""
        pattern, kept = _beside_pattern(names), []
        try:
            found = sorted(os.listdir(self.folder))
        except OSError:
            return []
        for name in found:
            match = pattern.fullmatch(name)
            if match is None:
                continue
            if match["kind"] == "old":
                kept.append(name)
                continue
            try:
                os.unlink(self.folder / name)
            except OSError:
                pass  # a folder turned read-only: the part stays, as harmless as before
        return kept

    def release(self):
        with _signals_held():
            if self.fd is not None:
                try:
                    os.unlink(self.path)
                except OSError:
                    pass
                os.close(self.fd)
                self.fd = None
            for folder in self.made:
                try:
                    os.rmdir(folder)
                except OSError:
                    break
            self.made = []


# ---- Where a data value falls ---------------------------------------------------------------------------------


def _log32(values):
    # As the data reader takes Density: float32, then NumPy's float32 logarithm.
    return np.log(np.asarray(values, dtype=np.float32))


# How a value in the data's units becomes the value the model bins; the others are read as float32.
TO_MODEL = {"Density": _log32}


def to_model(name, values):
    """Values in the data's units (float64, NaN where missing) as the model reads them: float32, on its scale."""
    values = np.asarray(values, dtype=np.float64)
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        return TO_MODEL.get(name, lambda v: np.asarray(v, dtype=np.float32))(values)


def _float32_edge(x):
    """The largest float64 that float32 rounds to `x` or below."""
    x = np.float32(x)
    above = np.nextafter(x, np.float32(np.inf))
    if np.isinf(above):
        return float(x)
    mid = (float(x) + float(above)) / 2  # exact: a float32 midpoint has 25 significant bits
    return mid if np.float32(mid) <= x else float(np.nextafter(mid, -np.inf))


def _float32_start(x):
    """The smallest float64 that float32 rounds to `x` or above."""
    x = np.float32(x)
    below = np.nextafter(x, np.float32(-np.inf))
    if np.isinf(below):
        return float(x)
    mid = (float(below) + float(x)) / 2
    return mid if np.float32(mid) >= x else float(np.nextafter(mid, np.inf))


def _last_below(name, border):
    """The largest float32 in the data's units that the model reads at or below `border` on its scale. Found on
    the float32 values themselves, as the scale's inverse (exp of a logarithm) is off by an ulp or more."""
    guess = np.float32(math.exp(float(border)))
    for reach in (64, 4096, 1 << 20):
        bits = np.int64(guess.view(np.int32)) + np.arange(-reach, reach + 1, dtype=np.int64)
        bits = bits[(bits > 0) & (bits < 0x7F800000)]
        xs = bits.astype(np.int32).view(np.float32)
        below = to_model(name, xs) <= border
        if below[0] and not below[-1]:
            return xs[np.flatnonzero(below)[-1]]
    raise ValueError(f"no {name} value of the data's units reaches the border {border}")


def edge(name, border):
    """The largest float64 value in the data's units that the model puts at or below `border` (a float32 on its
    scale); every value above it lands above the border."""
    border = np.float32(border)
    return _float32_edge(border if name not in TO_MODEL else _last_below(name, border))


def start(name, border):
    """The smallest float64 value in the data's units that the model reads as `border` or above: from it up to
    edge() the model reads every value as the border itself, where there are such values."""
    border = np.float32(border)
    if name not in TO_MODEL:
        return _float32_start(border)
    return _float32_start(np.nextafter(_last_below(name, border), np.float32(np.inf)))


def shortest_text(lo, hi):
    """The decimal with the fewest significant digits in [lo, hi], the largest of them where several have as few,
    in positional notation: the text reads back, as float64, to a value in [lo, hi]."""
    if lo <= 0.0 <= hi:
        return "0"
    top = Decimal(hi)  # exact
    for digits in range(1, 18):
        step = Decimal(1).scaleb(top.adjusted() - digits + 1)
        candidate = top.quantize(step, rounding=ROUND_FLOOR)  # at most hi, so it reads back to at most hi
        if float(candidate) >= lo:
            return format(candidate.normalize(), "f")
    return repr(float(hi))


def numeric_bounds(name, borders, model_values, values=None):
    """One upper bound per border of a numeric axis, as text in the data's units: the values above bound k-1 and at
    most bound k are the values of cell k. A value of the data sits at or below bound k exactly when the model puts
    it at or below border k. Bound k is the shortest decimal among the values the model reads as the border itself,
    so that the bound is the border the manual names (4.5 between the data's 4 and 5) and a value no policy has yet
    is priced as the model prices it, and a Density bound is the data value the border came from (1699, not exp of
    its float32 logarithm, 1698.9998); but never below the largest data value the model puts there (`values`,
    float64 as written; without them the edge of the largest model value), and from that value where the model
    reads no value as the border itself."""
    model_values = np.asarray(model_values, dtype=np.float32)
    borders = np.asarray(borders, dtype=np.float32)
    present = ~np.isnan(model_values)
    known = model_values[present].astype(np.float64) if values is None else np.asarray(values, np.float64)[present]
    # A value is at or below border k when at most k borders lie strictly below it: the largest value at or below
    # each border is a running maximum over the groups of values by that count, grouped by a linear-time sort.
    below = np.searchsorted(borders, model_values[present], side="left").astype(np.int16)
    counts = np.bincount(below, minlength=len(borders) + 1)
    grouped = known[np.argsort(below, kind="stable")]
    maxima = np.full(len(counts), -np.inf)
    if len(grouped):
        starts = np.cumsum(counts) - counts
        maxima[counts > 0] = np.maximum.reduceat(grouped, starts[counts > 0])
    largest = np.maximum.accumulate(maxima)
    bounds = []
    for k, border in enumerate(borders):
        top, first = edge(name, border), start(name, border)
        if largest[k] == -np.inf:
            low = top
        elif values is None:
            low = edge(name, largest[k])
        else:
            low = float(largest[k])
        if first <= top:
            low = first if largest[k] == -np.inf else max(low, first)
        bounds.append(shortest_text(min(low, top), top))
    return bounds


def border_bounds(name, borders):
    """The bounds of a numeric axis from its borders alone, for want of the data: for each border the shortest
    decimal that float32 reads as the largest value of the data's units the model puts at or below the border. A
    value between that decimal and the next float32 lands with it, as float32 cannot tell them apart."""
    bounds = []
    for border in np.asarray(borders, dtype=np.float32):
        last = border if name not in TO_MODEL else _last_below(name, border)
        bounds.append(shortest_text(_float32_start(last), _float32_edge(last)))
    return bounds


def factor_bounds(model_doc, factor, data):
    """A numeric factor's bounds (numeric_bounds) over `data`, every policy the job read: its values as written where
    it has them; None for a label factor."""
    axis = factor.axis
    if label_cells(model_doc, axis) is not None:
        return None
    raw, name = axis["raw"], axis["name"]
    written = getattr(data, "written", None)
    if written is not None:
        values = written[:, raw]
    else:
        # Generated policies have no text: their numbers are the float32 values, except on a scale (Density's
        # logarithm), whose values in the data's units are known only up to the float32 step.
        values = None if name in TO_MODEL else data.x[:, raw].astype(np.float64)
    return numeric_bounds(name, axis["borders"], data.x[:, raw], values)


def with_bounds(model_doc, factors, data):
    """The factors with the bounds of their numeric cells over `data` (factor_bounds), found once: the bounds
    rating_cells.csv gives, which every name of a cell states. A factor that has its bounds keeps them."""
    return {raw: f if f.bounds is not None else f._replace(bounds=factor_bounds(model_doc, f, data))
            for raw, f in factors.items()}


# ---- The rows -------------------------------------------------------------------------------------------------


def file_cell_names(model_doc, axis, bounds=None):
    """The cells' names as the manual prints them; where two cells of a factor would print alike (equal bounds, which
    only a Density cell holding no value of the data can have), each of those is followed by its cell's number, so
    that a name finds one cell."""
    names = cell_names(model_doc, axis, bounds)
    shared = {n for n in names if names.count(n) > 1}
    return [f"{n} (cell {c})" if n in shared else n for c, n in enumerate(names)]


def _csv_line(fields, delimiter=","):
    """One line of CSV without its line end. The csv module quotes a field holding a character of the line end it
    writes, and only those: ended by CR LF, which is then cut, a field holding either is quoted, so that a reader
    reads its CR or LF as part of it and not as the end of a line."""
    out = io.StringIO()
    csv.writer(out, delimiter=delimiter, lineterminator="\r\n").writerow(fields)
    return out.getvalue()[:-2]


def _labels_text(labels):
    return _csv_line(labels, delimiter=LABEL_SEPARATOR)


def read_labels(text):
    """The labels of one cell of rating_cells.csv, as a reader takes them apart."""
    return next(csv.reader([text], delimiter=LABEL_SEPARATOR), [])


def cell_rows(model_doc, factors):
    """rating_cells.csv below its header: every cell of every factor that a value reaches (shown_cells: a label
    factor has no missing cell), numeric cells with their bounds in the data's units (Factor.bounds), label cells
    with their training labels and the cell an unseen label takes."""
    rows = []
    for raw in sorted(factors):
        axis, bounds = factors[raw].axis, factors[raw].bounds
        name, names = axis["name"], file_cell_names(model_doc, axis, bounds)
        labels = label_cells(model_doc, axis)
        if labels is None:
            uppers = [""] + bounds + [""]  # the missing-value cell first, unbounded
            lowers = ["", ""] + bounds
            rows += [[name, names[c], lowers[c], uppers[c], "", ""] for c in range(axis["cells"])]
            continue
        members = [[] for _ in range(axis["cells"])]
        for label, c in labels.cell_of.items():
            members[c].append(label)
        rows += [[name, names[c], "", "", _labels_text(sorted(members[c], key=_natural)),
                  "yes" if c == labels.unseen else ""] for c in shown_cells(model_doc, axis)]
    return rows


def table_rows(model_doc, export, factors, base_rate):
    """rating_tables.csv below its header: the base rate, then every cell of every table in the export's order that
    a policy reaches (a label factor's missing cell left out, as in rating_cells.csv), the last factor's cell
    changing fastest, each relativity as the shortest text that reads back to the same double."""
    names = {raw: file_cell_names(model_doc, factor.axis, factor.bounds) for raw, factor in factors.items()}
    rows = [[BASE_RATE, "", "", "", "", "", "", repr(float(base_rate))]]
    for table in export["tables"]:
        raws = table["feature_set"]
        for axis in table["axes"]:
            if axis["borders"] != factors[axis["raw"]].axis["borders"]:
                raise ValueError(f"the tables of {axis['name']} do not share its cells")
        title = " x ".join(table["feature_names"])
        pad = [""] * (2 * (3 - len(raws)))
        shown = [list(shown_cells(model_doc, axis)) for axis in table["axes"]]
        relativities = np.asarray(table["relativities"], dtype=np.float64).reshape(table["shape"])[np.ix_(*shown)]
        cells = itertools.product(*[[(axis["name"], names[raw][c]) for c in at]
                                    for axis, raw, at in zip(table["axes"], raws, shown)])
        for cell, rel in zip(cells, relativities.ravel().tolist()):
            rows.append([title, *itertools.chain.from_iterable(cell), *pad, repr(rel)])
    return rows


def left_out(export):
    """The tables the CSV cannot hold, in words: three-way effects the library keeps as sums of boxes."""
    return [f"rating_tables.csv leaves out the three-way effect {' x '.join(f['feature_names'])}: the library keeps "
            "it as a sum of 2 x 2 x 2 boxes, too large for a table; price with model.json"
            for f in export.get("factored", [])]


def _csv_writer(rows, header, labelled=False):
    """Writes a CSV file of LF line ends. `labelled` rows may hold a label's CR, quoted line by line (_csv_line),
    which the csv module would leave bare; the many rows of the tables hold only names, which never hold one."""
    def write(file):
        text = io.TextIOWrapper(file, encoding="utf-8", newline="")
        writer = csv.writer(text, lineterminator="\n")
        writer.writerow(header)
        if labelled:
            text.writelines(_csv_line(row) + "\n" for row in rows)
        else:
            writer.writerows(rows)
        text.flush()
        text.detach()
    return write


class Written(list):
    """What write_rating_files wrote: (what a file holds, its full path) in the order written, and in `notes` what
    the console says of the files besides."""

    def __init__(self, files, notes):
        super().__init__(files)
        self.notes = notes


# The rows of a spreadsheet's sheet (2**20): one opened from a longer CSV file keeps the first and drops the rest
# without a word.
SPREADSHEET_ROWS = 1_048_576


def too_long(name, rows):
    """What the console says of a CSV file of `rows` rows (its header counted) that a spreadsheet cannot hold."""
    if rows <= SPREADSHEET_ROWS:
        return []
    return [f"{name} has {rows:,} rows, more than the {SPREADSHEET_ROWS:,} of a spreadsheet, which opens the first "
            f"{SPREADSHEET_ROWS:,} and drops the rest without a word: read it with a CSV reader or a database"]


def write_rating_files(out, model, export_text, model_doc, export, factors, base_rate, data, also=(), switched=None):
    """Writes the four files, and any `also` gives as (what it holds, name, write), into the folder `out` as one set
    (write_set, which calls `switched` once the new set is in place): every one is the new run's, or every one
    stays as it was. Returns what each holds and its full
    path, in the order written, with what the console says of them. `data` is every policy the job read (its
    numeric values as written, where it has them, give the bounds)."""
    out = Path(out)
    factors = with_bounds(model_doc, factors, data)
    tables = table_rows(model_doc, export, factors, base_rate)
    files = [("export", EXPORT_FILE, lambda f: f.write(export_text.encode("utf-8"))),
             ("tables", TABLES_FILE, _csv_writer(tables, TABLES_HEADER)),
             ("cells", CELLS_FILE, _csv_writer(cell_rows(model_doc, factors), CELLS_HEADER, labelled=True)),
             ("model", MODEL_FILE, lambda f: f.write(model.to_json().encode("utf-8"))), *also]
    paths = write_set([(out / name, write) for _, name, write in files], switched)
    return Written([(what, path) for (what, _, _), path in zip(files, paths)],
                   left_out(export) + too_long(TABLES_FILE, 1 + len(tables)))
