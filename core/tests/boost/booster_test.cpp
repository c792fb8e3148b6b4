#include "engine/booster.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "engine/boost/dispatch.h"
#include "engine/boost/run.h"
#include "error.h"
#include "fixtures.h"
#include "loss/squared_error.h"

using namespace kelvarion;

namespace {

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const PbError& e) {
    return e.what();
  }
  return "no error";
}

engine::FitSpec squared_spec() {
  engine::FitSpec s;
  s.loss = std::make_shared<loss::SquaredError>();
  return s;
}

engine::Config small_config() {
  engine::Config c;
  c.n_trees = 5;
  c.learning_rate = 0.3f;
  return c;
}

}  // namespace

TEST(Booster, ConstructionValidatesTheConfiguration) {
  engine::Config bad;
  bad.learning_rate = -0.0f;
  EXPECT_EQ(message_of([&] { engine::Booster b(bad); }), "invalid config: learning_rate must be finite and > 0, got -0");
  const engine::Booster b(small_config());
  EXPECT_EQ(b.config(), small_config());
}

TEST(Booster, FitReturnsTheSingleRun) {
  const auto p = test::make_portfolio(500, 31);
  const engine::Booster b(small_config());
  const auto spec = squared_spec();
  const auto m = b.fit(p.matrix, p.amounts, spec);
  EXPECT_EQ(m, engine::boost::fit_single(small_config(), p.matrix, p.amounts, spec, {}));
  EXPECT_EQ(m, engine::boost::fit(small_config(), p.matrix, p.amounts, spec, {}));
  EXPECT_FALSE(m.trees.empty());
}

TEST(Booster, FitTrainKeepsEncodersAndValidates) {
  // A categorical axis whose encoder is missing: the plain fit hands the model back unvalidated, the
  // training form refuses it with the validation error.
  auto p = test::make_portfolio(400, 37);
  p.matrix.provenance[3] = {data::FeatureId{3}, data::AxisKind::categorical(cat::TsEncodingId{0})};
  const engine::Booster b(small_config());
  const auto spec = squared_spec();
  const auto unchecked = b.fit(p.matrix, p.amounts, spec);
  EXPECT_EQ(unchecked.schema.feature_kinds[3], data::AxisKind::categorical(cat::TsEncodingId{0}));
  EXPECT_EQ(message_of([&] { b.fit_train(p.matrix, p.amounts, spec, {}); }),
            "invalid input: categorical axis 3 references missing encoder FeatureId(3)/TsEncodingId(0)");
  // With its encoder the model validates and carries the store in its schema.
  cat::CatEncoder enc;
  enc.raw = data::FeatureId{3};
  enc.id = cat::TsEncodingId{0};
  enc.config.smooth = cat::Fixed{1.0f};
  cat::CatEncoderStore store;
  store.encoders.push_back(enc);
  const auto m = b.fit_train(p.matrix, p.amounts, spec, store);
  EXPECT_EQ(m.schema.cat_encoders, store);
}

TEST(Dispatch, OuterBagOfOneIsTheSingleRun) {
  const auto p = test::make_portfolio(300, 43);
  auto bag = small_config();
  bag.ensemble = boosters::EnsembleSpec::OuterBag{1, 1.0f, std::nullopt};
  const auto spec = squared_spec();
  EXPECT_EQ(engine::boost::fit(bag, p.matrix, p.amounts, spec, {}),
            engine::boost::fit_single(small_config(), p.matrix, p.amounts, spec, {}));
  bag.ensemble = boosters::EnsembleSpec::OuterBag{3, 0.5f, std::nullopt};
  const auto bagged = engine::boost::fit(bag, p.matrix, p.amounts, spec, {});
  EXPECT_GT(bagged.trees.size(), small_config().n_trees);  // the soup holds every bag's trees
}

TEST(Dispatch, GreedySelectionIsRefusedNotRunAsSingle) {
  const auto p = test::make_portfolio(100, 41);
  auto greedy = small_config();
  boosters::EnsembleSpec::GreedySelect g;
  g.grid = {{254}, {1.0f}, {0.1f}, {5}, {3}, {0.0f}};
  greedy.ensemble = g;
  EXPECT_EQ(message_of([&] { engine::boost::fit(greedy, p.matrix, p.amounts, squared_spec(), {}); }),
            "invalid config: GreedySelect ensemble fits are not available in this build");
  // The input checks that open a greedy selection still come first.
  auto empty_library = greedy;
  g.library_size = 0;
  empty_library.ensemble = g;
  const std::vector<float> short_y(99, 1.0f);
  struct Case {
    const char* what;
    std::function<void()> fit;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"configuration", [&] { engine::boost::fit(empty_library, p.matrix, p.amounts, squared_spec(), {}); },
       "invalid config: GreedySelect library_size must be > 0"},
      {"targets", [&] { engine::boost::fit(greedy, p.matrix, short_y, squared_spec(), {}); },
       "shape mismatch: y len 99 != n_rows 100"},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(c.fit), c.message) << c.what;
}
