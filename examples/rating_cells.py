"""The rating tables of a fitted model read as a rating manual: the cells of each export axis named for a reader
(numbers by their bounds, labels by the labels that fall in them), where each policy falls, each factor's base
level (its cell with the most training exposure) and the basis that rebases every table on those levels."""

import json
import math
import re
from typing import NamedTuple

import numpy as np

# Density enters the model as its logarithm; a policy's value is shown in inhabitants per km2, as the data has it.
SHOWN_SCALE = {"Density": math.exp}

# The level every label below the encoder's minimum weight is folded into.
RARE_LABEL = "__kelvarion_rare__"


class LabelCells(NamedTuple):
    cell_of: dict  # every label the encoder knows, rare ones included -> its cell of the axis
    rare: frozenset  # the labels folded into the rare level
    unseen: int  # the cell of a label the encoder has never seen (it takes the encoder's base)


def label_cells(model_doc, axis):
    """The cell of a categorical export axis that each label falls in, or None for a numeric axis.

    Serving maps a label to its level's encoding (an unseen label to the encoder's base) and bins that value;
    a cell of the export holds the values above border c-2 and at or below border c-1, so the cell is one plus
    the number of borders strictly below the encoding. Both are f32 in the core and compared as f32 here.
    """
    encoders = model_doc["schema"]["cat_encoders"]["encoders"]
    encoder = next((e for e in encoders if e["raw"] == axis["raw"]), None)
    if encoder is None:
        return None
    borders = np.asarray(axis["borders"], dtype=np.float32)

    def cell(encoding):
        return 1 + int(np.searchsorted(borders, np.float32(encoding), side="left"))

    cell_of, rare = {}, set()
    for level in encoder["levels"]:
        for label in level["members"]:
            cell_of[label] = cell(level["encoding"])
        if level["label"] == RARE_LABEL:
            rare.update(level["members"])
    return LabelCells(cell_of, frozenset(rare), cell(encoder["base"]))


# An empty label is a label like any other; shown as nothing it would vanish from a list of a cell's labels.
EMPTY_LABEL = "(empty)"
# What a label cannot hold as it is shown, so that a cell's name parts into its labels one way only: the
# separators of a name's labels and parts, the quote and the escape.
_SEPARATING = re.compile(r'[,;"\\]')
# What a name says besides its labels: a label reading like one of these would be taken for it.
_NAME_WORDS = ("missing", "unseen labels")


def _shown_char(c):
    if c in '"\\':
        return "\\" + c
    return c if c.isprintable() else repr(c)[1:-1]


def label_text(label):
    """A label as the manual, the picture and the cells' names show it: the empty label named "(empty)"; a label
    that holds a comma, a semicolon, a double quote, a backslash or a character that is not printable (a line end,
    a control character), that starts or ends with a space (which a line cut at its end or a name's ", " would
    swallow: "B1 " is not "B1"), or that reads like a word of a name (one starting with "(" or "rare:", "missing",
    "unseen labels"), in double quotes, its quotes and backslashes escaped by a backslash and the characters that
    are not printable as Python writes them (\\n, \\x00). Every other label is shown as it is."""
    if not label:
        return EMPTY_LABEL
    if (_SEPARATING.search(label) is None and label.isprintable() and not label.startswith(("(", "rare:", " "))
            and not label.endswith(" ") and label not in _NAME_WORDS):
        return label
    return '"' + "".join(map(_shown_char, label)) + '"'


def share_text(share):
    """A variance share in percent to one decimal; a share that is not 0 never reads 0.0%."""
    text = f"{share:.1%}"
    return "<0.1%" if text == "0.0%" and share > 0 else text


def _natural(label):
    """Sort key that puts B2 before B10."""
    return [(0, int(part), "") if part.isdigit() else (1, 0, part) for part in re.split(r"(\d+)", label)]


def _number(v):
    return f"{v:,.0f}" if abs(v) >= 1000 else f"{v:.4g}"


