"""The main job's data: the frequency CSV, plain, gzip or alone in a zip archive (told by its first bytes, not its
name), read by the csv module as the standard has it (quoted fields, LF or CRLF line ends, a byte-order mark), into
a Portfolio. The lines are checked in file order, so that the first line the job cannot rate is the one named, with
its first offending column and what is wrong there."""

import csv
import gc
import gzip
import io
import re
import zipfile
import zlib
from contextlib import contextmanager
from pathlib import Path

import numpy as np

NUMERIC = ["VehPower", "VehAge", "DrivAge", "BonusMalus", "Density"]
CATEGORICAL = ["Area", "VehBrand", "VehGas", "Region"]
# The columns the job reads; IDpol is passed over.
DATA_COLUMNS = ["ClaimNb", "Exposure"] + NUMERIC + CATEGORICAL

EXPECTED = "expected the freMTPL2freq CSV (plain, gzip or zip)"
GZIP_MAGIC = b"\x1f\x8b"
# A zip archive starts with its first entry's header, or, when it holds nothing, with its end record.
ZIP_MAGICS = (b"PK\x03\x04", b"PK\x05\x06")


class DataError(Exception):
    """A data file that cannot be read as the frequency data; the message names the path and what was wrong."""


class Portfolio:
    def __init__(self, name, source, x, cat_x, claims, exposure, synthetic=False, path=None, rows=None, lines=None):
        self.name = name  # short, for titles
        self.source = source
        self.x = x  # float32, rows by numeric factors
        self.cat_x = cat_x  # one list of str labels per categorical factor
        self.claims = claims  # float32 claim counts
        self.exposure = exposure  # float32 years at risk
        self.synthetic = synthetic  # made-up policies, never to be shown as real ones
        self.path = path  # the data file, None for generated policies
        # Each policy's place in the data as read (0 for the first policy), kept through take().
        self.rows = np.arange(len(claims)) if rows is None else rows
        # The file line each policy of the data starts on, where a quoted field spans lines; else row + 2.
        self.lines = lines

    def __len__(self):
        return len(self.claims)

    def take(self, rows):
        # The label lists are picked through object arrays, which is much faster than a Python loop.
        return Portfolio(self.name, self.source, np.ascontiguousarray(self.x[rows]),
                         [np.asarray(col, dtype=object)[rows].tolist() for col in self.cat_x],
                         self.claims[rows], self.exposure[rows], self.synthetic, self.path, self.rows[rows],
                         self.lines)

    def where(self, i):
        """Where policy i comes from, in words a user can look up: its line of the data file (the header is line
        1), or its number among the generated policies."""
        row = int(self.rows[i])
        if self.path is None:
            return f"generated policy {row + 1:,}"
        return f"line {row + 2 if self.lines is None else int(self.lines[row])} of {self.path}"


# ---- What a field may hold ----------------------------------------------------------------------------------

