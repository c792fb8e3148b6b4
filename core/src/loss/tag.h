// The small value types that leave the training code: the link, the objective identity and the stored
// objective tag of a model, and the per-row gradient/hessian buffers the driver owns.
// Documents write these through `visit_fields` and the name/index tables below, so writers cannot drift.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelvarion::loss {

// Stored in one byte; the values are the binary document's variant indices.
enum class Link : std::uint8_t {
  Identity = 0,  // raw score unchanged
  Log = 1,       // exp of the raw score clamped to [-30, 30]
  Logit = 2,     // sigmoid of the raw score clamped to [-30, 30]
};

// Stored in one byte. Softmax tags the per-class raw-logit models of a multiclass model; it has no Loss.
enum class LossId : std::uint8_t {
  SquaredError = 0,
  Logistic = 1,
  Poisson = 2,
  Gamma = 3,
  Tweedie = 4,
  Softmax = 5,
};

inline constexpr std::array<std::string_view, 3> LINK_NAMES = {"Identity", "Log", "Logit"};
inline constexpr std::array<std::string_view, 6> LOSS_ID_NAMES = {"SquaredError", "Logistic", "Poisson",
                                                                  "Gamma",        "Tweedie",  "Softmax"};

// Variant names, as documents write them (also the debug form).
constexpr std::string_view link_name(Link l) { return LINK_NAMES[static_cast<std::size_t>(l)]; }
constexpr std::string_view loss_id_name(LossId id) { return LOSS_ID_NAMES[static_cast<std::size_t>(id)]; }

// Exactly the variant indices and names above; anything else is absent (the reader reports it).
constexpr std::optional<Link> link_from_index(std::uint64_t i) {
  if (i < LINK_NAMES.size()) return static_cast<Link>(i);
  return std::nullopt;
}
constexpr std::optional<LossId> loss_id_from_index(std::uint64_t i) {
  if (i < LOSS_ID_NAMES.size()) return static_cast<LossId>(i);
  return std::nullopt;
}
constexpr std::optional<Link> link_from_name(std::string_view s) {
  for (std::size_t i = 0; i < LINK_NAMES.size(); ++i) {
    if (LINK_NAMES[i] == s) return static_cast<Link>(i);
  }
  return std::nullopt;
}
constexpr std::optional<LossId> loss_id_from_name(std::string_view s) {
  for (std::size_t i = 0; i < LOSS_ID_NAMES.size(); ++i) {
    if (LOSS_ID_NAMES[i] == s) return static_cast<LossId>(i);
  }
  return std::nullopt;
}

inline std::string to_display(Link l) { return std::string(link_name(l)); }
inline std::string to_display(LossId id) { return std::string(loss_id_name(id)); }

// The objective a model was fitted under, kept in the model schema and in rating exports.
struct ObjectiveTag {
  Link link = Link::Identity;
  LossId loss = LossId::SquaredError;
  std::optional<float> tweedie_rho;  // present only for Tweedie

  // rho compares as f32 (0.0 == -0.0, NaN never equal).
  bool operator==(const ObjectiveTag&) const = default;
};

// The serialised field list of ObjectiveTag, in declaration (= document) order. `visit(name, field)` is called
// once per field; works on const and mutable tags, so writers and readers share the list.
template <class Tag, class Visit>
  requires std::same_as<std::remove_cvref_t<Tag>, ObjectiveTag>
void visit_fields(Tag&& tag, Visit&& visit) {
  visit(std::string_view("link"), tag.link);
  visit(std::string_view("loss"), tag.loss);
  visit(std::string_view("tweedie_rho"), tag.tweedie_rho);
}

// Debug form, e.g. "ObjectiveTag { link: Log, loss: Tweedie, tweedie_rho: Some(1.5) }".
std::string to_display(const ObjectiveTag& tag);

// Per-row gradients and hessians (f32), one entry per row. Owned by the caller and reused from round to
// round: operations resize the vectors they write (truncating or appending zeros), never reallocate anew.
struct GradHess {
  std::vector<float> g;
  std::vector<float> h;

  bool operator==(const GradHess&) const = default;
};

}  // namespace kelvarion::loss
