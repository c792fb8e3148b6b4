// Explanation and rating tables from Python. x's layout is checked and the options parsed while the lock is
// held, so that the first fault found decides the message (x layout, ref_measure, basis_json, overflow); the
// rows are copied then, once the checks of their column count have passed. The serving matrix is dropped as
// soon as the bank exists.
#include "tables.h"

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "arrays.h"
#include "convert.h"
#include "explain/explain.h"
#include "explain/queries.h"
#include "model.h"
#include "serialize/rating_export.h"
#include "types.h"
#include "util/numfmt.h"

namespace kelvarion::py {

// ---- Option strings ----------------------------------------------------------------------------------------

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

explain::RefMeasure parse_ref_measure(std::optional<std::string_view> text, float laplace) {
  if (!text) return explain::ProductMarginals{laplace};
  std::string norm(*text);
  std::replace(norm.begin(), norm.end(), '-', '_');
  norm = ascii_lower(norm);
  if (norm == "product" || norm == "product_marginals") return explain::ProductMarginals{laplace};
  // The laplace value plays no part in a uniform measure, so it is not checked either.
  if (norm == "uniform") return explain::Uniform{};
  throw PbError::invalid_config("unknown reference measure `" + norm + "`");
}

explain::TableBudget parse_overflow(std::optional<std::string_view> text) {
  explain::TableBudget budget;  // the default limits; only the policy is the caller's
  if (!text) return budget;
  const std::string norm = ascii_lower(*text);
  if (norm == "factored" || norm == "factor") {
    budget.policy = explain::OverflowPolicy::Factored;
  } else if (norm == "error" || norm == "hard") {
    budget.policy = explain::OverflowPolicy::Error;
  } else if (norm == "sparse" || norm == "sparse_fallback") {
    budget.policy = explain::OverflowPolicy::SparseFallback;
  } else {
    throw PbError::invalid_config("overflow must be 'factored', 'error', or 'sparse', got `" + norm + "`");
  }
  return budget;
}

std::optional<serialize::RatingBasis> parse_basis(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return serialize::parse_rating_basis(*text);
}

// ---- The methods of the model classes ----------------------------------------------------------------------

namespace {

constexpr Param EXPLAIN_PARAMS[] = {{"x", true},       {"ref_measure", false}, {"laplace", false},
                                    {"cat_x", false},  {"overflow", false}};
constexpr Param TABLES_PARAMS[] = {{"x", true},          {"ref_measure", false}, {"laplace", false},
                                   {"basis_json", false}, {"cat_x", false},       {"overflow", false}};

using CatColumns = std::optional<std::vector<data::LabelColumn>>;

std::optional<std::string> opt_str(const Args& a, std::size_t i) {
  if (a.absent(i)) return std::nullopt;
  return to_str(a.get(i), a.name(i));
}

// Left out means 1.0; None is not a number and is refused by the conversion.
float laplace_arg(const Args& a, std::size_t i) {
  PyObject* o = a.get(i);
  return o == nullptr ? 1.0f : to_f32(o, a.name(i));
}

CatColumns cat_arg(const Args& a, std::size_t i) {
  if (a.absent(i)) return std::nullopt;
  return to_label_columns(a.get(i), a.name(i));
}

std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// Everything a tables call owns once its arguments are converted and parsed: x is copied against the model
// that explains it, once the checks of x's column count have passed (copy_serving_columns).
struct TablesInputs {
  HeldArray x;
  CatColumns cat_x;
  explain::RefMeasure measure;
  std::optional<serialize::RatingBasis> basis;
  explain::TableBudget budget;
};

TablesInputs tables_inputs(const char* fn, PyObject* args, PyObject* kwargs) {
  const Args a(fn, TABLES_PARAMS, args, kwargs);
  // Conversion in parameter order.
  TablesInputs in;
  in.x = to_f32_array(a.get(0), "x", 2);
  const auto ref_measure = opt_str(a, 1);
  const float laplace = laplace_arg(a, 2);
  const auto basis_json = opt_str(a, 3);
  in.cat_x = cat_arg(a, 4);
  const auto overflow = opt_str(a, 5);
  // x's layout comes first; then parsing in this order decides which fault is reported.
  check_x_layout(in.x.get());
  in.measure = parse_ref_measure(view_of(ref_measure), laplace);
  in.basis = parse_basis(view_of(basis_json));
  in.budget = parse_overflow(view_of(overflow));
  return in;
}

PyObject* new_str(const std::string& text) {
  return check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// new_str of the pieces' concatenation, each piece freed once it is copied. The str grows by chunks of a few
// megabytes, each cut before a byte that starts a character and appended, which Python does in place for a
// string only this call holds: the whole text is never held twice, in the pieces and in the str.
PyObject* new_str(std::vector<std::string>&& pieces) {
  constexpr std::size_t CHUNK = std::size_t{16} << 20;
  Ref out(check(PyUnicode_FromStringAndSize(nullptr, 0)));
  for (std::string& piece : pieces) {
    for (std::size_t at = 0; at < piece.size();) {
      std::size_t end = std::min(piece.size(), at + CHUNK);
      while (end < piece.size() && end > at + 1 && (static_cast<unsigned char>(piece[end]) & 0xC0) == 0x80) --end;
      const Ref chunk(check(PyUnicode_DecodeUTF8(piece.data() + at, static_cast<Py_ssize_t>(end - at), "replace")));
      PyObject* joined = out.release();
      PyUnicode_Append(&joined, chunk.get());
      out = Ref(check(joined));
      at = end;
    }
    std::string().swap(piece);
  }
  return out.release();
}

explain::TableBank explain_rows(const engine::Model& model, ServingColumns numeric, CatColumns cat_x,
                                const explain::RefMeasure& measure, const explain::TableBudget& budget) {
  data::BinnedMatrix serve = serve_binned_for_model(model, std::move(numeric), std::move(cat_x));
  return explain::explain_with_budget(model, std::move(serve), measure, budget);
}

// Runs `f`, reporting any core failure as the serialization error `label` followed by its display text.
template <class F>
auto as_serialization(const char* label, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const PbError& e) {
    throw PbError::serialization(std::string(label) + e.display());
  }
}

}  // namespace

PyObject* explain_model(std::shared_ptr<const engine::Model> model, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const Args a("explain", EXPLAIN_PARAMS, args, kwargs);
    HeldArray x = to_f32_array(a.get(0), "x", 2);
    const auto ref_measure = opt_str(a, 1);
    const float laplace = laplace_arg(a, 2);
    CatColumns cat_x = cat_arg(a, 3);
    const auto overflow = opt_str(a, 4);
    check_x_layout(x.get());
    const explain::RefMeasure measure = parse_ref_measure(view_of(ref_measure), laplace);
    const explain::TableBudget budget = parse_overflow(view_of(overflow));
    ServingColumns numeric = copy_serving_columns(x.get(), *model, label_count(cat_x));
    x = HeldArray();
    const HeapRelease release(copied_values(numeric.numeric, cat_x));
    explain::TableBank bank = interruptible(
        [&] { return explain_rows(*model, std::move(numeric), std::move(cat_x), measure, budget); });
    return wrap_table_bank(std::move(bank));
  });
}

