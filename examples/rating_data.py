"""The main job's data: the frequency CSV, plain, gzip or alone in a zip archive (told by its first bytes, not its name,
as are the other kinds of file a user may give by mistake), read by the csv module as the standard has it (quoted
fields, LF or CRLF line ends, a byte-order mark), into a Portfolio. The lines are checked in file order, so that the
first line the job cannot rate is the one named, with its first offending column and what is wrong there."""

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

from rating_cells import RARE_LABEL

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
    def __init__(self, name, source, x, cat_x, claims, exposure, synthetic=False, path=None, rows=None, lines=None,
                 passed_over=()):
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
        self.passed_over = list(passed_over)  # the file's columns the job does not read, in the file's order

    def __len__(self):
        return len(self.claims)

    def take(self, rows):
        # The label lists are picked through object arrays, which is much faster than a Python loop.
        return Portfolio(self.name, self.source, np.ascontiguousarray(self.x[rows]),
                         [np.asarray(col, dtype=object)[rows].tolist() for col in self.cat_x],
                         self.claims[rows], self.exposure[rows], self.synthetic, self.path, self.rows[rows],
                         self.lines, self.passed_over)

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
# An empty label field is no missing value: it is the empty label, priced as a label like any other.
UNKNOWN_LABEL = ("write the label, or leave the field empty to rate every policy without a label alike: an empty "
                 "label is a label like any other, not a missing value")
# The library names the level of the labels it folds together for too little weight so, and refuses a training
# label of that name without saying where it is: the job refuses it on its line, wherever the policy lands.
RESERVED_LABEL = ("is the name the library gives the level of rare labels (folded together for too little weight), "
                  "not a label of the data; give the label another name")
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


def unknown_label(text):
    """Whether a label is a word for an unknown value, which would otherwise become a cell of its own priced as
    if it were a label like any other."""
    return text.strip().lower() in UNKNOWN_WORDS


def label_problem(text):
    """What is wrong with one field of a label column, in words, or None."""
    if unknown_label(text):
        return f"{text!r} is a word for an unknown value, not a label; {UNKNOWN_LABEL}"
    if text == RARE_LABEL:
        return f"{text!r} {RESERVED_LABEL}"
    return None


def refused_labels(texts):
    """Which fields of a label column the job refuses (label_problem). The labels of a column are few, so each is
    looked at once."""
    refused = {label for label in set(texts) if label_problem(label) is not None}
    if not refused:
        return np.zeros(len(texts), dtype=bool)
    return np.fromiter((t in refused for t in texts), dtype=bool, count=len(texts))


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
        member = None
        if raw[:4] in ZIP_MAGICS:
            member, raw = zip_member(path, raw)
        packed = raw[:2] == GZIP_MAGIC
        if packed:
            raw = gzip.decompress(raw)
    except (OSError, EOFError, zlib.error) as e:
        raise DataError(f"{path}: cannot be read ({getattr(e, 'strerror', None) or e}); {EXPECTED}") from None
    foreign = other_kind(raw)
    if foreign:
        what, todo = foreign
        if packed:
            what = f"a gzip file holding {what}"
        if member is not None:
            what = f"a zip archive holding {shown(member)}, {what}"
        raise DataError(f"{path} is {what}, not a CSV; {todo}")
    if not raw:
        raise DataError(f"{path} is empty; {EXPECTED}")
    separated = other_separator(raw)
    if separated:
        raise DataError(f"{path} has its fields separated by {separated}")
    with collector_paused():
        # The records are made and dropped inside, so that no collection ever walks them.
        return _portfolio(path, raw)


# Suffixes that say how a file is written or packed rather than which book it holds.
FILE_SUFFIXES = (".csv", ".txt", ".gz", ".gzip", ".zip")


def book_name(path):
    """What the output and the picture's title call the book in the file: the file's name less the suffixes
    that say how it is written or packed (freMTPL2freq.csv.gz is freMTPL2freq)."""
    name = path.name
    while True:
        suffix = next((s for s in FILE_SUFFIXES if name.lower().endswith(s) and len(name) > len(s)), None)
        if suffix is None:
            return name
        name = name[:-len(suffix)]


def shown(text, most=200):
    """Text from the file as a message may quote it: characters that are not printable (NUL, escape, line ends)
    as escapes, so that none acts on the terminal, and at most `most` characters of it."""
    text = "".join(c if c.isprintable() else repr(c)[1:-1] for c in text[:most + 1])
    return text[:most] + "..." if len(text) > most else text


def column_names(names):
    """Column names from a header as a line of output shows them: as shown(), an empty one as (unnamed)."""
    return ", ".join(shown(name) if name else "(unnamed)" for name in names)


