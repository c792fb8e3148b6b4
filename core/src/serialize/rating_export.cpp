#include "serialize/rating_export.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <utility>

#include "error.h"
#include "explain/queries.h"
#include "serialize/json.h"
#include "util/cancel.h"
#include "util/exp_f64.h"
#include "util/float_order.h"
#include "util/numfmt.h"

namespace kelvarion::serialize {

namespace {

using util::str;

// "[0, 2]": how messages name a reference's ids.
std::string id_list(std::span<const std::uint32_t> ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(ids[i]);
  }
  out += "]";
  return out;
}

std::vector<std::uint32_t> to_vector(const explain::FeatureSet& set) {
  return std::vector<std::uint32_t>(set.begin(), set.end());
}

const std::string& feature_name(const engine::ModelSchema& schema, std::uint32_t raw) {
  if (raw >= schema.feature_names.size()) throw PbError::shape_mismatch(str("schema missing feature name for raw ", raw));
  return schema.feature_names[raw];
}

std::vector<std::string> feature_names(const engine::ModelSchema& schema, const explain::FeatureSet& set) {
  std::vector<std::string> names;
  names.reserve(set.size());
  for (const std::uint32_t raw : set) names.push_back(feature_name(schema, raw));
  return names;
}

// Every reference must name an effect table; a factored set is refused first, since it cannot be rebased.
void check_references(const explain::TableBank& bank, const RatingBasis& basis) {
  for (const RatingReference& ref : basis.reference) {
    const auto same = [&ref](const explain::FeatureSet& set) { return std::ranges::equal(ref.feature_set, set.ids()); };
    if (std::ranges::any_of(bank.factored, [&](const explain::FactoredTriple& t) { return same(t.feature_set); })) {
      throw PbError::invalid_config(
          str("rating basis cannot rebase factored high-order effect ", id_list(ref.feature_set)));
    }
    if (std::ranges::none_of(bank.tables, [&](const explain::EffectTable& t) { return same(t.feature_set); })) {
      throw PbError::invalid_config(
          str("rating basis references support ", id_list(ref.feature_set), " not present in the bank"));
    }
  }
}

// The value of the base cell, after checking the coordinates against the table.
double base_cell_value(const explain::Tensor& values, std::span<const std::uint32_t> coord) {
  if (coord.size() != values.rank()) {
    throw PbError::shape_mismatch(
        str("rating basis for order-", values.rank(), " table has ", coord.size(), " coordinates"));
  }
  std::vector<std::uint64_t> at(coord.begin(), coord.end());
  for (std::size_t k = 0; k < at.size(); ++k) {
    if (at[k] >= values.shape[k]) fail_internal("rating basis coordinate escaped table");
  }
  const std::optional<double> v = values.at(at);
  if (!v) fail_internal("rating basis coordinate escaped table");
  return *v;
}

RatingTable export_table(const explain::EffectTable& t, const engine::ModelSchema& schema, loss::Link link,
                         const std::optional<RatingBasis>& basis, double sobol, double& f0) {
  // The rebasing shift is applied to the row-major copy; the bank's tensor is never changed. A list that
  // cannot be materialised is an error, never an empty list: an export without its cells would misprice.
  double shift = 0.0;
  bool rebased = false;
  if (basis) {
    if (const auto coord = basis->coord_for(t.feature_set)) {
      shift = base_cell_value(t.values, *coord);
      rebased = true;
    }
  }
  std::vector<double> values = t.values.dense_values();
  if (rebased) {
    for (double& v : values) v += -shift;
    f0 += shift;
  }

  RatingTable out;
  out.feature_set = to_vector(t.feature_set);
  out.feature_names = feature_names(schema, t.feature_set);
  out.axes.reserve(t.axes.size());
  for (const explain::AxisId& axis : t.axes) {
    out.axes.push_back({axis.raw, feature_name(schema, axis.raw), axis.borders, axis.n_cells});
  }
  if (link == loss::Link::Log) {
    std::vector<double> rel;
    rel.reserve(values.size());
    // The clamp lets NaN through, so a NaN value keeps a NaN relativity.
    util::for_each_piece(values.size(), util::ITEMS_PER_CANCEL_CHECK, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        rel.push_back(util::exp_f64(std::min(std::max(values[i], -30.0), 30.0)));
      }
    });
    out.relativities = std::move(rel);
  }
  out.shape = t.values.shape;
  out.values = std::move(values);
  out.support = t.support.dense_values();
  if (t.se_band) out.se_band = t.se_band->dense_values();
  out.variance = t.variance;
  out.sobol = sobol;
  return out;
}

