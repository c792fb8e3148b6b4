"""The main job's picture: the largest main effects as relativity bars over the holdout policies per cell, the
largest two-way table as a heatmap, and a reading guide, drawn with matplotlib's file-only Agg backend."""

import io
import math
import re
import textwrap
import unicodedata

import matplotlib

matplotlib.use("Agg")  # files only: no display is needed or wanted

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from matplotlib.backends.backend_agg import FigureCanvasAgg  # noqa: E402
from matplotlib.colors import ListedColormap, LogNorm  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402
from matplotlib.font_manager import FontProperties  # noqa: E402
from matplotlib.lines import Line2D  # noqa: E402
from matplotlib.patches import Patch, Rectangle  # noqa: E402
from matplotlib.ticker import FixedLocator, FuncFormatter, NullLocator  # noqa: E402
from matplotlib.transforms import Bbox, ScaledTranslation, blended_transform_factory  # noqa: E402

from rating_cells import (EMPTY_LABEL, alone_relativities, cell_name_parts, cell_names, count,  # noqa: E402
                          factor_uses, label_cells, share_text, shown_cells, without_policies)
from rating_files import write_whole  # noqa: E402

# The page is as tall as what is drawn on it: the key, a row of inches for every three main effects, and the
# heatmap beside the reading guide (or the guide alone, as tall as its text). Six panels and a heatmap make
# 20 x 22 inches.
FIGURE_WIDTH = 20
KEY_INCHES = 0.33
ROW_INCHES = 6.565
HEATMAP_INCHES = 8.54
PANEL_COLUMNS = 3
DPI = 100
N_PANELS = 6
RISE, FALL, MISSING, POLICIES = "#c0392b", "#2471a3", "#7f8c8d", "#c9b99a"
# The holdout policies per cell are drawn in a strip of this share of a panel's height, below every bar and below
# relativity 1, so that no histogram bar stands where a relativity is read.
STRIP = 0.2
EMPTY_STYLE = dict(facecolor="none", linestyle=(0, (3, 2)), linewidth=1.0)  # a cell no policy falls in: outline only
SMALLEST_FONT = 6.0  # tick labels shrink to this before any is left out


def _wrap(name, width):
    return "\n".join(textwrap.wrap(name, width, break_on_hyphens=False, break_long_words=False)) or name


# Round relativities for the scales: fine steps near 1, then 1, 2, 3, 5 and 7 per decade both ways.
RELATIVITY_STEPS = sorted({0.05, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.85, 0.9, 0.95, 0.98, 1, 1.02, 1.05, 1.1,
                           1.15, 1.2, 1.25, 1.5, 2, 2.5, 3, 4, 5, 7, 10, 20}
                          | {round(m * 10.0**e, 12) for e in range(-6, 7) for m in (1, 2, 3, 5, 7)})


def _relativity_ticks(lo, hi, cover=False):
    """Round factors for a log scale, 1 first, then outwards, each at least an eighth of the log range apart:
    inside [lo, hi], or with `cover` also the nearest ones at or beyond lo and hi, so that the scale's labelled
    ticks reach past every bar (the bars span [lo, hi] with 1 inside)."""
    steps = RELATIVITY_STEPS
    if cover:
        # The first step past each end that stays an eighth of the range away from 1, widening the range as
        # the ends move out; an end at 1 (no bar on that side) is covered by 1 itself.
        top, bottom = hi, lo
        for _ in range(4):
            gap = math.log(max(top, 1.0) / min(bottom, 1.0)) / 8
            top = 1.0 if hi <= 1.0 else next((t for t in steps if t >= hi and math.log(t) >= gap), hi)
            bottom = 1.0 if lo >= 1.0 else next((t for t in reversed(steps) if t <= lo and -math.log(t) >= gap), lo)
        lo, hi = bottom, top
        ticks = sorted({1.0, lo, hi})
    else:
        ticks = [1.0]
    gap = math.log(hi / lo) / 8 if hi > lo else 1.0
    for t in sorted((t for t in steps if lo <= t <= hi), key=lambda t: abs(math.log(t))):
        if all(abs(math.log(t / k)) >= gap for k in ticks):
            ticks.append(t)
    return sorted(ticks)


def _tick_text(t):
    return f"{t:g}" if 1e-4 <= t < 1e6 else f"{t:.0e}"


# A value on a bar stands this far beyond the bar's end, and at least CLEAR pixels from any dash and the frame; a
# dash is at most DASH_POINTS long, and never longer than DASH_SHARE of the space between two cells, nor so long
# that an outer cell's dash comes near the frame, 0.6 of that space away.
VALUE_OFFSET = 3.0  # points
CLEAR = 2.0  # pixels
# Above or below a dash a value keeps this many pixels, about two thirds of a digit's height: at CLEAR a dash over
# a value read as its overline, and one under it as its underline.
DASH_CLEAR = 6.0
DASH_POINTS = 14.0
DASH_SHARE = 0.75
DASH_WIDTH = 1.6  # points


def _digits(rel):
    """Decimals of the values of one table: 3 where all of it lies within 10% of 1, where 2 would read 1.00 nearly
    everywhere, else 2."""
    return 3 if max(rel.max(), 1.0) / min(rel.min(), 1.0) < 1.1 else 2


def _value_text(r, digits):
    """A bar's relativity, with a digit more where it would read 1 though it is not 1."""
    if r < 10.0**-digits:
        return f"{r:.2g}"
    while float(f"{r:.{digits}f}") == 1.0 and r != 1.0 and digits < 5:
        digits += 1
    return f"{r:.{digits}f}"


# A cell's name never takes more room than this: turned below a panel or below the heatmap, or beside the heatmap,
# a line reaches at most PANEL_REACH or HEATMAP_REACH inches from its axis, and a name has at most LABEL_LINES
# lines across its axis; upright below its cell (COLUMN) it has at most UPRIGHT_LINES lines, none wider than its
# column. A name longer than that is shortened (shorter_names), so that no panel and no heatmap is squashed to make
# room for it (150 labels in a cell left a heatmap a strip a few pixels tall), and no cell loses its name to a
# neighbour's long one.
PANEL_REACH, HEATMAP_REACH = 1.6, 2.0
LABEL_LINES, UPRIGHT_LINES = 4, 6
COLUMN = "column"
# A column's width follows the layout, which moves a little as names change: it is taken again at most this many
# times, so that the layout settles.
COLUMN_UPDATES = 3
ELLIPSIS = "\u2026"