PyObject* tables_model(std::shared_ptr<const engine::Model> model, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    TablesInputs in = tables_inputs("tables", args, kwargs);
    ServingColumns numeric = copy_serving_columns(in.x.get(), *model, label_count(in.cat_x));
    in.x = HeldArray();
    const HeapRelease release(copied_values(numeric.numeric, in.cat_x));
    const std::string text = interruptible([&] {
      serialize::RatingExport e;
      {
        const explain::TableBank bank =
            explain_rows(*model, std::move(numeric), std::move(in.cat_x), in.measure, in.budget);
        e = serialize::to_rating_export(bank, model->link, model->mode, model->schema, in.basis);
      }
      return as_serialization("could not serialize RatingExport JSON: ",
                              [&] { return serialize::write_rating_export_json(e); });
    });
    return new_str(text);
  });
}

PyObject* tables_multiclass(std::shared_ptr<const engine::MultiClassModel> model, PyObject* args,
                            PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    TablesInputs in = tables_inputs("tables", args, kwargs);
    if (model->classes.empty()) throw PbError::internal("multiclass model has no classes");
    const std::size_t n = std::min(model->classes.size(), model->class_labels.size());
    // Stored documents may carry a repeated label (fits refuse them); keyed by label, a class would be lost.
    if (const auto label = engine::repeated_class_label(std::span(model->class_labels).first(n))) {
      throw PbError::invalid_input(util::str("class label `", *label, "` appears more than once; the tables "
                                             "are keyed by class label and would lose a class"));
    }
    ServingColumns numeric = copy_serving_columns(in.x.get(), model->classes[0], label_count(in.cat_x));
    in.x = HeldArray();
    const HeapRelease release(copied_values(numeric.numeric, in.cat_x));
    std::vector<std::string> pieces = interruptible([&] {
      // One serving matrix for every class: all classes share class 0's grids, provenance and encoders.
      const data::BinnedMatrix serve =
          serve_binned_for_model(model->classes[0], std::move(numeric), std::move(in.cat_x));
      serialize::RatingExportsByLabel by_label;
      for (std::size_t i = 0; i < n; ++i) {
        const engine::Model& cm = model->classes[i];
        // Only one class's bank and export live at a time, the bank freed before the export is written out:
        // each class is kept as its text from then on.
        serialize::RatingExport e;
        {
          const explain::TableBank bank = explain::explain_with_budget(cm, serve, in.measure, in.budget);
          e = serialize::to_rating_export(bank, cm.link, cm.mode, cm.schema, in.basis);
        }
        as_serialization("rating export to JSON value: ", [&] { by_label.insert(model->class_labels[i], e); });
      }
      return as_serialization("could not serialize multiclass tables JSON: ", [&] { return by_label.take_pieces(); });
    });
    return new_str(std::move(pieces));
  });
}

