// An explanation stops between batches of check points once its cancellation scope asks, and explains the
// model exactly as before afterwards; each of its long steps checks for cancellation within its loops.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "boost/fixtures.h"
#include "engine/boost/run.h"
#include "explain/accumulate.h"
#include "explain/correction_fold.h"
#include "explain/explain.h"
#include "explain/factored.h"
#include "explain/invariants.h"
#include "explain/purify.h"
#include "explain/reference.h"
#include "grid_models.h"
#include "loss/poisson.h"
#include "serialize/rating_export.h"
#include "test_support.h"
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

// Three features of `n_borders` borders each, every border used by a one-feature tree, and `n_triple` trees
// over all three: a three-way table of (n_borders + 2)^3 merged cells.
engine::Model fine_triple(int n_borders, std::size_t n_triple) {
  std::vector<float> borders;
  for (int b = 0; b < n_borders; ++b) borders.push_back(static_cast<float>(b));
  std::vector<std::pair<float, engine::ObliviousTree>> trees;
  for (std::uint32_t a = 0; a < 3; ++a) {
    for (int b = 1; b <= n_borders; ++b) {
      trees.push_back({0.5f, explain::testing::tree({{a, static_cast<std::uint8_t>(b), b % 2 == 0}}, {0.25f, -0.5f})});
    }
  }
  for (std::size_t i = 0; i < n_triple; ++i) {
    const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(1 + (i * 37 + k * 11) % n_borders); };
    trees.push_back({0.25f, explain::testing::tree({{0, b(0), true}, {1, b(1), false}, {2, b(2), i % 2 == 0}},
                                                   {0.1f, -0.2f, 0.3f, 0.05f, -0.4f, 0.6f, 0.15f, -0.7f})});
  }
  return explain::testing::model(
      {explain::testing::grid(borders), explain::testing::grid(borders), explain::testing::grid(borders)}, 0.5f,
      std::move(trees));
}

// A correction over every merged cell of the three features, as the cell refit lays one.
engine::CorrectionTable triple_correction(const engine::Model& m, const explain::MergedGrids& g) {
  engine::CorrectionTable c;
  std::size_t cells = 1;
  for (std::uint32_t a = 0; a < 3; ++a) {
    const explain::MergedAxis& axis = g.axis(a);
    c.axes.push_back(a);
    c.shape.push_back(static_cast<std::uint32_t>(axis.n_cells()));
    std::vector<std::uint32_t> map;
    for (std::uint16_t b = 0; b < m.grids[a].n_bins; ++b) {
      map.push_back(axis.model_bin_to_cell(static_cast<std::uint8_t>(b)));
    }
    c.bin_to_cell.push_back(std::move(map));
    cells *= c.shape.back();
  }
  for (std::size_t i = 0; i < cells; ++i) c.values.push_back(0.001 * static_cast<double>(i % 13));
  return c;
}

// Serving rows spread over every bin of the model's grids.
data::BinnedMatrix serving_rows(const engine::Model& m, std::uint32_t n_rows) {
  data::BinnedMatrix serve{{}, m.grids, m.provenance, n_rows};
  for (std::size_t a = 0; a < m.grids.size(); ++a) {
    std::vector<std::uint8_t> column(n_rows);
    for (std::uint32_t r = 0; r < n_rows; ++r) {
      column[r] = static_cast<std::uint8_t>(test_support::spread(r * 3 + a) % m.grids[a].n_bins);
    }
    serve.columns.push_back(std::move(column));
  }
  return serve;
}

// The polls a step makes under a scope that never asks it to stop.
int polls_of(const std::function<void()>& step) {
  int polls = 0;
  CancelScope scope([&] { return ++polls < 0; }, EVERY_CHECK);
  step();
  return polls;
}

// Whether the step unwinds with Cancelled when its second poll asks it to stop, a poll within its loop.
bool stops_at_second_poll(const std::function<void()>& step) {
  int polls = 0;
  CancelScope scope([&] { return ++polls == 2; }, EVERY_CHECK);
  try {
    step();
  } catch (const Cancelled&) {
    return true;
  }
  return false;
}