def _cut(label, width):
    """A label cut to `width` characters by an ellipsis in its middle: labels often differ at their end only
    ("Provence-Alpes-Cotes-D'Azur 33" and "... 39"). The empty label's name stays whole, and a cut never parts a
    letter from its accent."""
    if len(label) <= width or label == EMPTY_LABEL:
        return label
    end, start = width // 2, len(label) - (width - 1 - width // 2)
    while end > 1 and unicodedata.combining(label[end]):
        end -= 1
    while start < len(label) and unicodedata.combining(label[start]):
        start += 1
    return label[:end].rstrip() + ELLIPSIS + label[start:].lstrip()


def _cut_number(text, width):
    """A bound cut to about `width` characters with an ellipsis, only in its digits after the point and never
    before the first significant one (18.291972 to 18.29…, 0.0000125 to 0.00001…): its size stays readable."""
    point = text.find(".")
    if point < 0 or len(text) <= width:
        return text
    first = next((i for i in range(point + 1, len(text)) if text[i] != "0"), len(text))
    keep = max(width - 1, point + 2, first + 1)
    return text if keep >= len(text) - 1 else text[:keep] + ELLIPSIS


def shorter_names(name):
    """Ever shorter forms of a cell's name (a CellName), for a place too small for it, each no longer than the one
    before. A label cell lists fewer of its labels, from the longer of its lists (its labels and its rare ones),
    "+N more" saying how many are left out, but keeps the first of each (the empty label's name is first where the
    cell has it), "rare" and "unseen labels"; then the labels it lists are cut shorter. A numeric cell's bounds lose
    digits after the point. Last, the shortest of these loses its end."""
    forms = []
    if name.word:
        pass
    elif name.lower is None and name.upper is None:
        def listed(k, j, width=None):
            return name.text(tuple(_cut(t, width or len(t)) for t in name.labels[:k]),
                             tuple(_cut(t, width or len(t)) for t in name.rare[:j]), len(name.labels) - k,
                             len(name.rare) - j)
        k, j = len(name.labels), len(name.rare)
        while k > 1 or j > 1:
            k, j = (k - 1, j) if k >= j and k > 1 else (k, j - 1)
            forms.append(listed(k, j))
        longest = max(map(len, name.labels[:k] + name.rare[:j]), default=0)
        forms += [listed(k, j, width) for width in range(longest - 1, 1, -1)]
    else:
        for width in range(max(len(name.lower or ""), len(name.upper or "")) - 1, 2, -1):
            forms.append(name._replace(lower=name.lower and _cut_number(name.lower, width),
                                       upper=name.upper and _cut_number(name.upper, width)).text())
    shortest = forms[-1] if forms else name.text()
    forms += [shortest[:end].rstrip(" " + ELLIPSIS) + ELLIPSIS for end in range(len(shortest) - 1, 0, -1)]
    return [f for i, f in enumerate(forms) if i == 0 or f != forms[i - 1]]


_MEASURE = None


def _line_width(line, fontsize, fontweight):
    """How wide one line of text is drawn, in pixels at DPI, by the renderer that draws the page."""
    global _MEASURE
    if _MEASURE is None:
        scratch = Figure(dpi=DPI)
        _MEASURE = FigureCanvasAgg(scratch).get_renderer()
    return _MEASURE.get_text_width_height_descent(line, FontProperties(size=fontsize, weight=fontweight),
                                                  ismath=False)[0]


class TickLabels:
    """The names of the cells of one axis of a panel, kept so that they can be thinned once the layout is known.
    Each is drawn whole where it fits its room, else as the longest of its shorter forms (shorter_names) that fits:
    wrapped to `wrap` characters a line, at most `lines` lines, none wider than `reach` inches, or than its column
    where `reach` is COLUMN (see PANEL_REACH). The `first` labels are kept before the others (the base level,
    the missing cell, the last cell), and after them the names that carry a word the guide explains ("(empty)",
    "rare", "unseen labels"); `bold` marks the labels set in bold (the missing cell)."""

    def __init__(self, ax, which, names, first, bold=(), wrap=None, lines=1, reach=None, **style):
        self.ax, self.which, self.names, self.bold, self.style = ax, which, names, bold, style
        self.wrap, self.lines, self.column = wrap, lines, reach == COLUMN
        # A column's width is known once the page is laid out; until then a name may take its whole width.
        self.reach = None if reach is None or self.column else reach * DPI
        self.updates = 0
        self.style.setdefault("fontsize", 8)
        self.style["parse_math"] = False  # a label is its own text: "$10k-$20k" is no formula
        self.label_axis = any(n.labels or n.rare or n.unseen for n in names)
        marked = [i for i, n in enumerate(names) if n.rare or n.unseen or EMPTY_LABEL in n.labels]
        self.first = list(first) + marked
        self.name = ax.get_xlabel() if which == "x" else ax.get_ylabel()
        self.keep = [True] * len(names)
        self.forms, self.fitted = {}, {}
        self.apply()

    def _fits(self, text, i):
        lines = self._wrapped(text).split("\n")
        weight = "bold" if i in self.bold else "normal"
        return len(lines) <= self.lines and (self.reach is None or all(
            _line_width(line, self.style["fontsize"], weight) <= self.reach for line in lines))

    def _wrapped(self, text):
        return text if self.wrap is None else _wrap(text, self.wrap)

    def shown(self, i):
        """The i-th name as drawn at the labels' present size: whole where it fits, else the longest shorter form
        that fits (the shortest where none does); with whether it was shortened."""
        key = (i, self.style["fontsize"], self.reach)
        if key not in self.fitted:
            whole = self.names[i].text()
            if self._fits(whole, i):
                self.fitted[key] = (self._wrapped(whole), False)
            else:
                forms = self.forms.setdefault(i, shorter_names(self.names[i]))
                lo, hi = 0, len(forms) - 1  # each form is shorter than the one before: the first that fits
                while lo < hi:
                    mid = (lo + hi) // 2
                    lo, hi = (lo, mid) if self._fits(forms[mid], i) else (mid + 1, hi)
                self.fitted[key] = (self._wrapped(forms[lo]) if forms else whole, bool(forms))
        return self.fitted[key]

    def apply(self):
        setter = self.ax.set_xticklabels if self.which == "x" else self.ax.set_yticklabels
        shown = setter([self.shown(i)[0] if keep else "" for i, keep in enumerate(self.keep)], **self.style)
        for i, text in enumerate(shown):
            text.set_fontweight("bold" if i in self.bold else "normal")
        # The axis title says that labels were left out, and how many.
        every = self.every()
        title = f"{self.name} ({every})" if self.name and every else self.name or every or ""
        if self.which == "x":
            self.ax.set_xlabel(title, fontsize=11 if self.name else 9)
        else:
            self.ax.set_ylabel(title, fontsize=11 if self.name else 9)

    def marks(self):
        """What the drawn names show that the guide explains (see _name_marks), and "more" and "cut" where a drawn
        name is shortened by "+N more" or an ellipsis."""
        found = {"labels"} if self.label_axis else set()
        for i, keep in enumerate(self.keep):
            if not keep:
                continue
            text, short = self.shown(i)
            text = text.replace("\n", " ")
            if self.label_axis:
                found |= {mark for mark, word in NAME_WORDS if word in text}
            elif i == 0 and text == "missing":
                found.add("missing cell")
            if short:
                found |= ({"more"} if re.search(r"\+\d+ more", text) else set()) | (
                    {"cut"} if ELLIPSIS in text else set())
        return found

    def texts(self):
        return self.ax.get_xticklabels() if self.which == "x" else self.ax.get_yticklabels()

    def thin(self, renderer):
        """Keeps, of the labels still shown, a set no two of which meet (a pixel apart at least), taking the
        `first` ones first and the rest from the start of the axis; where some meet, the labels are first made
        smaller, down to SMALLEST_FONT. True when a label was made smaller or dropped, or its column's width taken
        again."""
        if self.column and self.updates < COLUMN_UPDATES:
            ticks = self.ax.get_xticks()
            at = self.ax.transData.transform(np.column_stack([ticks[:2], [0.0] * len(ticks[:2])]))[:, 0]
            # Less two pixels: thinning keeps names a pixel apart on either side.
            width = (abs(at[1] - at[0]) if len(ticks) > 1 else self.ax.bbox.width) - 2
            if self.reach is None or abs(width - self.reach) > 1:
                before = [self.shown(i) for i in range(len(self.names))]
                self.reach, self.updates = width, self.updates + 1
                if [self.shown(i) for i in range(len(self.names))] != before:
                    self.apply()
                    return True
        boxes = []
        for text, keep in zip(self.texts(), self.keep):
            box = text.get_window_extent(renderer) if keep and text.get_text() else None
            boxes.append(None if box is None else Bbox.from_extents(box.x0 - 1, box.y0 - 1, box.x1 + 1, box.y1 + 1))
        kept = []
        for i in list(self.first) + list(range(len(boxes))):
            if boxes[i] is not None and i not in kept and not any(boxes[i].overlaps(boxes[j]) for j in kept):
                kept.append(i)
        keep = [i in kept for i in range(len(boxes))]
        if keep == self.keep:
            return False
        # Smaller labels before fewer labels, so that every cell keeps its name wherever that can be read.
        if self.style["fontsize"] > SMALLEST_FONT:
            self.style["fontsize"] = max(SMALLEST_FONT, self.style["fontsize"] - 0.5)
        else:
            self.keep = keep
        self.apply()
        return True

    def every(self):
        """'every 3rd cell labelled' (the commonest step between labels), or None when all are labelled."""
        shown = [i for i, k in enumerate(self.keep) if k]
        if len(shown) == len(self.keep):
            return None
        steps = [b - a for a, b in zip(shown, shown[1:])]
        step = max(set(steps), key=lambda k: (steps.count(k), -k)) if steps else 0
        return f"every {_ordinal(step)} cell labelled" if step > 1 else "not every cell labelled"


