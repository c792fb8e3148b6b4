// Every kind of fit stops at its next check once its cancellation scope asks, and fits exactly as before,
// with or without a scope that never asks, after having been stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/boost/dispatch.h"
#include "engine/boost/multiclass.h"
#include "fixtures.h"
#include "loss/poisson.h"
#include "util/cancel.h"
#include "util/pool.h"

namespace {

using namespace kelvarion;
using engine::Config;
using engine::FitSpec;
using util::Cancelled;
using util::CancelScope;
namespace eb = engine::boost;

constexpr std::chrono::nanoseconds EVERY_CHECK{0};
const cat::CatEncoderStore NO_ENCODERS{};

// `fit` gives the same result with a scope that never asks; stops when the first or third poll asks; and
// gives the same result again afterwards.
template <class Fit>
void expect_stops_and_fits_again(const std::string& what, Fit fit) {
  const auto plain = fit();
  {
    CancelScope never([] { return false; }, EVERY_CHECK);
    EXPECT_TRUE(fit() == plain) << what << ": checks that never stop change nothing";
  }
  for (const int stop_at : {1, 3}) {
    int polls = 0;
    CancelScope scope([&] { return ++polls == stop_at; }, EVERY_CHECK);
    EXPECT_THROW(fit(), Cancelled) << what << ", stopped at poll " << stop_at;
  }
  EXPECT_TRUE(fit() == plain) << what << ": after stopped fits";
}

// The driver's fit of the portfolio's counts inside `pool`.
engine::Model fit_on(util::Pool& pool, const Config& config, const test::Portfolio& p, const FitSpec& spec) {
  std::optional<engine::Model> m;
  pool.run([&] { m = eb::fit(config, p.matrix, p.counts, spec, NO_ENCODERS); });
  return *m;
}

FitSpec poisson_spec(const test::Portfolio& p) {
  FitSpec s = test::spec_with(std::make_shared<loss::Poisson>());
  s.weight = std::span<const float>(p.weights);
  s.exposure = std::span<const float>(p.exposure);
  s.seed = 7;
  return s;
}

TEST(FitCancel, SingleRun) {
  const test::Portfolio p = test::make_portfolio(3000);
  const FitSpec spec = poisson_spec(p);
  const Config config = test::config_with(60, 0.1f);
  expect_stops_and_fits_again("single", [&] { return eb::fit(config, p.matrix, p.counts, spec, NO_ENCODERS); });
  util::Pool pool(3);
  expect_stops_and_fits_again("single on a private pool", [&] { return fit_on(pool, config, p, spec); });
}

TEST(FitCancel, OuterBagOnSeveralThreads) {
  const test::Portfolio p = test::make_portfolio(3000);
  const FitSpec spec = poisson_spec(p);
  Config config = test::config_with(60, 0.1f);
  config.ensemble = boosters::EnsembleSpec::OuterBag{6, 0.7f, boosters::CellRefitSpec{1.0, 1.0}};
  util::Pool pool(3);
  expect_stops_and_fits_again("outer bag", [&] { return fit_on(pool, config, p, spec); });
}

TEST(FitCancel, GreedySelection) {
  const test::Portfolio p = test::make_portfolio(1000);
  const FitSpec spec = poisson_spec(p);
  Config config = test::config_with(4, 0.3f);
  boosters::EnsembleSpec::GreedySelect g;
  g.grid = {{64}, {1.0f, 2.0f}, {0.1f, 0.3f}, {5}, {2}, {0.0f}};
  g.library_size = 4;
  g.selection_bags = 3;
  g.seed_top_n = 2;
  config.ensemble = g;
  expect_stops_and_fits_again("greedy", [&] { return eb::fit(config, p.matrix, p.counts, spec, NO_ENCODERS); });
}

TEST(FitCancel, Multiclass) {
  test::Portfolio p = test::make_portfolio(2000);
  for (float& c : p.counts) c = c > 2.0f ? 2.0f : c;  // classes 0, 1, 2
  const FitSpec spec = test::spec_with(std::make_shared<loss::Poisson>());
  const Config config = test::config_with(30, 0.2f);
  const std::vector<std::string> labels = {"none", "one", "more"};
  expect_stops_and_fits_again("multiclass", [&] {
    return eb::fit_multiclass(config, p.matrix, p.counts, 3, labels, spec, NO_ENCODERS);
  });
}

}  // namespace