// ---- _TableBank ----------------------------------------------------------------------------------------------

namespace {

const explain::TableBank& bank_of(PyObject* self) {
  const explain::TableBank* bank = reinterpret_cast<TableBankObject*>(self)->bank;
  if (bank == nullptr) throw no_native_value(self);
  return *bank;
}

constexpr Param SCORE_CELLS_PARAMS[] = {{"cells", true}};

// A sequence of ints, each a u32. A str is refused (its items are strings, not cells); bytes and bytearray
// are sequences of small ints and are read as such.
std::vector<std::uint32_t> to_cells(PyObject* o, const char* name) {
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    throw set_error(PyExc_TypeError,
                    std::string("argument '") + name + "': expected a sequence of int, got " + type_name(o));
  }
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) throw PyErrorSet{};
  std::vector<std::uint32_t> cells;
  cells.reserve(reserve_for_length(o, n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item(check(PySequence_GetItem(o, i)));
    cells.push_back(to_u32(item.get(), name));
  }
  return cells;
}

PyObject* get_f0(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&] { return check(PyFloat_FromDouble(bank_of(self).intercept)); });
}

PyObject* get_n_tables(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&] { return check(PyLong_FromSize_t(bank_of(self).n_tables())); });
}

PyObject* bank_sobol(PyObject* self, PyObject* /*unused*/) {
  return guarded<PyObject*>(nullptr, [&] {
    const std::vector<explain::SobolEntry> entries = explain::sobol(bank_of(self));
    Ref list(check(PyList_New(static_cast<Py_ssize_t>(entries.size()))));
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const explain::FeatureSet& set = entries[i].feature_set;
      Ref ids(check(PyList_New(static_cast<Py_ssize_t>(set.size()))));
      for (std::size_t k = 0; k < set.size(); ++k) {
        PyList_SetItem(ids.get(), static_cast<Py_ssize_t>(k), check(PyLong_FromUnsignedLong(set[k])));  // steals
      }
      Ref share(check(PyFloat_FromDouble(entries[i].share)));
      PyObject* pair = check(PyTuple_Pack(2, ids.get(), share.get()));
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair);  // steals
    }
    return list.release();
  });
}

PyObject* bank_score_cells(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&] {
    const Args a("score_cells", SCORE_CELLS_PARAMS, args, kwargs);
    const std::vector<std::uint32_t> cells = to_cells(a.get(0), a.name(0));
    return check(PyFloat_FromDouble(explain::score(bank_of(self), cells)));
  });
}

}  // namespace

PyMethodDef TABLE_BANK_METHODS[] = {
    {"sobol", bank_sobol, METH_NOARGS,
     "sobol($self)\n--\n\n"
     "Sobol variance shares as (feature ids, share) pairs, one per effect table and factored three-way\n"
     "effect, largest share first."},
    {"score_cells", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(bank_score_cells)),
     METH_VARARGS | METH_KEYWORDS,
     "score_cells($self, cells)\n--\n\n"
     "The intercept plus every table's value at `cells` (one merged cell per raw feature id)."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef TABLE_BANK_GETSET[] = {
    {"f0", get_f0, nullptr, "The intercept of the decomposition.", nullptr},
    {"n_tables", get_n_tables, nullptr, "Number of effect tables plus factored three-way effects.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyObject* wrap_table_bank(explain::TableBank&& bank) {
  auto owned = std::make_unique<explain::TableBank>(std::move(bank));
  auto* type = reinterpret_cast<PyTypeObject*>(table_bank_type());
  if (type == nullptr) throw PyErrorSet{};
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = check(alloc(type, 0));
  reinterpret_cast<TableBankObject*>(self)->bank = owned.release();
  return self;
}

}  // namespace kelvarion::py
