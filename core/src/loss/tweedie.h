// The Tweedie objective (log link) with power rho strictly between 1 and 2, for pure premiums: y >= 0 with a
// point mass at zero. Only `Tweedie::create` makes one, so rho is always valid.
#pragma once

#include "loss/chunked_loss.h"

namespace kelvarion::loss {

struct TweedieRows;  // the row kernel, in loss/tweedie.cpp
extern template class ChunkedLoss<TweedieRows>;

class Tweedie final : public ChunkedLoss<TweedieRows> {
 public:
  // Accepts a finite rho with 1 < rho < 2; otherwise InvalidConfig
  // "Tweedie rho must be in (1, 2) exclusive, got {}".
  static Tweedie create(float rho);

  float rho() const { return rho_; }

  double init_score(Slice y, Slice weight, std::optional<Slice> offset) const override;
  Link link() const override { return Link::Log; }
  float pred_from_raw(float raw) const override;
  Metric default_metric() const override { return {Metric::Kind::Tweedie, rho_}; }
  ObjectiveTag objective_tag() const override { return {Link::Log, LossId::Tweedie, rho_}; }

 private:
  explicit Tweedie(float rho) : rho_(rho) {}
  // Bound at each call from rho: a = 1 - rho and b = 2 - rho.
  TweedieRows rows() const override;

  float rho_;
};

}  // namespace kelvarion::loss