def _ordinal(n):
    return f"{n}{'th' if 10 <= n % 100 <= 20 else {1: 'st', 2: 'nd', 3: 'rd'}.get(n % 10, 'th')}"


def _extreme_bars(rel, empty):
    """The tallest bar above 1 and the lowest below 1, among all cells and among the cells with policies."""
    bars = set()
    for cells in (np.arange(len(rel)), np.flatnonzero(~empty)):
        if len(cells):
            top, bottom = cells[np.argmax(rel[cells])], cells[np.argmin(rel[cells])]
            bars |= {int(top)} if rel[top] > 1.0 else set()
            bars |= {int(bottom)} if rel[bottom] < 1.0 else set()
    return sorted(bars)


# Values on every bar up to this many cells; beyond, on the extreme bars only.
ALL_VALUES = 14


# The words of label cells' names that the guide explains, by mark.
NAME_WORDS = [("empty label", EMPTY_LABEL), ("rare", "rare: "), ("unseen", "unseen labels")]
# The marks that depend on which names are drawn and how, known for sure only once the layout has thinned and
# shortened them (TickLabels.marks).
NAME_MARKS = {"missing cell", "labels", "more", "cut"} | {mark for mark, _ in NAME_WORDS}


def _name_marks(model_doc, axis):
    """What the names of an axis's shown cells show that the guide explains: a number's missing cell, or what a
    label axis's names show, every name drawn whole."""
    if label_cells(model_doc, axis) is None:
        return {"missing cell"}
    all_names = cell_names(model_doc, axis)
    names = [all_names[c] for c in shown_cells(model_doc, axis)]
    return {"labels"} | {mark for mark, word in NAME_WORDS if any(word in n for n in names)}


def drawn_marks(model_doc, export, factors, main_effects, two_way):
    """What the drawn panels of `main_effects` and the heatmap of `two_way` (or None) show, so that the key and the
    guide explain that and nothing else: bars above and below 1 ("rise", "fall"), a hatched missing-value cell
    ("missing": one with policies; without, it is drawn in outline), cells without policies ("empty"), dashes
    ("dash"), values on the extreme bars only ("extremes"), numeric and label axes ("missing cell", "labels"), the
    empty label, rare and unseen labels among the cells' names, washed-out heatmap cells ("washed") and a heatmap
    too large for its values ("no values"). The marks of the names (NAME_MARKS) are those of every name drawn
    whole: the layout may leave some out or shorten them, and says which it drew (TickLabels.marks)."""
    marks = set()
    for table in main_effects:
        axis = table["axes"][0]
        factor = factors[axis["raw"]]
        cells = np.asarray(shown_cells(model_doc, axis))
        rel = np.asarray(table["relativities"], dtype=np.float64)[cells]
        alone = alone_relativities(export, factors, axis["raw"])[cells]
        empty = without_policies(table, factor)[cells]
        missing = cells[0] == 0
        coloured = [p for p, c in enumerate(cells) if c != factor.base and not (missing and p == 0)]
        marks |= {"rise"} if (rel[coloured] > 1).any() else set()
        marks |= {"fall"} if (rel[coloured] < 1).any() else set()
        marks |= {"missing"} if missing and not empty[0] else set()
        marks |= {"empty"} if empty.any() else set()
        marks |= {"dash"} if (np.abs(np.log(alone / rel)) > DASH_DIFFERS).any() else set()
        marks |= {"extremes"} if len(cells) > ALL_VALUES else set()
        marks |= _name_marks(model_doc, axis)
    if two_way is not None:
        for axis in two_way["axes"]:
            marks |= _name_marks(model_doc, axis)
        rows, cols = (np.asarray(shown_cells(model_doc, axis)) for axis in two_way["axes"])
        support = np.asarray(two_way["support"]).reshape(two_way["shape"])[np.ix_(rows, cols)]
        marks |= {"washed"} if (support == 0).any() else set()
        marks |= {"no values"} if len(rows) > HEATMAP_VALUES[0] or len(cols) > HEATMAP_VALUES[1] else set()
    return marks