def tar_archive(raw):
    """Whether the bytes begin with a tar archive's first member header: the mark of the POSIX (ustar NUL) or GNU
    (ustar space) layout at byte 257, and the header's checksum, the sum of its bytes with the checksum's own
    eight counted as spaces, so that no text is taken for one."""
    if raw[257:262] != b"ustar" or len(raw) < 512:
        return False
    try:
        stored = int(raw[148:156].replace(b"\0", b" ").strip() or b"x", 8)
    except ValueError:
        return False
    return stored == sum(raw[:148]) + 8 * ord(" ") + sum(raw[156:512])


# Files that are not text, told by their first bytes as gzip and zip are: what each is and what to do with it. No
# header of policies begins with one of these marks; the tar archive's, far into its first block, is checked with
# that block's checksum.
PACK_AGAIN = "or pack the CSV with gzip or zip, which the job reads"
OTHER_KINDS = [
    (re.compile(rb"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1").match,
     "an Excel 97-2003 workbook (xls) or another Office file of that format",
     "save its sheet as CSV (comma-separated, UTF-8)"),
    # The stream header, then the first block's mark or, for an empty stream, the end mark.
    (re.compile(rb"BZh[1-9](?:1AY&SY|\x17rE8P\x90)").match, "a file packed by bzip2",
     f"unpack it (bunzip2) {PACK_AGAIN}"),
    (re.compile(rb"\xfd7zXZ\x00").match, "a file packed by xz", f"unpack it (unxz) {PACK_AGAIN}"),
    (re.compile(rb"\x28\xb5\x2f\xfd").match, "a file packed by zstd", f"unpack it (unzstd) {PACK_AGAIN}"),
    (re.compile(rb"7z\xbc\xaf\x27\x1c").match, "a 7z archive",
     f"unpack it and give the job the CSV it holds, {PACK_AGAIN}"),
    (re.compile(rb"Rar!\x1a\x07").match, "a RAR archive",
     f"unpack it and give the job the CSV it holds, {PACK_AGAIN}"),
    (tar_archive, "a tar archive", "unpack it (tar -xf) and give the job the CSV it holds"),
]


def other_kind(raw):
    """(what the bytes are, what to do) for a file of a kind the job does not read, told by its first bytes;
    else None."""
    return next(((what, todo) for begins, what, todo in OTHER_KINDS if begins(raw)), None)


# Members of a zip archive that are not files a user put there: the resource forks macOS adds.
ZIP_METADATA = "__MACOSX/"
# The members that make a zip archive a spreadsheet workbook rather than an archive of files.
WORKBOOKS = {("[Content_Types].xml", "xl/workbook.xml"): "an Excel workbook (xlsx)",
             ("mimetype", "content.xml"): "an OpenDocument spreadsheet (ods)"}


def _listed(names, most=4):
    """'a.csv', 'a.csv and b.txt', 'a.csv, b.txt, c.txt, d.txt and 3 more'."""
    parts = names[:most] + ([f"{len(names) - most} more"] if len(names) > most else [])
    return ", ".join(parts[:-1]) + " and " + parts[-1] if len(parts) > 1 else parts[0]


def zip_member(path, raw):
    """The name and the bytes of the one file a zip archive holds; DataError when it holds none or several
    (named), when it is a spreadsheet workbook, or when that file cannot be unpacked."""
    try:
        with zipfile.ZipFile(io.BytesIO(raw)) as archive:
            files = [m for m in archive.infolist() if not m.is_dir() and not m.filename.startswith(ZIP_METADATA)]
            names = [m.filename for m in files]
            workbook = next((what for marks, what in WORKBOOKS.items() if set(marks) <= set(names)), None)
            if workbook:
                raise DataError(f"{path} is {workbook}, not a CSV; save its sheet as CSV (comma-separated, UTF-8)")
            if len(files) != 1:
                holds = "no file" if not files else f"{len(files)} files ({_listed([shown(n) for n in names])})"
                raise DataError(f"{path} is a zip archive holding {holds}; expected one holding the freMTPL2freq "
                                "CSV alone")
            member = archive.read(files[0])
    except (zipfile.BadZipFile, NotImplementedError, RuntimeError, EOFError, zlib.error) as e:
        # A broken or truncated archive, a packing method zipfile lacks, a password-protected file.
        raise DataError(f"{path}: cannot be read as a zip archive ({e}); {EXPECTED}") from None
    if member[:4] in ZIP_MAGICS:
        raise DataError(f"{path} is a zip archive holding {shown(names[0])}, itself a zip archive; {EXPECTED}")
    return names[0], member


# Separators a spreadsheet or another program may write instead of commas: how a message names them, and what
# writes them.
SEPARATORS = {";": ("';'", "as a spreadsheet set to decimal commas saves them"),
              "\t": ("tabs", "as a tab-separated export (TSV, or a spreadsheet's text format) writes them")}