// ---- Writing ----------------------------------------------------------------------------------------------
// One emitter serves both forms: the direct JsonWriter (declared order, f32 text) and the sorted-value
// builder (byte-ordered keys, f32 widened), which offer the same calls.

template <class Sink>
void emit_u32_list(Sink& s, const std::vector<std::uint32_t>& xs) {
  s.begin_array();
  for (const std::uint32_t x : xs) s.uint(x);
  s.end_array();
}

template <class Sink>
void emit_f64_list(Sink& s, const std::vector<double>& xs) {
  s.begin_array();
  // A table's cells can run to millions of numbers, each written as its shortest digits.
  util::for_each_piece(xs.size(), util::ITEMS_PER_CANCEL_CHECK, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) s.f64(xs[i]);
  });
  s.end_array();
}

template <class Sink, class T>
void emit_f32_list(Sink& s, const T& xs) {
  s.begin_array();
  for (const float x : xs) s.f32(x);
  s.end_array();
}

template <class Sink>
void emit_strings(Sink& s, const std::vector<std::string>& xs) {
  s.begin_array();
  for (const std::string& x : xs) s.string(x);
  s.end_array();
}

template <class Sink>
void emit_mode(Sink& s, const engine::ExactnessMode& mode) {
  if (const auto* a = std::get_if<engine::Approximate>(&mode)) {
    s.begin_object();
    s.key(engine::Approximate::NAME);
    s.begin_object();
    s.key("reason");
    s.string(a->reason);
    s.end_object();
    s.end_object();
  } else {
    s.string(engine::Exact::NAME);
  }
}

template <class Sink>
void emit_objective(Sink& s, const loss::ObjectiveTag& tag) {
  s.begin_object();
  s.key("link");
  s.string(loss::link_name(tag.link));
  s.key("loss");
  s.string(loss::loss_id_name(tag.loss));
  s.key("tweedie_rho");
  if (tag.tweedie_rho) {
    s.f32(*tag.tweedie_rho);
  } else {
    s.null();
  }
  s.end_object();
}

template <class Sink>
void emit_measure(Sink& s, const explain::RefMeasure& m) {
  if (const auto* pm = std::get_if<explain::ProductMarginals>(&m)) {
    s.begin_object();
    s.key(explain::ProductMarginals::NAME);
    s.begin_object();
    s.key("laplace");
    s.f32(pm->laplace);
    s.end_object();
    s.end_object();
  } else if (std::holds_alternative<explain::Uniform>(m)) {
    s.string(explain::Uniform::NAME);
  } else {
    s.string(explain::Joint::NAME);
  }
}

