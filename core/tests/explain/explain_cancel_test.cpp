// An explanation stops between batches of check points once its cancellation scope asks, and explains the
// model exactly as before afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "boost/fixtures.h"
#include "engine/boost/run.h"
#include "explain/explain.h"
#include "loss/poisson.h"
#include "util/cancel.h"

namespace {

using namespace kelvarion;
using util::Cancelled;
using util::CancelScope;

constexpr std::chrono::nanoseconds EVERY_CHECK{0};

// What two explanations of one model must share, down to the bit.
std::vector<double> fingerprint(const explain::TableBank& bank) {
  std::vector<double> out = {bank.intercept, static_cast<double>(bank.n_tables())};
  for (const explain::EffectTable& t : bank.tables) out.push_back(t.variance);
  for (const explain::FactoredTriple& t : bank.factored) out.push_back(t.variance);
  return out;
}

TEST(ExplainCancel, StopsBetweenBatchesAndExplainsAgain) {
  const test::Portfolio p = test::make_portfolio(2000);
  engine::FitSpec spec = test::spec_with(std::make_shared<loss::Poisson>());
  spec.exposure = std::span<const float>(p.exposure);
  spec.interaction.max_order = 3;
  const engine::Model model =
      engine::boost::fit_single(test::config_with(40, 0.2f), p.matrix, p.counts, spec, cat::CatEncoderStore{});
  const auto explain = [&] {
    return fingerprint(explain::explain_with_budget(model, p.matrix, explain::ProductMarginals{1.0f},
                                                    explain::TableBudget{}));
  };
  const std::vector<double> plain = explain();
  {
    CancelScope never([] { return false; }, EVERY_CHECK);
    EXPECT_EQ(explain(), plain);
  }
  for (const int stop_at : {1, 4}) {
    int polls = 0;
    CancelScope scope([&] { return ++polls == stop_at; }, EVERY_CHECK);
    EXPECT_THROW(explain(), Cancelled) << stop_at;
  }
  EXPECT_EQ(explain(), plain);
}

}  // namespace
