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
// One emitter serves both forms: the direct JsonWriter (declared order, f32 text) and the sorted text writer
// (byte-ordered keys, f32 widened), which offer the same calls.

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

// Writes the JsonWriter calls as the text of their sorted form (every object's keys in byte order, a key given
// again replacing the earlier value, every f32 widened to f64) at nesting `depth`. Each object member's value
// is written as text as it comes, at its own depth, and the members are joined in key order when the object
// closes: the value is never held as a tree, only as its text.
class SortedTextWriter {
 public:
  explicit SortedTextWriter(std::size_t depth) { frames_.push_back(Frame{JsonWriter(depth), {}, {}, false}); }

  void begin_object() {
    meter_.add(1);
    frames_.push_back(Frame{JsonWriter(), {}, {}, true});
  }
  void end_object() {
    std::map<std::string, std::string> members = std::move(top().members);
    frames_.pop_back();
    // Joined where the object stands, each member's text freed once copied; at the root the members' texts
    // are kept as pieces of the text, never copied.
    const bool root = frames_.size() == 1;
    JsonWriter& w = top().writer;
    w.begin_object();
    for (auto& [k, text] : members) {
      meter_.add(text.size() / 64 + 1);
      w.key(k);
      if (root) {
        pieces_.push_back(w.take());
        pieces_.push_back(std::move(text));
        w.raw({});
      } else {
        w.raw(text);
      }
      std::string().swap(text);
    }
    w.end_object();
    finish_member();
  }
  void key(std::string_view k) {
    // The member's value is written on its own, one level deeper than the object, which stands at the depth
    // of the value the frame below it writes.
    const std::size_t depth = frames_[frames_.size() - 2].writer.depth() + 1;
    frames_.push_back(Frame{JsonWriter(depth), std::string(k), {}, false});
  }
  void begin_array() { top().writer.begin_array(); }
  void end_array() {
    top().writer.end_array();
    finish_member();
  }
  void null() { value([](JsonWriter& w) { w.null(); }); }
  void boolean(bool b) { value([b](JsonWriter& w) { w.boolean(b); }); }
  void uint(std::uint64_t v) { value([v](JsonWriter& w) { w.uint(v); }); }
  void f32(float v) { f64(static_cast<double>(v)); }
  void f64(double v) { value([v](JsonWriter& w) { w.f64(v); }); }
  void string(std::string_view s) { value([s](JsonWriter& w) { w.string(s); }); }

  // The text in pieces, in order.
  std::vector<std::string> take_pieces() {
    pieces_.push_back(frames_.front().writer.take());
    return std::move(pieces_);
  }

 private:
  // A value being written: the root, an object member's value (`key`), or an object whose members are kept
  // as text until it closes.
  struct Frame {
    JsonWriter writer;
    std::string key;
    std::map<std::string, std::string> members;
    bool is_object = false;
  };

  Frame& top() { return frames_.back(); }

  template <class F>
  void value(F&& write) {
    meter_.add(1);
    write(top().writer);
    finish_member();
  }
  // A member's value that is complete goes into its object.
  void finish_member() {
    if (frames_.size() < 2 || top().is_object || top().writer.open() != 0) return;
    Frame done = std::move(frames_.back());
    frames_.pop_back();
    top().members.insert_or_assign(std::move(done.key), done.writer.take());
  }

  std::vector<Frame> frames_;
  std::vector<std::string> pieces_;
  util::CancelMeter meter_;
};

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

namespace {

std::vector<std::string> sorted_export_pieces(const RatingExport& e, std::size_t depth) {
  SortedTextWriter w(depth);
  emit_export(w, e);
  return w.take_pieces();
}

std::string joined(std::vector<std::string> pieces) {
  std::size_t size = 0;
  for (const std::string& piece : pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  for (std::string& piece : pieces) {
    out += piece;
    std::string().swap(piece);  // each piece freed once copied
  }
  return out;
}

}  // namespace

std::string write_sorted_export_json(const RatingExport& e) { return joined(sorted_export_pieces(e, 0)); }

void RatingExportsByLabel::insert(const std::string& label, const RatingExport& e) {
  by_label_.insert_or_assign(label, sorted_export_pieces(e, 1));
}

std::vector<std::string> RatingExportsByLabel::take_pieces() {
  std::vector<std::string> pieces;
  JsonWriter w;
  w.begin_object();
  for (auto& [label, text] : by_label_) {
    w.key(label);
    pieces.push_back(w.take());
    for (std::string& piece : text) pieces.push_back(std::move(piece));
    w.raw({});
  }
  w.end_object();
  pieces.push_back(w.take());
  by_label_.clear();
  return pieces;
}

std::string RatingExportsByLabel::write() { return joined(take_pieces()); }

}  // namespace kelvarion::serialize