template <class Sink>
void emit_table(Sink& s, const RatingTable& t) {
  s.begin_object();
  s.key("feature_set");
  emit_u32_list(s, t.feature_set);
  s.key("feature_names");
  emit_strings(s, t.feature_names);
  s.key("axes");
  s.begin_array();
  for (const AxisExport& a : t.axes) {
    s.begin_object();
    s.key("raw");
    s.uint(a.raw);
    s.key("name");
    s.string(a.name);
    s.key("borders");
    emit_f32_list(s, a.borders);
    s.key("cells");
    s.uint(a.cells);
    s.end_object();
  }
  s.end_array();
  s.key("shape");
  emit_u32_list(s, t.shape);
  s.key("values");
  emit_f64_list(s, t.values);
  s.key("relativities");
  if (t.relativities) {
    emit_f64_list(s, *t.relativities);
  } else {
    s.null();
  }
  s.key("support");
  emit_f64_list(s, t.support);
  if (t.se_band) {
    s.key("se_band");
    emit_f64_list(s, *t.se_band);
  }
  s.key("variance");
  s.f64(t.variance);
  s.key("sobol");
  s.f64(t.sobol);
  s.end_object();
}

template <class Sink>
void emit_factored(Sink& s, const RatingFactored& f) {
  s.begin_object();
  s.key("feature_set");
  emit_u32_list(s, f.feature_set);
  s.key("feature_names");
  emit_strings(s, f.feature_names);
  s.key("boxes");
  s.begin_array();
  for (const explain::FactoredBoxExport& b : f.boxes) {
    s.begin_object();
    s.key("thresholds");
    emit_f32_list(s, b.thresholds);
    s.key("missing_left");
    s.begin_array();
    for (const bool x : b.missing_left) s.boolean(x);
    s.end_array();
    s.key("octants");
    s.begin_array();
    for (const double x : b.octants) s.f64(x);
    s.end_array();
    s.end_object();
  }
  s.end_array();
  s.key("variance");
  s.f64(f.variance);
  s.key("sobol");
  s.f64(f.sobol);
  s.end_object();
}

template <class Sink>
void emit_export(Sink& s, const RatingExport& e) {
  s.begin_object();
  s.key("format_version");
  s.uint(e.format_version);
  s.key("schema_version");
  s.uint(e.schema_version);
  s.key("mode");
  emit_mode(s, e.mode);
  s.key("link");
  s.string(loss::link_name(e.link));
  s.key("objective");
  emit_objective(s, e.objective);
  s.key("f0");
  s.f64(e.f0);
  s.key("reference_measure");
  emit_measure(s, e.reference_measure);
  s.key("tables");
  s.begin_array();
  for (const RatingTable& t : e.tables) emit_table(s, t);
  s.end_array();
  s.key("factored");
  s.begin_array();
  for (const RatingFactored& f : e.factored) emit_factored(s, f);
  s.end_array();
  s.end_object();
}

// Builds a SortedJsonValue through the JsonWriter calls.
class SortedBuilder {
 public:
  void begin_object() { open(SortedJsonValue{SortedJsonValue::Object{}}); }
  void begin_array() { open(SortedJsonValue{SortedJsonValue::Array{}}); }
  void end_object() { close(); }
  void end_array() { close(); }
  void key(std::string_view k) { pending_key_ = std::string(k); }
  void null() { put(SortedJsonValue{}); }
  void boolean(bool b) { put(SortedJsonValue{b}); }
  void uint(std::uint64_t v) { put(SortedJsonValue{v}); }
  void f32(float v) { put(SortedJsonValue{static_cast<double>(v)}); }
  void f64(double v) { put(SortedJsonValue{v}); }
  void string(std::string_view s) { put(SortedJsonValue{std::string(s)}); }

  SortedJsonValue take() { return std::move(root_); }

 private:
  struct Frame {
    SortedJsonValue value;
    std::string key;  // where the finished container goes in its parent object
  };

  void open(SortedJsonValue container) {
    frames_.push_back({std::move(container), std::move(pending_key_)});
    pending_key_.clear();
  }
  void close() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    pending_key_ = std::move(f.key);
    put(std::move(f.value));
  }
  void put(SortedJsonValue v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return;
    }
    SortedJsonValue& top = frames_.back().value;
    if (auto* arr = std::get_if<SortedJsonValue::Array>(&top.v)) {
      arr->push_back(std::move(v));
    } else {
      std::get<SortedJsonValue::Object>(top.v).insert_or_assign(std::move(pending_key_), std::move(v));
      pending_key_.clear();
    }
  }

  std::vector<Frame> frames_;
  std::string pending_key_;
  SortedJsonValue root_;
};

