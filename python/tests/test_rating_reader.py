"""The main job's reader, examples/rating_data.py, on files a user may give by mistake: each is refused saying what
it is and what to do, in one printable line; the columns it needs are found or their near misses named; a word for
an unknown value is refused in every factor alike; and the book is called by its file."""

import bz2
import gzip
import io
import lzma
import tarfile

import numpy as np
import pytest

from test_rating_example import FREQ_HEADER, csv_bytes, freq_rows, rating_data, rating_example, refusal, spoil, zipped

HINT = "leave the field empty for an unknown value"
GOOD = csv_bytes([FREQ_HEADER] + freq_rows(5))


def tarred(content, gz=False):
    """A tar archive holding one CSV, as tar -c (or tar -cz) writes it."""
    archive = io.BytesIO()
    with tarfile.open(fileobj=archive, mode="w:gz" if gz else "w", format=tarfile.GNU_FORMAT) as tar:
        info = tarfile.TarInfo("freMTPL2freq.csv")
        info.size, info.mtime = len(content), 1_700_000_000
        tar.addfile(info, io.BytesIO(content))
    return archive.getvalue()


UNPACK = "or pack the CSV with gzip or zip, which the job reads"
OTHER_KINDS = [
    # what the file holds, what the error line says after the path
    (tarred(GOOD), " is a tar archive, not a CSV; unpack it (tar -xf) and give the job the CSV it holds"),
    (tarred(GOOD, gz=True), " is a gzip file holding a tar archive, not a CSV; unpack it (tar -xf)"),
    (zipped([("book.tar", tarred(GOOD))]), " is a zip archive holding book.tar, a tar archive, not a CSV"),
    (b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + bytes(504),
     " is an Excel 97-2003 workbook (xls) or another Office file of that format, not a CSV; save its sheet as CSV "
     "(comma-separated, UTF-8)"),
    (bz2.compress(GOOD), f" is a file packed by bzip2, not a CSV; unpack it (bunzip2) {UNPACK}"),
    (bz2.compress(b""), " is a file packed by bzip2, not a CSV"),
    (lzma.compress(GOOD), f" is a file packed by xz, not a CSV; unpack it (unxz) {UNPACK}"),
    (gzip.compress(lzma.compress(GOOD), mtime=0), " is a gzip file holding a file packed by xz, not a CSV"),
    (b"\x28\xb5\x2f\xfd\x24\x0d\x69\x00\x00" + GOOD, f" is a file packed by zstd, not a CSV; unpack it (unzstd) "
                                                     f"{UNPACK}"),
    (b"7z\xbc\xaf\x27\x1c\x00\x04" + bytes(24), f" is a 7z archive, not a CSV; unpack it and give the job the CSV it "
                                                f"holds, {UNPACK}"),
    (b"Rar!\x1a\x07\x01\x00" + bytes(24), " is a RAR archive, not a CSV"),
    # Bytes of no known kind: the header is quoted with its control bytes as escapes, and not at length.
    (bytes(441) + b"\x1b[2J,\x07\n", " is not the freMTPL2freq frequency data: it lacks the columns ClaimNb, "
                                     "Exposure, VehPower, VehAge, DrivAge, BonusMalus, Density, Area, VehBrand, "
                                     "VehGas, Region (its header: " + "\\x00" * 50 + "...)"),
    (b"\x1b[31mIDpol,Claims\r\n", " is not the freMTPL2freq frequency data: it lacks the columns ClaimNb"),
    (zipped([("a\x1b[2J.csv", b""), ("b.csv", b"")]),
     " is a zip archive holding 2 files (a\\x1b[2J.csv and b.csv)"),
]


@pytest.mark.parametrize("content, said", OTHER_KINDS, ids=["tar", "tar.gz", "tar in zip", "xls", "bzip2",
                                                            "empty bzip2", "xz", "xz in gzip", "zstd", "7z", "rar",
                                                            "NUL bytes", "escape", "escape in zip names"])
def test_a_file_of_another_kind_is_named_with_what_to_do(tmp_path, capsys, content, said):
    assert refusal(tmp_path, capsys, content).startswith(said)