# The heatmap prints its cells' values up to this many rows and columns; beyond, they would not fit in their cells.
HEATMAP_VALUES = (40, 34)

# A dash is drawn where the relativity with only that factor moved differs from the bar by more than this, in logs.
DASH_DIFFERS = 1e-9


class MainEffectPanel:
    """One main effect: a bar per shown cell from 1 on a log scale, a dash where the model charges a policy that
    differs from the base policy in this factor only, and the holdout policies per cell in a strip below. Its
    values and dashes are fitted to the layout once it is known (fit), with its tick labels (`ticks`)."""

    def __init__(self, ax, model_doc, export, table, factors):
        self.ax = ax
        axis = table["axes"][0]
        factor = factors[axis["raw"]]
        cells = np.asarray(shown_cells(model_doc, axis))
        rel = np.asarray(table["relativities"], dtype=np.float64)[cells]
        alone = alone_relativities(export, factors, axis["raw"])[cells]
        support = np.asarray(table["support"], dtype=np.float64)[cells]
        empty = without_policies(table, factor)[cells]
        all_names = cell_name_parts(model_doc, axis, factor.bounds)
        names = [all_names[c] for c in cells]
        pos = np.arange(len(cells))
        base = int(np.flatnonzero(cells == factor.base)[0])
        missing = cells[0] == 0  # a numeric factor's first cell takes the missing numbers

        # Bars grow from 1 on a log scale, so doubling and halving look alike.
        colors = [MISSING if missing and p == 0 else (RISE if r >= 1 else FALL) for p, r in enumerate(rel)]
        bars = ax.bar(pos, rel - 1.0, bottom=1.0, width=0.62, color=colors, edgecolor="white", linewidth=0.4)
        if missing:
            bars[0].set_hatch("///")
        ax.axhline(1.0, color="black", linewidth=0.8)
        ax.set_yscale("log")
        # The labelled ticks reach past the tallest and the lowest bar and dash; the scale ends a little beyond
        # them (more where a value needs the room), and below that by the strip of the holdout policies.
        reach = np.concatenate([rel, alone])
        ticks = _relativity_ticks(min(reach.min(), 1.0), max(reach.max(), 1.0), cover=True)
        self.lo, self.hi = ticks[0], ticks[-1]
        self.pad = [1.01 * (self.hi / self.lo) ** 0.08] * 2  # below, above
        self.lo_line = ax.axhline(self.lo, color="0.6", linewidth=0.6)
        self._set_limits()

        # Holdout policies behind the relativities, in the strip, on their own scale to the right.
        policies = ax.twinx()
        policies.add_patch(Rectangle((0, 0), 1, STRIP, transform=policies.transAxes, color="0.96", zorder=0))
        policies.bar(pos, support, width=0.92, color=POLICIES, zorder=1)
        top = max(support.max(), 1.0)
        policies.set_ylim(0, top / (0.85 * STRIP))
        # One tick, near the tallest histogram bar, says what the strip counts.
        policies.yaxis.set_major_locator(FixedLocator([_round_down(top)]))
        policies.tick_params(axis="y", colors="0.4", labelsize=7)
        policies.yaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:,.0f}\npolicies"))
        ax.set_zorder(policies.get_zorder() + 1)
        ax.patch.set_visible(False)

        # A cell no policy falls in is charged all the same, but nothing in the data stands behind its bar: drawn
        # in outline, and said so in the strip, where its histogram bar would be.
        strip = blended_transform_factory(ax.transData, ax.transAxes)
        for p in np.flatnonzero(empty):
            bars[p].set(**EMPTY_STYLE, edgecolor=colors[p], hatch=None)
            ax.text(p, STRIP / 2, "no policies", transform=strip, rotation=90, ha="center", va="center",
                    fontsize=7, color="0.3")
        # What the model charges when only this factor moves from the base policy, where it differs from the bar;
        # sized to the cells once the layout is known.
        moved = np.flatnonzero(np.abs(np.log(alone / rel)) > DASH_DIFFERS)
        (self.dashes,) = ax.plot(pos[moved], alone[moved], linestyle="none", marker="_", markersize=DASH_POINTS,
                                 markeredgewidth=DASH_WIDTH, color="black", zorder=4)
        # The base level reads 1 and has no bar: a marker shows where it is.
        (self.base_marker,) = ax.plot([base], [1.0], marker="D", markersize=6, color="black", zorder=4,
                                      clip_on=False)
        ax.yaxis.set_major_locator(FixedLocator(ticks))
        ax.yaxis.set_minor_locator(NullLocator())
        ax.set_yticklabels([_tick_text(t) for t in ticks])
        ax.set_ylabel("relativity")
        # Centred on the relativities above the strip, as far left of the axis as in a panel a third of the page
        # wide, whatever the panel's width.
        left = ax.transAxes + ScaledTranslation(-0.45, 0, ax.figure.dpi_scale_trans)
        ax.yaxis.set_label_coords(0, (1.0 + STRIP) / 2, transform=blended_transform_factory(left, ax.transAxes))
        ax.grid(axis="y", color="0.9", linewidth=0.6)
        ax.set_xlim(-0.6, len(rel) - 0.4)

        # Values on the bars where there is room for all, else on the extreme bars only (the console lists every
        # cell). They are placed at their bars' ends by fit(), and kept out of the layout, which they stay inside.
        many = len(rel) > ALL_VALUES
        digits = _digits(rel)
        self.values, self.valued = [], []
        for p in _extreme_bars(rel, empty) if many else [p for p in pos if p != base]:
            r = rel[p]
            text = ax.annotate(_value_text(r, digits), (p, r), xytext=(0, VALUE_OFFSET if r >= 1 else -VALUE_OFFSET),
                               textcoords="offset points", ha="center", va="bottom" if r >= 1 else "top", fontsize=8)
            text.set_in_layout(False)
            self.values.append(text)
            # Inside its bar a value stands on a patch of the bar's colour, in white; on white in a bar drawn in
            # outline.
            self.valued.append((p, r, ("white", "black") if empty[p] else (colors[p], "white")))
        self.modes = [(rel[p], rel[p] >= 1, False) for p, _, _ in self.valued]  # where fit() put each value
        # Words at 1 go on the side with more room, turned upright where the columns are narrow.
        up = self.hi * self.lo >= 1.0
        self.base_word = ax.annotate("base", (base, 1.0), xytext=(0, 6 if up else -6), textcoords="offset points",
                                     rotation=90 if many else 0, ha="center", va="bottom" if up else "top",
                                     fontsize=8, fontweight="bold")
        if not missing:
            # Upright labels share the panel's width; turned ones have the room below the panel.
            rotation = 0 if len(rel) <= 8 else 90
            room = (dict(wrap=max(6, 72 // len(rel)), lines=UPRIGHT_LINES, reach=COLUMN) if rotation == 0
                    else dict(wrap=24, lines=LABEL_LINES, reach=PANEL_REACH))
        else:
            rotation = 90 if many or max(len(n.text()) for n in names) > 9 else 0
            room = dict(reach=PANEL_REACH if rotation else None)
        ax.set_xticks(pos)
        first = ([0] if missing else []) + [base, len(pos) - 1]
        self.ticks = [TickLabels(ax, "x", names, first, bold=[0] if missing else [], rotation=rotation,
                                 fontsize=7 if many else 8, **room)]
        ax.set_title(f"{axis['name']}: {share_text(table['sobol'])} of the variance", fontsize=12, loc="left")

    def _set_limits(self):
        lo, hi = self.lo / self.pad[0], self.hi * self.pad[1]
        floor = lo / (hi / lo) ** (STRIP / (1.0 - STRIP))
        self.ax.set_ylim(floor, hi)
        self.lo_line.set_ydata([lo, lo])

    def dash_boxes(self):
        """Each dash's extent on the page, in pixels."""
        half_x = self.dashes.get_markersize() * DPI / 72 / 2
        half_y = self.dashes.get_markeredgewidth() * DPI / 72 / 2
        centres = self.ax.transData.transform(np.column_stack([self.dashes.get_xdata(), self.dashes.get_ydata()]))
        return [Bbox.from_extents(x - half_x, y - half_y, x + half_x, y + half_y) for x, y in centres]

    def obstacles(self, renderer):
        """What a value must stay out of, widened by CLEAR on every side (a dash by DASH_CLEAR above and below): the
        dashes, the base level's marker and the word "base"; each with the height of a dash's centre, None for the
        others."""
        x, y = self.ax.transData.transform((self.base_marker.get_xdata()[0], 1.0))
        half = (self.base_marker.get_markersize() + self.base_marker.get_markeredgewidth()) * DPI / 72 / 2
        dashes = [(Bbox.from_extents(b.x0 - CLEAR, b.y0 - DASH_CLEAR, b.x1 + CLEAR, b.y1 + DASH_CLEAR),
                   (b.y0 + b.y1) / 2) for b in self.dash_boxes()]
        boxes = [Bbox.from_extents(x - half, y - half, x + half, y + half), self.base_word.get_window_extent(renderer)]
        return dashes + [(Bbox.from_extents(b.x0 - CLEAR, b.y0 - CLEAR, b.x1 + CLEAR, b.y1 + CLEAR), None)
                         for b in boxes]

    def _place(self, obstacles, x0, x1, height, anchor, up, passes):
        """Where a value of `height` pixels between x0 and x1 goes from `anchor`, upwards or downwards: VALUE_OFFSET
        away, or beyond every obstacle it meets that `passes(dash centre or None)` lets it go past; as (offset, y0,
        y1) in pixels, or None where it meets one that does not."""
        offset = VALUE_OFFSET * DPI / 72
        while True:
            y0, y1 = (anchor + offset, anchor + offset + height) if up else (anchor - offset - height, anchor - offset)
            met = [(d, dash) for d, dash in obstacles if d.x0 < x1 and x0 < d.x1 and d.y0 < y1 and y0 < d.y1]
            if not met:
                return offset, y0, y1
            if not all(passes(dash) for _, dash in met):
                return None
            offset = (max(d.y1 for d, _ in met) - anchor) if up else (anchor - min(d.y0 for d, _ in met))

    def fit(self, renderer):
        """Sizes the dashes to the cells, places each value at its bar's end, and widens the scale where a value
        would leave the panel or enter the strip. True when anything changed.

        A value read across a dash reads as the dash's value, so it never has one between it and its bar: it stands
        beyond the bar's end (beyond the base level's marker and word, and a dash inside the bar, where it meets
        them); where a dash just beyond the end leaves no room, inside the bar at its end; where the bar is too
        short for that, just across 1 from it; and only where a dash is in the way there too, beyond everything."""
        changed = False
        ax = self.ax
        spacing = abs(np.diff(ax.transData.transform([(0, 1), (1, 1)])[:, 0])[0])  # pixels
        # The outer cells' dashes end short of the frame, which is 0.6 of a cell's space away, by more than CLEAR:
        # the frame's own line takes a pixel.
        size = max(1.0, min(DASH_POINTS * DPI / 72, DASH_SHARE * spacing, 2 * (0.6 * spacing - 1.5 * CLEAR)))
        size *= 72 / DPI
        if abs(size - self.dashes.get_markersize()) > 0.01:
            self.dashes.set_markersize(size)
            changed = True
        obstacles = self.obstacles(renderer)
        bottom = ax.transData.transform((0, self.lo_line.get_ydata()[0]))[1]
        frame = ax.bbox
        per_pixel = math.log(ax.get_ylim()[1] / ax.get_ylim()[0]) / frame.height  # log relativity per pixel
        for k, (text, (p, r, (face, ink))) in enumerate(zip(self.values, self.valued)):
            box = text.get_window_extent(renderer)
            (x, end), (_, one) = ax.transData.transform([(p, r), (p, 1.0)])
            # Centred on its bar, unless that would take it across the frame: then as far in as it needs.
            centred = x - box.width / 2
            shift = max(frame.x0 + CLEAR - centred, min(0.0, frame.x1 - CLEAR - (centred + box.width)))
            x0, x1 = centred + shift, centred + shift + box.width
            rises = r >= 1.0
            ahead = 1.0 if rises else -1.0
            # (where from, its relativity, upwards, inside the bar, which obstacles it goes past: by a dash's centre)
            for anchor, at_value, up, inside, passes in [
                    (end, r, rises, False, lambda dash: dash is None or (dash - end) * ahead <= 0),
                    (end, r, not rises, True, lambda dash: True),
                    (one, 1.0, not rises, False, lambda dash: dash is None),
                    (end, r, rises, False, lambda dash: True)]:
                at = self._place(obstacles, x0, x1, box.height, anchor, up, passes)
                # Inside, it stays clear of the line at 1, where the bar begins.
                if at is not None and not (inside and (at[1] < one + CLEAR if rises else at[2] > one - CLEAR)):
                    break
            offset, y0, y1 = at
            place = (shift * 72 / DPI, (offset if up else -offset) * 72 / DPI)
            mode = (at_value, up, inside)
            if max(abs(a - b) for a, b in zip(place, text.xyann)) > 0.01 or mode != self.modes[k]:
                text.xy, text.xyann, self.modes[k] = (p, at_value), place, mode
                text.set_va("bottom" if up else "top")
                text.set_color(ink if inside else "black")
                text.set_bbox(dict(boxstyle="square,pad=0.15", facecolor=face, edgecolor="none") if inside else None)
                changed = True
            if inside:
                continue
            # Inside the frame above, above the strip below: else the scale gives it room at that end.
            beyond = y1 - (frame.y1 - CLEAR) if up else (bottom + CLEAR) - y0
            if beyond > 0:
                self.pad[1 if up else 0] *= math.exp(1.5 * beyond * per_pixel)
                self._set_limits()
                changed = True
        return changed


def _round_down(v):
    """The largest 1, 2 or 5 times a power of ten at or below v (v >= 1)."""
    power = 10.0 ** math.floor(math.log10(v))
    return max(m * power for m in (1, 2, 5) if m * power <= v)


def _two_way_panel(fig, ax, model_doc, table, factors):
    """The largest two-way table as a heatmap over the shown cells of both factors; returns its tick labels."""
    first, second = table["axes"]
    rows_at = np.asarray(shown_cells(model_doc, first))
    cols_at = np.asarray(shown_cells(model_doc, second))
    rel = np.asarray(table["relativities"], dtype=np.float64).reshape(table["shape"])[np.ix_(rows_at, cols_at)]
    support = np.asarray(table["support"], dtype=np.float64).reshape(table["shape"])[np.ix_(rows_at, cols_at)]
    # The colour scale is even about 1 and its labelled ticks reach past the extreme cells, as a panel's scale
    # reaches past its bars.
    reach = max(float(np.exp(np.abs(np.log(rel)).max())), 1.05)
    ticks = _relativity_ticks(1.0 / reach, reach, cover=True)
    reach = max(ticks[-1], 1.0 / ticks[0])
    image = ax.imshow(rel, cmap="RdBu_r", norm=LogNorm(1.0 / reach, reach), aspect="auto",
                      interpolation="nearest")
    # Cells without a holdout policy are washed out: their relativity is charged but has no evidence here.
    empty = np.ma.masked_where(support > 0, np.ones_like(rel))
    ax.imshow(empty, cmap=ListedColormap(["white"]), alpha=0.75, aspect="auto", interpolation="nearest")
    # The cell at both base levels reads 1: outlined.
    base_row = int(np.flatnonzero(rows_at == factors[first["raw"]].base)[0])
    base_col = int(np.flatnonzero(cols_at == factors[second["raw"]].base)[0])
    ax.add_patch(Rectangle((base_col - 0.5, base_row - 0.5), 1, 1, fill=False, edgecolor="black", linewidth=2.0,
                           zorder=3))
    rows, cols = rel.shape
    if rows <= HEATMAP_VALUES[0] and cols <= HEATMAP_VALUES[1]:
        # As many digits as the bars get, so that cells of visibly different colours do not read alike.
        digits = _digits(rel)
        for i in range(rows):
            for j in range(cols):
                strong = abs(math.log(rel[i, j])) > 0.6 * math.log(reach)
                color = "0.55" if support[i, j] == 0 else ("white" if strong else "black")
                ax.text(j, i, _value_text(rel[i, j], digits), ha="center", va="center",
                        fontsize=8 if cols <= 16 else 6.5, color=color)
    ax.set_ylabel(first["name"], fontsize=11)
    ax.set_xlabel(second["name"], fontsize=11)
    ax.set_yticks(np.arange(rows))
    row_names, col_names = ([names[c] for c in at] for names, at in [
        (cell_name_parts(model_doc, first, factors[first["raw"]].bounds), rows_at),
        (cell_name_parts(model_doc, second, factors[second["raw"]].bounds), cols_at)])
    ticks_y = TickLabels(ax, "y", row_names, [base_row, 0, rows - 1], wrap=28, lines=LABEL_LINES,
                         reach=HEATMAP_REACH, fontsize=8)
    ax.set_xticks(np.arange(cols))
    # Upright names are wrapped to their column's width; turned ones have the room below the panel.
    upright = cols <= 12
    room = (dict(wrap=max(8, 160 // cols), lines=UPRIGHT_LINES, reach=COLUMN) if upright
            else dict(reach=HEATMAP_REACH))
    ticks_x = TickLabels(ax, "x", col_names, [base_col, 0, cols - 1], fontsize=8, rotation=0 if upright else 90,
                         **room)
    ax.set_title(f"{first['name']} x {second['name']}: {share_text(table['sobol'])} of the variance, "
                 "the largest two-way table", fontsize=12, loc="left")
    bar = fig.colorbar(image, ax=ax, shrink=0.9, ticks=ticks)
    bar.ax.yaxis.set_minor_locator(NullLocator())
    bar.ax.set_yticklabels([_tick_text(t) for t in ticks])
    bar.set_label("two-way relativity")
    return [ticks_y, ticks_x]


def _names(words):
    return ", ".join(words[:-1]) + " and " + words[-1] if len(words) > 1 else words[0]


def reading_guide(export, model_doc, n_shown, base_rate, marks=frozenset()):
    """The reading guide's paragraphs: the price as the console gives it (every main effect, two- and three-way
    table), what of it the picture shows, every factor that has no main effect, and how to read what is drawn:
    the bars where `n_shown` main effects are, the heatmap where the model has a two-way table, and of their marks
    those in `marks` (drawn_marks), so that nothing is explained that is not drawn."""
    tables = export["tables"]
    n1, n2, n3 = (sum(len(t["feature_set"]) == k for t in tables) for k in (1, 2, 3))
    parts = [count(n1, "main effect")] + [count(n, f"{k} table") for n, k in [(n2, "two-way"), (n3, "three-way")]
                                           if n]
    price = (f"A policy's expected claim frequency is the base rate {base_rate:.4f} times the relativity of its "
             f"cell in each table of the model ({_names(parts)}), as the console prices its policy. The base rate "
             "is the frequency of a policy at every base level: each factor's cell with the most training "
             "exposure, which reads 1" + (" (◆ base)." if n_shown else "."))
    drawn = ([f"the {n_shown} largest main effects" if n_shown < n1 else "every main effect"] if n_shown else [])
    drawn += ["the largest two-way table"] if n2 else []
    left = [count(n, w) for n, w in [(n1 - n_shown, "other main effect"), (max(n2 - 1, 0), "other two-way table"),
                                     (n3, "three-way table")] if n]
    shown = (f"Drawn here: {_names(drawn)}." if drawn else "The model has no table to draw.") + (
        f" Not drawn: {_names(left)}; a price read off this picture alone leaves them out." if left else "")
    factored = export.get("factored") or []
    if factored:
        shown += (f" Besides the tables the model holds {count(len(factored), 'three-way effect')} too large for "
                  "a table, neither printed nor drawn.")
    paragraphs = [price, shown]
    uses = factor_uses(model_doc, export)
    inner = [u.name for u in uses if not u.main_effect and (u.two_way or u.three_way)]
    unused = [u.name for u in uses if not u.main_effect and not (u.two_way or u.three_way)]
    notes = []
    if inner:
        notes.append(f"{_names(inner)} {'has' if len(inner) == 1 else 'have'} no main effect and "
                     f"{'enters' if len(inner) == 1 else 'enter'} the price only through two- or three-way tables.")
    if unused:
        notes.append(f"{_names(unused)} {'is' if len(unused) == 1 else 'are'} in no table: the model does not use "
                     f"{'it' if len(unused) == 1 else 'them'}.")
    if notes:
        paragraphs.append(" ".join(notes))
    if n_shown:
        bars = ("Bars: each main-effect table from 1 on a log scale, so that x2 and x0.5 are equally long; values on "
                "the bars" + (", or only on the extreme ones where the cells are many" if "extremes" in marks else "")
                + " (the console lists every cell of every main effect, with both relativities).")
        if "dash" in marks:
            bars += (" A black dash marks what the model charges when only that factor moves from the base policy: "
                     "the main effect times every two- and three-way table the factor enters, at the other factors' "
                     "base levels.")
        outline = "; a bar drawn in outline, marked \"no policies\", has no training or holdout policy at all."
        bars += (" The strip below the bars counts the holdout policies in each cell (right axis): a cell with few "
                 "policies carries little evidence" + (outline if "empty" in marks else "."))
        paragraphs.append(bars)
    cells = []
    if "missing cell" in marks:
        cells.append("A missing number goes to a numeric factor's " + ("hatched " if "missing" in marks else "")
                     + "first cell, \"missing\", the bin the model names for it (missing_bin 0).")
    if "labels" in marks:
        labels = ("A categorical factor has no missing cell: an empty label is a label like any other"
                  + (", named \"(empty)\"" if "empty label" in marks else "") + ". Its cells list their labels")
        folded = (["labels with too little weight to stand alone folded together as \"rare\""] if "rare" in marks
                  else []) + (["a label never seen in training takes the cell marked \"unseen labels\""]
                              if "unseen" in marks else [])
        cells.append("; ".join([labels] + folded) + ".")
    shortened = (["\"+N more\" counts the labels left out"] if "more" in marks else []) + (
        [f"\"{ELLIPSIS}\" stands for what is cut"] if "cut" in marks else [])
    if shortened:
        cells.append(f"Names too long for their place are shortened: {_names(shortened)}; rating_cells.csv names "
                     "every cell in full, as the console does every main effect's cells.")
    if cells:
        paragraphs.append(" ".join(cells))
    if n2:
        paragraphs.append("Heatmap: the two-way relativities, which apply on top of both main effects; the outlined "
                          "cell is at both base levels" + ("; washed-out cells have no holdout policy."
                                                           if "washed" in marks else ".")
                          + (" Its cells are too many for their values to be printed: read them off the colour "
                             "scale, or in rating_tables.csv." if "no values" in marks else ""))
    if n_shown or n2:
        paragraphs.append("Each share is that table's part of the variance of the model's log frequency over the "
                          "holdout policies.")
    return paragraphs


# The guide is wrapped to this many characters beside the heatmap, and to more where it has the page's width.
GUIDE_BESIDE, GUIDE_ALONE = 60, 150
GUIDE_STYLE = dict(fontsize=10, linespacing=1.35)
# The guide's text starts this many points below the top of its heading. Alone, it ends this many inches above the
# page's foot, below the layout's own pad there.
GUIDE_TEXT_POINTS = 26
GUIDE_FOOT_INCHES = 0.2
LAYOUT_PAD_INCHES = 0.04  # the constrained layout's h_pad, above and below each part of the page

# Short groups the guide never breaks across lines: a parenthesis or a quotation of up to three words, such as
# "(◆ base)", "(missing_bin 0)" or "no policies" in its quotes.
UNBROKEN = re.compile(r'\([^()\s]*(?: [^()\s]*){0,2}\)|"[^"\s]*(?: [^"\s]*){0,2}"')
NO_BREAK = "\u00a0"  # textwrap breaks at ASCII white space only


def wrap_guide(paragraphs, width):
    """The guide's paragraphs wrapped to `width` characters, a blank line between two, never inside a group that
    UNBROKEN matches (such a group goes whole to the next line, or stands longer than `width` on its own)."""
    def fill(paragraph):
        held = UNBROKEN.sub(lambda m: m.group().replace(" ", NO_BREAK), paragraph)
        return textwrap.fill(held, width, break_long_words=False).replace(NO_BREAK, " ")
    return "\n\n".join(fill(p) for p in paragraphs)


def _text_inches(text, **style):
    """How tall `text` is drawn in `style`, measured by the renderer that draws the page."""
    scratch = Figure(dpi=DPI)
    FigureCanvasAgg(scratch)
    return scratch.text(0, 0, text, **style).get_window_extent(scratch.canvas.get_renderer()).height / DPI


def _reading_guide(ax, text):
    ax.axis("off")
    ax.text(0.0, 1.0, "How to read these tables", va="top", ha="left", fontsize=13, fontweight="bold",
            transform=ax.transAxes)
    return ax.annotate(text, (0.0, 1.0), xycoords="axes fraction", xytext=(0, -GUIDE_TEXT_POINTS),
                       textcoords="offset points", va="top", ha="left", **GUIDE_STYLE)


def lay_out(fig, tick_labels, panels):
    """Drops tick labels until no two of an axis meet, and fits each panel's values and dashes to its cells. The
    layout is solved at each draw and moves the axes a little as labels go, so this draws, fits and draws again
    until nothing changes; as labels are only ever dropped and scales only widened, that comes."""
    while True:
        renderer = fig.canvas.get_renderer()
        fig.draw_without_rendering()
        changed = [labels.thin(renderer) for labels in tick_labels] + [panel.fit(renderer) for panel in panels]
        if not any(changed):
            return


def _panel_rows(n):
    """How many main-effect panels each row holds: at most PANEL_COLUMNS, the rows as even as can be."""
    rows = -(-n // PANEL_COLUMNS)
    return [n // rows + (k < n % rows) for k in range(rows)] if n else []


def _key(ax, drawn):
    """The legend of what the panels show, only of what is drawn."""
    ax.axis("off")
    entries = [("rise", Patch(color=RISE, label="relativity above 1")),
               ("fall", Patch(color=FALL, label="relativity below 1")),
               ("base", Line2D([], [], marker="D", markersize=7, color="black", linestyle="none",
                               label="base level (1)")),
               ("missing", Patch(facecolor=MISSING, hatch="///", edgecolor="white", label="missing-value cell")),
               ("empty", Patch(**EMPTY_STYLE, edgecolor=MISSING, label="no policies in the cell")),
               ("dash", Line2D([], [], marker="_", markersize=12, markeredgewidth=DASH_WIDTH, color="black",
                               linestyle="none", label="only this factor moved from the base policy")),
               ("strip", Patch(color=POLICIES, label="holdout policies per cell (strip, right axis)"))]
    ax.legend(handles=[h for what, h in entries if what in drawn], loc="center", ncols=4, frameon=False, fontsize=11)


def rating_figure(export, model_doc, factors, base_rate, title, title_color="black"):
    """The picture as a matplotlib figure, laid out, its tick labels thinned and its values placed, not yet
    written. The page is FIGURE_WIDTH wide and as tall as what is drawn on it."""
    tables = export["tables"]
    main_effects = [t for t in tables if len(t["feature_set"]) == 1][:N_PANELS]
    two_way = next((t for t in tables if len(t["feature_set"]) == 2), None)
    rows = _panel_rows(len(main_effects))
    marks = drawn_marks(model_doc, export, factors, main_effects, two_way)

    def guide_and_heights(marks):
        guide = wrap_guide(reading_guide(export, model_doc, len(main_effects), base_rate, marks),
                           GUIDE_ALONE if two_way is None else GUIDE_BESIDE)
        # The guide alone is as tall as its text, measured as it will be drawn.
        heights = ([KEY_INCHES + len(rows) * ROW_INCHES] if rows else []) + [
            HEATMAP_INCHES if two_way is not None else
            2 * LAYOUT_PAD_INCHES + GUIDE_TEXT_POINTS / 72 + _text_inches(guide, **GUIDE_STYLE) + GUIDE_FOOT_INCHES]
        # A title of more lines than one takes room of its own.
        return guide, heights, sum(heights) + 0.3 * title.count("\n")

    guide, heights, page = guide_and_heights(marks)
    fig = plt.figure(figsize=(FIGURE_WIDTH, page), dpi=DPI, layout="constrained")
    page_grid = fig.add_gridspec(len(heights), 1, height_ratios=heights)
    parts = [fig.add_subfigure(page_grid[k, 0]) for k in range(len(heights))]

    tick_labels, panels = [], []
    if rows:
        # The key above the panels; each row shares the page's width among its panels: a grid of 6 columns, 2, 3
        # or 6 to a panel.
        grid = parts[0].add_gridspec(1 + len(rows), 6, height_ratios=[KEY_INCHES] + [ROW_INCHES] * len(rows))
        k = 0
        for row, n in enumerate(rows):
            for j in range(n):
                ax = parts[0].add_subplot(grid[1 + row, j * 6 // n:(j + 1) * 6 // n])
                panels.append(MainEffectPanel(ax, model_doc, export, main_effects[k], factors))
                tick_labels += panels[-1].ticks
                k += 1
        _key(parts[0].add_subplot(grid[0, :]), marks | {"base", "strip"})
    if two_way is not None:
        heat, guide_ax = parts[-1].subplots(1, 2, width_ratios=[2.2, 1])
        tick_labels += _two_way_panel(parts[-1], heat, model_doc, two_way, factors)
    else:
        guide_ax = parts[-1].add_subplot()
    text = _reading_guide(guide_ax, guide)

    fig.suptitle(title, fontsize=16, color=title_color, parse_math=False)
    lay_out(fig, tick_labels, panels)
    # Which names the layout drew, and how, is known only now: where that is not what the guide explains, the
    # guide says what is drawn instead, and the page keeps its height rule where the guide stands alone.
    shown = set().union(*(labels.marks() for labels in tick_labels))
    if shown != marks & NAME_MARKS:
        guide, heights, page = guide_and_heights(marks - NAME_MARKS | shown)
        text.set_text(guide)
        if two_way is None:
            fig.set_size_inches(FIGURE_WIDTH, page)
            page_grid.set_height_ratios(heights)
        lay_out(fig, tick_labels, panels)
    if two_way is not None:
        # Beside the heatmap the guide may say more than the heatmap is tall: then the page grows under both, so
        # that the guide ends on it as it does alone.
        short = GUIDE_FOOT_INCHES - text.get_window_extent(fig.canvas.get_renderer()).y0 / DPI
        if short > 0:
            heights[-1] += short
            fig.set_size_inches(FIGURE_WIDTH, page + short)
            page_grid.set_height_ratios(heights)
            lay_out(fig, tick_labels, panels)
    return fig


def save_whole(fig, path):
    """Writes the figure as a PNG at DPI to `path`, whole or not at all, with the mode the umask gives a new file."""
    write_whole(path, lambda file: fig.savefig(file, format="png", dpi=DPI))


def png_bytes(fig):
    """The figure as a PNG at DPI, for a file written with others as one set."""
    buffer = io.BytesIO()
    fig.savefig(buffer, format="png", dpi=DPI)
    return buffer.getvalue()


def draw_rating_tables(export, model_doc, factors, base_rate, path, title, title_color="black", save=save_whole):
    """The six largest main effects as relativity bars over a histogram of the holdout policies, the largest
    two-way table as a heatmap and a short reading guide, written as a PNG at DPI, whole or not at all; or handed
    to `save` with `path`, where it is to be written otherwise."""
    fig = rating_figure(export, model_doc, factors, base_rate, title, title_color)
    try:
        save(fig, path)
    finally:
        plt.close(fig)