class CellName(NamedTuple):
    """A cell's name in its parts, from which a place too small for the whole name shortens it: a numeric cell's
    bounds as text (`lower` None below the first border, `upper` None above the last), a label cell's labels as
    shown, the rare labels folded into it and whether a label unseen in training takes it, or a cell named by a
    word alone (`word`: "missing", "all", "(no label)")."""
    lower: str = None
    upper: str = None
    labels: tuple = ()
    rare: tuple = ()
    unseen: bool = False
    word: str = ""

    def text(self, labels=None, rare=None, more=0, more_rare=0):
        """The name, or with only `labels` and `rare` of its labels listed and "+N more" saying how many of each are
        left out (more, more_rare); a numeric cell's with `lower` and `upper` as they stand."""
        if self.word:
            return self.word
        if not (self.labels or self.rare or self.unseen):
            return (f"({self.lower}, {self.upper}]" if self.lower is not None and self.upper is not None
                    else f"<= {self.upper}" if self.upper is not None else f"> {self.lower}")
        listed = [(self.labels if labels is None else labels, more), (self.rare if rare is None else rare, more_rare)]
        parts = [", ".join(names) + (f" +{left} more" if left else "") for names, left in listed]
        parts[1] = "rare: " + parts[1] if parts[1] else ""
        return "; ".join(p for p in parts + (["unseen labels"] if self.unseen else []) if p)


def cell_name_parts(model_doc, axis, bounds=None):
    """One CellName per cell of an export axis (see cell_names)."""
    labels = label_cells(model_doc, axis)
    if labels is None:
        if bounds is None:
            from rating_files import border_bounds  # which imports this module: taken when first needed

            bounds = border_bounds(axis["name"], axis["borders"])
        if not bounds:
            return [CellName(word="missing"), CellName(word="all")]
        return ([CellName(word="missing")] + [CellName(lower=lo, upper=hi) for lo, hi in zip([None] + bounds, bounds)]
                + [CellName(lower=bounds[-1])])
    members = [[] for _ in range(axis["cells"])]
    for label, cell in labels.cell_of.items():
        members[cell].append(label)
    names = []
    for c, held in enumerate(members):
        held.sort(key=_natural)
        name = CellName(labels=tuple(label_text(m) for m in held if m not in labels.rare),
                        rare=tuple(label_text(m) for m in held if m in labels.rare), unseen=c == labels.unseen)
        names.append(name if name.labels or name.rare or name.unseen
                     else CellName(word="missing" if c == 0 else "(no label)"))
    return names


def cell_names(model_doc, axis, bounds=None):
    """One name per cell of an export axis: a numeric cell by its bounds, a categorical cell by its labels.

    A numeric cell's name states its bounds exactly as rating_cells.csv gives them: `bounds` are the factor's
    (Factor.bounds, from every policy the job read); without them, the bounds the borders give alone. Several
    labels of one cell are joined, the empty label named "(empty)"; labels folded together for their small weight
    are named "rare"; the cell an unseen label would take says so. Cell 0 is always "missing".
    """
    return [name.text() for name in cell_name_parts(model_doc, axis, bounds)]


# ---- Base levels: where each policy falls, and the cell of each factor that carries the most exposure --------


def axis_cells(model_doc, axis, portfolio):
    """The cell of an export axis each policy falls in, binned as serving bins it: a number by the borders
    (missing in cell 0, else one plus the borders strictly below it, compared as f32), a label by the cell of
    its level (an unseen label by the encoder's base)."""
    labels = label_cells(model_doc, axis)
    n_numeric = portfolio.x.shape[1]
    if labels is None:
        values = portfolio.x[:, axis["raw"]]
        cells = 1 + np.searchsorted(np.asarray(axis["borders"], dtype=np.float32), values, side="left")
        return np.where(np.isnan(values), 0, cells)
    column = portfolio.cat_x[axis["raw"] - n_numeric]
    return np.fromiter((labels.cell_of.get(label, labels.unseen) for label in column), dtype=np.int64,
                       count=len(column))


class Factor(NamedTuple):
    """One rating factor over the training policies, on the axis its tables share."""
    axis: dict
    cells: np.ndarray  # each training policy's cell
    exposure: np.ndarray  # training years at risk per cell
    policies: np.ndarray  # training policies per cell
    base: int  # the cell with the most exposure: the factor's base level
    bounds: list = None  # a numeric factor's upper bound per border in the data's units (rating_files.with_bounds)


def factors_of(model_doc, export, train):
    """Every factor some table uses, keyed by raw id; the base level is the cell with the most training exposure
    (the first such cell on a tie)."""
    factors = {}
    for table in export["tables"]:
        for axis in table["axes"]:
            if axis["raw"] in factors:
                continue
            cells = axis_cells(model_doc, axis, train)
            exposure = np.bincount(cells, weights=train.exposure.astype(np.float64), minlength=axis["cells"])
            policies = np.bincount(cells, minlength=axis["cells"])
            factors[axis["raw"]] = Factor(axis, cells, exposure, policies, int(np.argmax(exposure)))
    return factors