def test_a_csv_is_not_taken_for_a_tar_archive_by_a_mark_in_its_text(tmp_path):
    """A tar archive's mark sits at byte 257: a label there that reads 'ustar ' leaves the file a CSV."""
    first = "0,1,0.5,D,4,0,18,50,B1,Regular,100,"
    label = "x" * (257 - len(FREQ_HEADER + "\n" + first)) + "ustar R"
    path = tmp_path / "book.csv"
    path.write_bytes(csv_bytes([FREQ_HEADER, first + label] + freq_rows(3)))
    assert path.read_bytes()[257:263] == b"ustar "
    assert rating_data.read_fremtpl2(path).cat_x[rating_data.CATEGORICAL.index("Region")][0] == label


LOWER = FREQ_HEADER.lower()
HEADERS = [
    # the header line, what the error line says after the path
    (FREQ_HEADER.replace(",Exposure", "").replace(",", ";"),
     " has its fields separated by ';', as a spreadsheet set to decimal commas saves them; the job reads "
     "comma-separated files with a '.' decimal point, and, split at ';', it lacks the column Exposure (its header: "
     "IDpol, ClaimNb, Area, "),
    (FREQ_HEADER.replace(",", "\t"),
     " has its fields separated by tabs, as a tab-separated export (TSV, or a spreadsheet's text format) writes "
     "them; the job reads comma-separated files with a '.' decimal point"),
    (LOWER.replace(",", "\t"), " has its fields separated by tabs"),
    (LOWER, ": its header names 11 columns the job reads in another case ('claimnb' for ClaimNb, 'exposure' for "
            "Exposure, 'area' for Area, "),
    (FREQ_HEADER.replace(",", ", "), ": its header names 11 columns the job reads with spaces around them "
                                     "(' ClaimNb' for ClaimNb, ' Exposure' for Exposure, "),
    (FREQ_HEADER.replace("Region", "region ").replace("VehGas", "Fuel"),
     " is not the freMTPL2freq frequency data: it lacks the column VehGas (its header: IDpol, ClaimNb, Exposure, "
     "Area, VehPower, VehAge, DrivAge, BonusMalus, VehBrand, Fuel, Density, region ), and it names the column the "
     "job reads in another case or with spaces around them ('region ' for Region); column names are matched as "
     "written"),
    (FREQ_HEADER + ",Exposure", ": its header names Exposure twice (columns 3 and 13); the job reads each of its "
                                "columns from one place: keep one of each"),
    (FREQ_HEADER + ",Area,Exposure,Area", ": its header names Exposure twice (columns 3 and 14) and Area 3 times "
                                          "(columns 4, 13 and 15)"),
    # One field past what the csv module reads, whichever separator is tried.
    ("x" * 200_000, ": line 1 is not CSV as the standard writes it: field larger than field limit"),
]


@pytest.mark.parametrize("header, said", HEADERS, ids=["semicolons lacking a column", "tabs", "tabs, lower case",
                                                       "lower case", "spaces", "lacking and near", "repeated",
                                                       "repeated twice and 3 times", "one huge field"])
def test_a_header_the_job_cannot_read_is_told_what_is_wrong_with_it(tmp_path, capsys, header, said):
    separator = "\t" if "\t" in header else ";" if ";" in header else ","
    width = len(header.split(separator))
    rows = [separator.join(row.split(",")[:width] + ["1"] * (width - 12)) for row in freq_rows(3)]
    content = "\n".join([header] + rows).encode() + b"\n"
    said_here = refusal(tmp_path, capsys, content)
    assert said_here.startswith(said), said_here


def test_a_column_passed_over_may_repeat_and_is_not_refused(tmp_path):
    path = tmp_path / "book.csv"
    path.write_bytes(csv_bytes([FREQ_HEADER + ",IDpol,"] + [row + ",7," for row in freq_rows(3)]))
    assert rating_data.read_fremtpl2(path).passed_over == ["IDpol", "IDpol", ""]


LABELS = sorted(rating_data.UNKNOWN_WORDS) + ["NA", "NULL", "N/A", " na ", "Null"]