def other_separator(raw):
    """How the header line separates its fields, in words, when another separator than the comma splits it into
    more of the columns the job reads (spaces around a name, quotes and case aside), with what else its header
    lacks; else None."""
    first = raw[:raw.find(b"\n")] if b"\n" in raw else raw
    header = first.decode("utf-8", "replace").removeprefix("\ufeff").rstrip("\r")

    def fields(separator):
        try:
            return next(csv.reader([header], delimiter=separator))
        except csv.Error:  # e.g. a field past the csv module's limit, which the reading of the records names
            return header.split(separator)

    def found(separator):
        wanted = {name.casefold() for name in DATA_COLUMNS}
        return len(wanted & {field.strip().strip('"').casefold() for field in fields(separator)})

    best = max(SEPARATORS, key=found)
    if found(best) <= found(","):
        return None
    words, how = SEPARATORS[best]
    lacks = lacking(fields(best))
    return (f"{words}, {how}; the job reads comma-separated files with a '.' decimal point" +
            (f", and, split at {words}, {lacks}" if lacks else ""))


def lacking(header):
    """What the header lacks of the columns the job reads, in words, with the fields that are such a column but
    for their case or spaces around them, which the job does not take for it; None when it lacks none. The words
    begin with "it lacks" when some column is not there in any form."""
    missing = [name for name in DATA_COLUMNS if name not in header]
    if not missing:
        return None
    near = {}
    for field in header:
        for name in missing:
            if field.strip().casefold() == name.casefold():
                near.setdefault(name, field)
    far = [name for name in missing if name not in near]
    words = []
    if far:
        words.append(f"it lacks the column{'s' if len(far) > 1 else ''} {', '.join(far)} (its header: "
                     f"{shown(', '.join(header))})")
    if near:
        cased = any(field.strip() != name for name, field in near.items())
        spaced = any(field != field.strip() for field in near.values())
        kinds = " or ".join(kind for kind, found in [("in another case", cased),
                                                      ("with spaces around them", spaced)] if found)
        columns = "the column" if len(near) == 1 else f"{len(near)} columns"
        listing = ", ".join(f"{shown(repr(field))} for {name}" for name, field in near.items())
        words.append(f"{'it' if far else 'its header'} names {columns} the job reads {kinds} ({listing}); column "
                     "names are matched as written")
    return ", and ".join(words)


def repeated(header):
    """The columns the job reads that the header names more than once, in words, with their places; or None."""
    places = {name: [i + 1 for i, field in enumerate(header) if field == name] for name in DATA_COLUMNS}
    twice = [f"{name} {'twice' if len(at) == 2 else f'{len(at)} times'} (columns "
             f"{_listed([str(i) for i in at], len(at))})" for name, at in places.items() if len(at) > 1]
    return _listed(twice, len(twice)) if twice else None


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
    lacks = lacking(header)
    if lacks:
        if not header:
            refuse(0, f" is blank where the header should be; {EXPECTED}")
        if lacks.startswith("it lacks"):
            raise DataError(f"{path} is not the freMTPL2freq frequency data: {lacks}")
        raise DataError(f"{path}: {lacks}")
    twice = repeated(header)
    if twice:
        raise DataError(f"{path}: its header names {twice}; the job reads each of its columns from one place: keep "
                        "one of each")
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
    numbers, refused, first_bad = {}, {}, whole
    for name in ["ClaimNb", "Exposure"] + NUMERIC:
        numbers[name] = read_numbers(name, columns[header.index(name)], plain)
        refused[name] = numbers[name][2]
    for name in CATEGORICAL:
        refused[name] = refused_labels(columns[header.index(name)])
    for bad in refused.values():
        bad = np.flatnonzero(bad)
        if len(bad):
            first_bad = min(first_bad, int(bad[0]))
    if first_bad < whole:
        record = data[first_bad]
        if record == header:
            refuse(first_bad + 1, " repeats the header line; a file holds one header, on its first line")
        for name in header:  # the file's column order
            if name in refused and refused[name][first_bad]:
                text = record[header.index(name)]
                refuse(first_bad + 1, f", column {name}: "
                                      f"{field_problem(name, text) if name in numbers else label_problem(text)}")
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
    book = book_name(path)
    kept = Portfolio(book, f"{book} ({path})", np.ascontiguousarray(x, dtype=np.float32),
                     [list(columns[header.index(name)]) for name in CATEGORICAL], numbers["ClaimNb"][1],
                     numbers["Exposure"][1], path=path, lines=None if lines is None else lines[1:],
                     passed_over=[field for field in header if field not in DATA_COLUMNS])
    kept.written = written
    return kept