def rating_basis(export, factors):
    """The basis that puts every table on its cell at the base levels of its factors, as JSON text for `tables`.
    Three-way tables are included, so that a policy at every base level reads 1 in every table and the rebased
    intercept is its frequency; factored three-way effects cannot be rebased and are left out."""
    return json.dumps({"reference": [{"feature_set": t["feature_set"],
                                      "coord": [factors[raw].base for raw in t["feature_set"]]}
                                     for t in export["tables"]]})


def base_policy(train, factors):
    """One policy at every base level: the first training policy, each factor's value replaced by that of the
    first training policy in the factor's base cell."""
    policy = train.take([0])
    for raw, factor in factors.items():
        donor = int(np.flatnonzero(factor.cells == factor.base)[0])
        if raw < train.x.shape[1]:
            policy.x[0, raw] = train.x[donor, raw]
        else:
            policy.cat_x[raw - train.x.shape[1]][0] = train.cat_x[raw - train.x.shape[1]][donor]
    return policy


def policy_relativities(model_doc, export, portfolio):
    """The relativity of each policy's cell in each table, one row per table in export order."""
    cells = {}
    out = np.empty((len(export["tables"]), len(portfolio)))
    for k, table in enumerate(export["tables"]):
        flat = np.zeros(len(portfolio), dtype=np.int64)
        for axis in table["axes"]:
            if axis["raw"] not in cells:
                cells[axis["raw"]] = axis_cells(model_doc, axis, portfolio)
            flat = flat * axis["cells"] + cells[axis["raw"]]
        out[k] = np.asarray(table["relativities"], dtype=np.float64)[flat]
    return out


def alone_relativities(export, factors, raw):
    """What the model charges, relative to the base policy, when only factor `raw` moves from the base policy into
    each cell of its axis: the product of every table the factor enters (its main effect, two- and three-way
    tables), each read at that cell and at the other factors' base cells. Exact from the rebased tables, every
    other cell of which reads a value that the base policy's other factors never reach."""
    factor = factors[raw]
    out = np.ones(factor.axis["cells"])
    for table in export["tables"]:
        if raw in table["feature_set"]:
            rel = np.asarray(table["relativities"], dtype=np.float64).reshape(table["shape"])
            out *= rel[tuple(slice(None) if r == raw else factors[r].base for r in table["feature_set"])]
    return out


def without_policies(table, factor):
    """The cells of a main effect that no training and no holdout policy falls in."""
    return (np.asarray(table["support"], dtype=np.float64) == 0) & (factor.policies == 0)



def shown_cells(model_doc, axis):
    """The cells of an export axis worth showing a reader: all of a numeric axis, whose first cell takes the
    missing numbers; a label axis without its first cell, which no label can reach (an empty label is a label
    like any other, and every label's cell is one plus a count of borders)."""
    return range(1 if label_cells(model_doc, axis) is not None else 0, axis["cells"])


def count(n, noun, plural=None):
    """'1 table', '2 tables'."""
    return f"{n:,} {noun if n == 1 else plural or noun + 's'}"


class FactorUse(NamedTuple):
    """How one feature of the model enters the rating tables."""
    raw: int
    name: str
    main_effect: bool
    two_way: int  # the two-way tables that hold it
    three_way: int  # the three-way tables that hold it, factored three-way effects included


def factor_uses(model_doc, export):
    """Every feature of the model in raw order, with the tables it enters, so that a factor the tables never
    mention is still listed (and said to be unused) rather than silently missing from the manual."""
    sets = [t["feature_set"] for t in export["tables"]] + [f["feature_set"] for f in export.get("factored", [])]
    return [FactorUse(raw, name, [raw] in sets, sum(len(s) == 2 and raw in s for s in sets),
                      sum(len(s) == 3 and raw in s for s in sets))
            for raw, name in enumerate(model_doc["schema"]["feature_names"])]


def use_words(use):
    """How a factor enters the tables, in a few words: 'main effect, 3 two-way, 1 three-way', 'no main effect;
    2 two-way', or that the model does not use it."""
    inner = [f"{n} {k}" for n, k in [(use.two_way, "two-way"), (use.three_way, "three-way")] if n]
    if use.main_effect:
        return ", ".join(["main effect"] + inner)
    if inner:
        return "no main effect; " + ", ".join(inner)
    return "in no table: the model does not use it, its value never changes the price"