# A number as a CSV of policies writes it: digits, a decimal point and an exponent at most. float() reads more
# (underscores between digits, spaces around), which no policy file means. The words nan and inf are read as
# numbers only so that the rules below can say why such a value cannot be used.
NUMBER = re.compile(r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")  # \d and float() take any digits
WORD = re.compile(r"[+-]?(?:nan|inf|infinity)", re.IGNORECASE)
# Within these characters float() reads exactly the NUMBER forms, so a column of them, one field a line, that
# float() reads throughout is checked at C speed.
PLAIN = re.compile(r"[0-9.eE+\-\n]*")
# Beyond NUMBER and WORD, float() reads only underscores, white space around and digits other than ASCII: an ASCII
# file without them, and without a field that spans lines, needs no look at the form of its numbers. Its line
# ends are the csv module's, and one in a field shows as a field spanning lines.
NOT_PLAIN = re.compile(r"[_ \t\x0b\x0c\x1c-\x1f]")

UNKNOWN = "leave the field empty for an unknown value"
RULES = {"ClaimNb": "claims must be a whole number >= 0",
         "Exposure": "exposure must be a finite number of years > 0",
         "Density": f"Density must be finite and > 0, as the model uses its logarithm ({UNKNOWN})"}
FACTOR_RULE = f"a rating factor must be finite ({UNKNOWN})"
NOT_A_NUMBER = ("is not a number (a number here is digits with a decimal point and an exponent at most, e.g. 0.75 "
                "or 1e-3)")
BEYOND_FLOAT32 = "is beyond the float32 range the model reads (at most about 3.4e38 either way)"
# What spreadsheets, R, SAS and databases write for a value they do not know; compared in lower case.
UNKNOWN_WORDS = frozenset({"na", "n/a", "#n/a", "null", "none", "missing", "unknown", "?", ".", "-", "nan"})
# An unknown claim count or exposure has no missing cell to go to: the policy cannot be rated at all.
UNRATED = {"ClaimNb": "a policy whose claims are unknown cannot be rated: leave it out of the file",
           "Exposure": "a policy whose exposure is unknown cannot be rated: leave it out of the file"}


def usable(name, values, single, empty):
    """Which values of column `name` the model can be fitted and judged on, whether the policy would land in
    training or in the holdout: the library checks only the training rows, and a bad holdout row would turn the
    deviance into inf or nan without a word. `values` are float64 as written, `single` the float32 the model is
    given; an `empty` factor is a missing value."""
    with np.errstate(invalid="ignore"):
        finite = np.isfinite(single)
        if name == "ClaimNb":
            return finite & (values >= 0) & (values == np.floor(values))
        if name == "Exposure":
            return finite & (single > 0)
        if name == "Density":
            return empty | (finite & (single > 0))
        return empty | finite


def _float32(values):
    with np.errstate(over="ignore"):  # a number beyond float32 becomes an infinity, refused as such
        return values.astype(np.float32)


def field_problem(name, text):
    """What is wrong with one field of a numeric column, in words, or None."""
    if text == "" and name in NUMERIC:
        return None
    plain = NUMBER.fullmatch(text) is not None
    # A word for an unknown value is told what to write instead: an empty field, where the column may miss one.
    unknown = text.strip().lower() in UNKNOWN_WORDS
    hint = f"; {UNRATED[name]}" if unknown and name in UNRATED else ""
    if not plain and WORD.fullmatch(text) is None:
        return f"{text!r} {NOT_A_NUMBER}" + (hint or f"; {UNKNOWN}" if unknown else "")
    values = np.asarray([float(text)])
    single = _float32(values)
    if plain and not np.isfinite(single[0]):
        return f"{text!r} {BEYOND_FLOAT32}"
    if not usable(name, values, single, np.zeros(1, dtype=bool))[0]:
        return f"{text!r} cannot be used: {RULES.get(name, FACTOR_RULE)}{hint}"
    return None


def plain_text(text):
    """Whether every field of the text that float() reads is a NUMBER or a WORD, when no field spans lines."""
    return text.isascii() and NOT_PLAIN.search(text) is None


def _plain_column(texts):
    joined = "\n".join(texts)
    return joined.count("\n") == len(texts) - 1 and PLAIN.fullmatch(joined) is not None


def read_numbers(name, texts, plain=False):
    """The fields of a numeric column as float64 (an empty field as NaN), as float32, and which of them the job
    refuses, for whatever reason field_problem gives; `plain` when plain_text() holds of the file."""
    n = len(texts)
    if plain or _plain_column(texts):
        try:
            values = np.fromiter(map(float, texts), dtype=np.float64, count=n)
            single = _float32(values)
            return values, single, ~usable(name, values, single, np.zeros(n, dtype=bool))
        except ValueError:
            pass  # an empty field, or signs and points in no number's order: read field by field below
    forms = [NUMBER.fullmatch(t) is not None or WORD.fullmatch(t) is not None for t in texts]
    empty = np.fromiter((t == "" for t in texts), dtype=bool, count=n)
    values = np.fromiter((float(t) if ok else np.nan for t, ok in zip(texts, forms)), dtype=np.float64, count=n)
    single = _float32(values)
    # A number beyond float32 is an infinity to the model, refused by usable() as any infinity is.
    bad = ~np.asarray(forms, dtype=bool) & ~(empty & (name in NUMERIC))
    return values, single, bad | ~usable(name, values, single, empty)


# ---- The file -----------------------------------------------------------------------------------------------


@contextmanager
def collector_paused():
    """The csv module makes a list per line; collecting while 700,000 of them are made costs seconds."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


def _record_lines(text):
    """The line each record of `text` starts on, and the line after the last one read whole (where a broken
    record starts). Only needed where a quoted field spans lines or the quoting is broken: else record i starts
    on line i + 1."""
    reader = csv.reader(io.StringIO(text, newline=""), strict=True)
    starts, end = [], 0
    try:
        for _ in reader:
            starts.append(end + 1)
            end = reader.line_num
    except csv.Error:
        pass
    return np.asarray(starts, dtype=np.int64), end + 1


def read_records(raw):
    """The records of the file's bytes, the line each starts on (None when record i is on line i + 1), the
    problem that ended the reading early, as (line, words), or None, and whether plain_text() holds. Bytes that
    are not UTF-8 end the text at the start of their line; broken quoting ends the records there."""
    broken = None
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        start = raw.rfind(b"\n", 0, e.start) + 1
        broken = (raw.count(b"\n", 0, start) + 1,
                  f"holds bytes that are not UTF-8 text ({raw[e.start:e.end].hex(' ')} at byte {e.start - start + 1} "
                  "of the line); save the file as UTF-8")
        text = raw[:start].decode("utf-8")
    text = text.removeprefix("\ufeff")  # a byte-order mark, whichever column comes first
    reader = csv.reader(io.StringIO(text, newline=""), strict=True)
    records = []
    try:
        records.extend(reader)
        quoting = None
    except csv.Error as e:
        quoting = str(e)
    lines = None
    if quoting is not None or reader.line_num != len(records):
        lines, after = _record_lines(text)
        if quoting is not None:
            broken = (int(after), f"is not CSV as the standard writes it: {quoting} (a field with a comma, a quote "
                                  "or a line end is written in double quotes, its quotes doubled)")
    # Blank lines that end the file are where an editor left them; a blank line among the policies is refused.
    if broken is None:
        while records and not records[-1]:
            records.pop()
    return records, lines, broken, lines is None and plain_text(text)


def read_fremtpl2(path):
    """The freMTPL2freq policies of the file at `path`: the numeric factors as float32 (an empty field as a missing
    value, Density as its logarithm), the others as labels. A file that is not such a CSV, or with a line the
    model cannot use, raises DataError naming the path, the first such line and its first offending column."""
    path = Path(path)
    if not path.exists():
        raise DataError(f"{path}: no such file; {EXPECTED}, or give --synthetic ROWS to run on a generated "
                        "portfolio")
    if path.is_dir():
        raise DataError(f"{path} is a folder; expected the freMTPL2freq CSV file itself (plain, gzip or zip)")
    try:
        raw = path.read_bytes()
        if raw[:4] in ZIP_MAGICS:
            raw = zip_member(path, raw)
        if raw[:2] == GZIP_MAGIC:
            raw = gzip.decompress(raw)
    except (OSError, EOFError, zlib.error) as e:
        raise DataError(f"{path}: cannot be read ({getattr(e, 'strerror', None) or e}); {EXPECTED}") from None
    if not raw:
        raise DataError(f"{path} is empty; {EXPECTED}")
    separator = other_separator(raw)
    if separator:
        raise DataError(f"{path} has its fields separated by {separator}, as a spreadsheet set to decimal commas "
                        "saves them; the job reads comma-separated files with a '.' decimal point")
    with collector_paused():
        # The records are made and dropped inside, so that no collection ever walks them.
        return _portfolio(path, raw)


# Members of a zip archive that are not files a user put there: the resource forks macOS adds.
ZIP_METADATA = "__MACOSX/"
# The members that make a zip archive a spreadsheet workbook rather than an archive of files.
WORKBOOKS = {("[Content_Types].xml", "xl/workbook.xml"): "an Excel workbook (xlsx)",
             ("mimetype", "content.xml"): "an OpenDocument spreadsheet (ods)"}


def _listed(names, most=4):
    """'a.csv', 'a.csv and b.txt', 'a.csv, b.txt, c.txt, d.txt and 3 more'."""
    shown = names[:most] + ([f"{len(names) - most} more"] if len(names) > most else [])
    return ", ".join(shown[:-1]) + " and " + shown[-1] if len(shown) > 1 else shown[0]


def zip_member(path, raw):
    """The bytes of the one file a zip archive holds; DataError when it holds none or several (named), when it
    is a spreadsheet workbook, or when that file cannot be unpacked."""
    try:
        with zipfile.ZipFile(io.BytesIO(raw)) as archive:
            files = [m for m in archive.infolist() if not m.is_dir() and not m.filename.startswith(ZIP_METADATA)]
            names = [m.filename for m in files]
            workbook = next((what for marks, what in WORKBOOKS.items() if set(marks) <= set(names)), None)
            if workbook:
                raise DataError(f"{path} is {workbook}, not a CSV; save its sheet as CSV (comma-separated, UTF-8)")
            if len(files) != 1:
                holds = "no file" if not files else f"{len(files)} files ({_listed(names)})"
                raise DataError(f"{path} is a zip archive holding {holds}; expected one holding the freMTPL2freq "
                                "CSV alone")
            member = archive.read(files[0])
    except (zipfile.BadZipFile, NotImplementedError, RuntimeError, EOFError, zlib.error) as e:
        # A broken or truncated archive, a packing method zipfile lacks, a password-protected file.
        raise DataError(f"{path}: cannot be read as a zip archive ({e}); {EXPECTED}") from None
    if member[:4] in ZIP_MAGICS:
        raise DataError(f"{path} is a zip archive holding {names[0]}, itself a zip archive; {EXPECTED}")
    return member


# Separators a spreadsheet may write instead of commas, and how a message names them.
SEPARATORS = {";": "';'", "\t": "tabs"}


def other_separator(raw):
    """How the header line separates its fields, when it holds every column the job reads only once split at a
    separator other than the comma (a quoted header included); else None."""
    first = raw[:raw.find(b"\n")] if b"\n" in raw else raw
    header = first.decode("utf-8", "replace").removeprefix("\ufeff").rstrip("\r")

    def names(separator):
        return {field.strip().strip('"') for field in header.split(separator)}

    if set(DATA_COLUMNS) <= names(","):
        return None
    return next((words for separator, words in SEPARATORS.items() if set(DATA_COLUMNS) <= names(separator)), None)


def _portfolio(path, raw):
    records, lines, broken, plain = read_records(raw)

    def line(i):
        return i + 1 if lines is None else int(lines[i])

    def refuse(i, words):
        raise DataError(f"{path}: line {line(i)}{words}")

    if not records:
        if broken:
            raise DataError(f"{path}: line {broken[0]} {broken[1]}")
        raise DataError(f"{path} holds only blank lines; {EXPECTED}")
    header = records[0]
    missing = [name for name in DATA_COLUMNS if name not in header]
    if missing:
        if not header:
            refuse(0, f" is blank where the header should be; {EXPECTED}")
        raise DataError(f"{path} is not the freMTPL2freq frequency data: it lacks the column"
                        f"{'s' if len(missing) > 1 else ''} {', '.join(missing)} (its header: {', '.join(header)})")
    del records[0]
    if not records and broken is None:
        raise DataError(f"{path} holds no policies, only its header")
    return _policies(path, header, records, lines, broken, plain, refuse)


def _policies(path, header, data, lines, broken, plain, refuse):
    """The Portfolio of the records below the header, or DataError for the first line the job cannot rate:
    a blank line, a line with too few or too many fields, the header repeated, a field it cannot use."""
    width = len(header)
    widths = np.fromiter(map(len, data), dtype=np.int64, count=len(data))
    wrong = np.flatnonzero(widths != width)
    whole = int(wrong[0]) if len(wrong) else len(data)  # the records before the first of the wrong width
    columns = list(zip(*(data if whole == len(data) else data[:whole]))) if whole else [()] * width
    numbers, first_bad = {}, whole
    for name in ["ClaimNb", "Exposure"] + NUMERIC:
        numbers[name] = read_numbers(name, columns[header.index(name)], plain)
        bad = np.flatnonzero(numbers[name][2])
        if len(bad):
            first_bad = min(first_bad, int(bad[0]))
    if first_bad < whole:
        record = data[first_bad]
        if record == header:
            refuse(first_bad + 1, " repeats the header line; a file holds one header, on its first line")
        for name in header:  # the file's column order
            if name in numbers and numbers[name][2][first_bad]:
                refuse(first_bad + 1, f", column {name}: {field_problem(name, record[header.index(name)])}")
    if whole < len(data):
        if not data[whole]:
            refuse(whole + 1, " is blank; a line holds one policy")
        refuse(whole + 1, f" has {widths[whole]} field{'s' if widths[whole] != 1 else ''} where the header has "
                          f"{width}")
    if broken is not None:
        raise DataError(f"{path}: line {broken[0]} {broken[1]}")

    # The numbers as the file writes them (Density before its logarithm), for bounds in the file's own units.
    written = np.column_stack([numbers[name][0] for name in NUMERIC])
    x = np.column_stack([numbers[name][1] for name in NUMERIC])
    # Density spans four orders of magnitude; its logarithm is the usual rating variable.
    x[:, NUMERIC.index("Density")] = np.log(x[:, NUMERIC.index("Density")])
    kept = Portfolio("freMTPL2freq", f"freMTPL2freq ({path})", np.ascontiguousarray(x, dtype=np.float32),
                     [list(columns[header.index(name)]) for name in CATEGORICAL], numbers["ClaimNb"][1],
                     numbers["Exposure"][1], path=path, lines=None if lines is None else lines[1:])
    kept.written = written
    return kept
