// Fitted models pinned byte for byte, by a digest of their binary documents: a fixed fit per objective, with
// categorical columns and with outer bags must give the same model on any pool size, at every processor level
// (the test command runs this suite under each KELVARION_CPU cap) and on every processor the library builds
// for (the 64-bit ARM build runs it under an emulator). The data come from an integer hash through exactly
// rounded float operations only, so that no platform's maths library enters them; the fits themselves take
// exponentials and logarithms, which is what this guards.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boosters/config.h"
#include "cat/encoder.h"
#include "data/bin.h"
#include "data/bin_cat.h"
#include "data/labels.h"
#include "engine/booster.h"
#include "loss/gamma.h"
#include "loss/logistic.h"
#include "loss/poisson.h"
#include "loss/squared_error.h"
#include "loss/tweedie.h"
#include "serialize/documents.h"
#include "util/draws.h"
#include "util/pool.h"

using namespace kelvarion;

namespace {

double unit(std::uint64_t stream, std::uint64_t row) {
  return static_cast<double>(util::mix(stream * 0x9E3779B97F4A7C15ULL + row) >> 11) * 0x1.0p-53;
}

// A motor portfolio: four numeric factors (one with missing values), one categorical factor, exposures and a
// target per objective. The claim rate is a product of factor relativities.
struct Portfolio {
  std::vector<std::vector<float>> numeric;
  std::vector<std::string> area;
  std::vector<float> exposure, counts, binary, severity, tweedie, gaussian, weight;
};

Portfolio portfolio(std::uint32_t n) {
  static constexpr const char* AREAS[] = {"A", "B", "C", "D", "E", "F"};
  static constexpr double AREA_REL[] = {0.6, 0.9, 1.0, 1.3, 1.7, 2.5};
  Portfolio p;
  p.numeric.assign(4, std::vector<float>(n));
  for (std::uint32_t i = 0; i < n; ++i) {
    const double age = 18.0 + 62.0 * unit(0, i);
    const double power = std::floor(4.0 + 8.0 * unit(1, i));
    const double u2 = unit(2, i);
    const double density = 10000.0 * u2 * u2 * u2;
    const bool no_bonus = unit(3, i) < 0.05;
    const double bonus = 50.0 + 100.0 * unit(4, i);
    const double ua = unit(5, i);
    const auto a = static_cast<std::size_t>(6.0 * ua * ua);
    p.numeric[0][i] = static_cast<float>(age);
    p.numeric[1][i] = static_cast<float>(power);
    p.numeric[2][i] = static_cast<float>(density);
    p.numeric[3][i] = no_bonus ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(bonus);
    p.area.emplace_back(AREAS[a]);
    const double exposure = 0.05 + 0.95 * unit(6, i);
    const double rel = (age < 25.0   ? 1.8
                        : age < 60.0 ? 1.0
                                     : 1.2) *
                       (1.0 + 0.06 * (power - 4.0)) * (1.0 + density / 20000.0) * AREA_REL[a] *
                       (no_bonus ? 1.0 : bonus / 100.0);
    const double lambda = 0.1 * rel * exposure;
    // Up to three claims: the k-th when a uniform falls below lambda / k.
    double count = 0.0;
    for (std::uint64_t k = 1; k <= 3; ++k) count += unit(6 + k, i) * static_cast<double>(k) < lambda ? 1.0 : 0.0;
    const double severity = 1000.0 * (1.0 + 0.05 * power) * (0.5 + unit(10, i));
    p.exposure.push_back(static_cast<float>(exposure));
    p.counts.push_back(static_cast<float>(count));
    p.binary.push_back(count > 0.0 ? 1.0f : 0.0f);
    p.severity.push_back(static_cast<float>(severity));
    p.tweedie.push_back(static_cast<float>(count * severity / 1000.0));
    p.gaussian.push_back(static_cast<float>(0.3 * rel + 0.2 * (unit(11, i) - 0.5)));
    p.weight.push_back(static_cast<float>(0.5 + unit(12, i)));
  }
  return p;
}

std::uint64_t digest(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ULL;
  return h;
}

struct Case {
  const char* name;
  bool large;
  std::shared_ptr<const loss::Loss> objective;
  const std::vector<float> Portfolio::*y;
  bool exposure;
  bool weight;
  bool categorical;
  std::function<void(engine::Config&)> settings;
  std::uint64_t pinned;
};

// The fitted model's digest on a pool of `threads`.
std::uint64_t fit_digest(const Case& c, const Portfolio& p, std::size_t threads) {
  engine::Config config;
  config.n_trees = 20;
  config.learning_rate = 0.1f;
  c.settings(config);
  engine::FitSpec spec;
  spec.loss = c.objective;
  spec.seed = 7;
  const std::vector<float>& y = p.*(c.y);
  if (c.exposure) spec.exposure = std::span<const float>(p.exposure);
  if (c.weight) spec.weight = std::span<const float>(p.weight);
  const engine::Booster booster(config);
  engine::Model model;
  util::Pool(threads).run([&] {
    if (!c.categorical) {
      const data::BinnedMatrix m = data::bin::bin_columns(p.numeric, spec.weight, data::BinConfig{}, 0);
      model = booster.fit(m, y, spec);
      return;
    }
    std::vector<data::bin::NumericColumn> numeric;
    for (std::uint32_t j = 0; j < p.numeric.size(); ++j) numeric.push_back({p.numeric[j], data::FeatureId{j}});
    const cat::TsConfig ts;
    const data::LabelColumn labels = data::LabelColumn::from_labels(p.area);
    const std::vector<data::bin::CatTrainColumn> categorical = {
        {labels, std::cref(ts), data::FeatureId{4}, cat::TsEncodingId{0}}};
    data::bin::TrainBinning b =
        data::bin::bin_train_columns(numeric, categorical, y, spec.weight, spec.exposure, data::BinConfig{}, 0, false);
    model = booster.fit_train(b.train, y, spec, cat::CatEncoderStore{std::move(b.encoders)});
  });
  EXPECT_FALSE(model.trees.empty()) << c.name;
  return digest(serialize::encode_model(model));
}

TEST(PinnedModelBits, SameModelOnEveryPoolLevelAndProcessor) {
  const Portfolio small = portfolio(3000);
  // Large enough that the objectives run in several 8192-row chunks and leaf sums split into segments.
  const Portfolio large = portfolio(40000);
  const auto none = [](engine::Config&) {};
  const std::vector<Case> cases = {
      {"squared_error_weighted", false, std::make_shared<loss::SquaredError>(), &Portfolio::gaussian, false, true,
       false,
       [](engine::Config& c) {
         c.colsample_bytree = 0.75f;
         c.l1_leaf = 0.1f;
       },
       0x74b69f3b4a5e0b9b},
      {"logistic", false, std::make_shared<loss::Logistic>(), &Portfolio::binary, false, false, false,
       [](engine::Config& c) { c.max_delta_step = 0.7f; }, 0xa5d1f296a9a64fdd},
      {"poisson_exposure", true, std::make_shared<loss::Poisson>(), &Portfolio::counts, true, false, false, none,
       0x6573ffe89dcc1f7e},
      {"poisson_categorical", true, std::make_shared<loss::Poisson>(), &Portfolio::counts, true, false, true, none,
       0x73b5677e914b8161},
      {"gamma_quantized", false, std::make_shared<loss::Gamma>(), &Portfolio::severity, false, false, false,
       [](engine::Config& c) { c.hist_precision = engine::HistPrecision::Quantized; }, 0x175c6699c63899bf},
      {"tweedie", false, std::make_shared<loss::Tweedie>(loss::Tweedie::create(1.5f)), &Portfolio::tweedie, true, false,
       false, none, 0x2bf7928043319b07},
      {"poisson_outer_bag", true, std::make_shared<loss::Poisson>(), &Portfolio::counts, true, false, false,
       [](engine::Config& c) {
         c.ensemble = boosters::EnsembleSpec::OuterBag{3, 0.8f, std::nullopt};
       },
       0x8795f2baed3dcda4},
  };
  for (const Case& c : cases) {
    const Portfolio& p = c.large ? large : small;
    for (const std::size_t threads : {1, 3}) {
      const std::uint64_t got = fit_digest(c, p, threads);
      EXPECT_EQ(got, c.pinned) << c.name << " on " << threads << " threads: " << std::hex << got;
    }
  }
}

}  // namespace