void write_sorted_object(JsonWriter& w, const SortedJsonValue::Object& object);

void write_sorted(JsonWriter& w, const SortedJsonValue& value) {
  std::visit(
      [&w](const auto& x) {
        using T = std::remove_cvref_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.null();
        } else if constexpr (std::is_same_v<T, bool>) {
          w.boolean(x);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          w.uint(x);
        } else if constexpr (std::is_same_v<T, double>) {
          w.f64(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.string(x);
        } else if constexpr (std::is_same_v<T, SortedJsonValue::Array>) {
          w.begin_array();
          util::for_each_piece(x.size(), util::ITEMS_PER_CANCEL_CHECK, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) write_sorted(w, x[i]);
          });
          w.end_array();
        } else {
          write_sorted_object(w, x);
        }
      },
      value.v);
}

void write_sorted_object(JsonWriter& w, const SortedJsonValue::Object& object) {
  w.begin_object();
  for (const auto& [k, e] : object) {
    w.key(k);
    write_sorted(w, e);
  }
  w.end_object();
}

}  // namespace

RatingExport to_rating_export(const explain::TableBank& bank, loss::Link link, const engine::ExactnessMode& mode,
                              const engine::ModelSchema& schema, const std::optional<RatingBasis>& basis) {
  if (const auto* a = std::get_if<engine::Approximate>(&mode)) throw PbError::exactness(a->reason);
  if (basis) check_references(bank, *basis);

  std::map<explain::FeatureSet, double> shares;
  for (const explain::SobolEntry& s : explain::sobol(bank)) shares.insert_or_assign(s.feature_set, s.share);
  const auto share_of = [&shares](const explain::FeatureSet& set) {
    const auto it = shares.find(set);
    return it == shares.end() ? 0.0 : it->second;
  };

  RatingExport out;
  out.mode = engine::Exact{};
  out.link = link;
  out.objective = schema.objective;
  out.f0 = bank.intercept;
  out.reference_measure = bank.reference_measure;

  out.tables.reserve(bank.tables.size());
  for (const explain::EffectTable& t : bank.tables) {
    out.tables.push_back(export_table(t, schema, link, basis, share_of(t.feature_set), out.f0));
  }
  std::ranges::stable_sort(out.tables, [](const RatingTable& a, const RatingTable& b) {
    const auto ka = util::total_order_key(a.sobol);
    const auto kb = util::total_order_key(b.sobol);
    if (ka != kb) return ka > kb;
    return a.feature_set < b.feature_set;
  });

  out.factored.reserve(bank.factored.size());
  for (const explain::FactoredTriple& t : bank.factored) {
    RatingFactored f;
    f.feature_set = to_vector(t.feature_set);
    f.feature_names = feature_names(schema, t.feature_set);
    f.boxes = t.export_boxes();
    f.variance = t.variance;
    f.sobol = share_of(t.feature_set);
    out.factored.push_back(std::move(f));
  }
  return out;
}

std::string write_rating_export_json(const RatingExport& e) {
  JsonWriter w;
  emit_export(w, e);
  return w.take();
}

SortedJsonValue to_sorted_json_value(const RatingExport& e) {
  SortedBuilder b;
  emit_export(b, e);
  return b.take();
}

std::string write_sorted_json(const SortedJsonValue& value) {
  JsonWriter w;
  write_sorted(w, value);
  return w.take();
}

void RatingExportsByLabel::insert(const std::string& label, const RatingExport& e) {
  by_label_.insert_or_assign(label, to_sorted_json_value(e));
}

std::string RatingExportsByLabel::write() const {
  JsonWriter w;
  write_sorted_object(w, by_label_);
  return w.take();
}

}  // namespace kelvarion::serialize