@pytest.mark.parametrize("column", rating_data.NUMERIC + rating_data.CATEGORICAL)
def test_a_word_for_an_unknown_value_is_refused_in_every_factor_with_the_hint_its_column_takes(tmp_path, column):
    """An empty number is a missing value, so a number column is told to leave the field empty; an empty label is a
    label like any other, so a label column is told what an empty field does there, and not that it is missing."""
    rows = freq_rows(4)
    for word in LABELS:
        path = tmp_path / "book.csv"
        path.write_bytes(csv_bytes([FREQ_HEADER] + spoil(rows, 2, column, word)))
        with pytest.raises(rating_data.DataError) as error:
            rating_data.read_fremtpl2(path)
        said = str(error.value)
        assert said.startswith(f"{path}: line 4, column {column}: {word!r} "), said
        assert (HINT in said) == (column in rating_data.NUMERIC), said
        if column in rating_data.CATEGORICAL:
            assert said.endswith(f"{word!r} is a word for an unknown value, not a label; write the label, or leave "
                                 "the field empty to rate every policy without a label alike: an empty label is a "
                                 "label like any other, not a missing value"), said
    # What the hints say of an empty field holds: a missing number, the empty label.
    path = tmp_path / "book.csv"
    path.write_bytes(csv_bytes([FREQ_HEADER] + spoil(rows, 2, column, "")))
    data = rating_data.read_fremtpl2(path)
    if column in rating_data.NUMERIC:
        assert np.isnan(data.x[2, rating_data.NUMERIC.index(column)])
    else:
        assert data.cat_x[rating_data.CATEGORICAL.index(column)][2] == ""


def test_labels_that_only_hold_such_a_word_stay_labels_and_the_first_bad_line_is_named(tmp_path):
    rows = freq_rows(40)
    kept = ["NAB", "R.11", "Unknownville", "", "n/a/2", "Nonesuch"]
    labelled = rows[:]
    for i, label in enumerate(kept):
        labelled = spoil(labelled, i, "Region", label)
    path = tmp_path / "book.csv"
    path.write_bytes(csv_bytes([FREQ_HEADER] + labelled))
    region = rating_data.read_fremtpl2(path).cat_x[rating_data.CATEGORICAL.index("Region")]
    assert region[:len(kept)] == kept

    # Whatever the kind of problem, the first line is named, and on it the first column in the file's order.
    cases = [([(30, "VehGas", "NULL"), (31, "VehPower", "x")], "line 32, column VehGas: 'NULL'"),
             ([(30, "VehGas", "NULL"), (20, "Exposure", "0")], "line 22, column Exposure: '0'"),
             ([(30, "VehGas", "NULL"), (30, "Area", "?")], "line 32, column Area: '?'"),
             ([(30, "Region", "."), (30, "Density", "-1")], "line 32, column Density: '-1'")]
    for spoiled, said in cases:
        lines = rows
        for row, column, text in spoiled:
            lines = spoil(lines, row, column, text)
        path.write_bytes(csv_bytes([FREQ_HEADER] + lines))
        with pytest.raises(rating_data.DataError) as error:
            rating_data.read_fremtpl2(path)
        assert str(error.value).startswith(f"{path}: {said}"), str(error.value)


NAMES = [
    # the file's name, its header, how it is packed, what the book is called, the columns passed over
    ("freMTPL2freq.csv.gz", FREQ_HEADER, "gzip", "freMTPL2freq", "IDpol"),
    ("motor book 2024.v2.CSV", FREQ_HEADER + ",Notes,", None, "motor book 2024.v2", "IDpol, Notes, (unnamed)"),
    ("policies.zip", FREQ_HEADER.removeprefix("IDpol,"), "zip", "policies", None),
]


@pytest.mark.parametrize("name, header, pack, book, passed_over", NAMES, ids=["gzip", "plain", "zip"])
def test_the_book_is_called_by_its_file_and_columns_passed_over_are_named(tmp_path, capsys, monkeypatch, name,
                                                                           header, pack, book, passed_over):
    titles = []
    monkeypatch.setattr(rating_example, "draw_rating_tables", lambda *a, **k: titles.append(a[5]))
    extra = header.count(",") - FREQ_HEADER.count(",")
    rows = [(row + ",x" * extra).removeprefix(f"{i}," if extra < 0 else "") for i, row in enumerate(freq_rows(3000))]
    path = tmp_path / name
    path.write_bytes(csv_bytes([header] + rows, pack=pack))
    assert rating_example.main(["rating_example.py", str(path), "--trees", "3", "--out", str(tmp_path)]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == f"data: {book} ({path})"
    passed = [line for line in lines if line.startswith("columns passed over")]
    assert passed == ([f"columns passed over: {passed_over}"] if passed_over else [])
    (title,) = titles
    assert f" on {book}: base rate " in title and "freMTPL2freq" not in title.replace(book, "")