TEST(ExplainCancel, EachLongStepChecksWithinItsLoops) {
  using namespace explain;
  // A three-way table of 80^3 = 512,000 cells: its buffers stay below the size that large allocations fill a
  // piece at a time with checks of their own, so every check counted here is one of the step's own loops.
  const engine::Model few = fine_triple(78, 8);
  const MergedGrids g = MergedGrids::from_model(few);
  const data::BinnedMatrix serve = serving_rows(few, 300'000);
  const WeightCache weights = build_weights(serve, g, ProductMarginals{1.0f});
  const TableBudget dense_budget{OverflowPolicy::Error, 0.05, 2'000'000, 32'000'000};
  const TableBudget sparse_budget{OverflowPolicy::SparseFallback, 1.0, 1'000, 32'000'000};
  const RawAccumulation raw = accumulate(few, g, dense_budget);
  ASSERT_EQ(raw.tables.at(FeatureSet{0, 1, 2}).values.shape, (std::vector<std::uint32_t>{80, 80, 80}));
  engine::Model corrected = few;
  corrected.correction = engine::CorrectionBank{{triple_correction(few, g)}};
  TableBank bank = purify(raw, weights, g, PurifyMode::SinglePass);
  const auto triple_table = std::find_if(bank.tables.begin(), bank.tables.end(), [](const EffectTable& t) {
    return t.feature_set == FeatureSet{0, 1, 2};
  });
  ASSERT_NE(triple_table, bank.tables.end());
  TableBank one_table;
  one_table.tables.push_back(*triple_table);
  one_table.grids = bank.grids;
  engine::ModelSchema schema;
  schema.feature_names = {"a", "b", "c"};
  // The purity check allocates nothing the size of a table: a larger bank shows its checks.
  const engine::Model large = fine_triple(100, 1);
  const MergedGrids large_grids = MergedGrids::from_model(large);
  const data::BinnedMatrix large_serve = serving_rows(large, 1'000);
  const WeightCache large_weights = build_weights(large_serve, large_grids, ProductMarginals{1.0f});
  const TableBank large_bank =
      purify(accumulate(large, large_grids, dense_budget), large_weights, large_grids, PurifyMode::SinglePass);
  // Boxes enough that their pairs for the triple's variance take a few checks' work.
  const engine::Model many = fine_triple(78, 400);
  const RawAccumulation factored_raw =
      accumulate(many, g, TableBudget{OverflowPolicy::Factored, 0.05, 100'000, 32'000'000});
  ASSERT_EQ(factored_raw.deferred, (std::set<FeatureSet>{{0, 1, 2}}));

  const std::vector<std::pair<std::string, std::function<void()>>> steps{
      {"dense accumulation", [&] { accumulate(few, g, dense_budget); }},
      {"sparse accumulation", [&] { accumulate(few, g, sparse_budget); }},
      {"correction folding",
       [&] {
         RawTables tables = raw.tables;
         fold_correction_into_raw(corrected, g, tables);
       }},
      {"factored shed",
       [&] {
         RawTables tables = factored_raw.tables;
         factored_shed_into_raw(many, FeatureSet{0, 1, 2}, g, weights, tables);
       }},
      {"purification", [&] { purify(raw, weights, g, PurifyMode::SinglePass); }},
      {"support counts", [&] { fill_support(one_table.tables, g, serve); }},
      {"purity check", [&] { check_purity(large, large_bank, large_weights); }},
      {"rating export",
       [&] {
         serialize::write_rating_export_json(
             serialize::to_rating_export(one_table, loss::Link::Identity, engine::Exact{}, schema, std::nullopt));
       }},
  };
  for (const auto& [name, step] : steps) {
    EXPECT_GE(polls_of(step), 2) << name;
    EXPECT_TRUE(stops_at_second_poll(step)) << name;
  }
}

}  // namespace
