// Checks of the fit specification, the binned matrix and the combined ensemble check: order and exact texts.
#include "engine/fit_spec.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "error.h"
#include "loss/squared_error.h"
#include "util/pool.h"

using kelvarion::ErrorKind;
using kelvarion::PbError;
using kelvarion::data::AxisProvenance;
using kelvarion::data::BinnedMatrix;
using kelvarion::data::BorderGrid;
using kelvarion::data::FeatureId;
using kelvarion::engine::Config;
using kelvarion::engine::FeatureGroup;
using kelvarion::engine::FitSpec;
using kelvarion::engine::InteractionPolicy;
using kelvarion::engine::boost::validate_binned_matrix;
using kelvarion::engine::boost::validate_ensemble_fit_inputs;
using kelvarion::engine::boost::validate_fit_spec;

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// Holds the kind and exact text of a thrown PbError. The defaulted equality means a case passes
// only when both the kind and the full message match.
struct Failure {
  ErrorKind kind;
  std::string text;
  bool operator==(const Failure&) const = default;
};

// Lets gtest print a Failure when an EXPECT_EQ fails. The kind is printed as its integer value
// because ErrorKind is cast to int.
std::ostream& operator<<(std::ostream& os, const Failure& f) {
  return os << "kind " << static_cast<int>(f.kind) << ": " << f.text;
}

// Runs the check and turns a thrown PbError into a Failure; std::nullopt means the check returned
// normally. Exceptions of any other type are not caught and escape into the test.
template <class F>
std::optional<Failure> failure(F&& check) {
  try {
    check();
  } catch (const PbError& e) {
    return Failure{e.kind(), e.text()};
  }
  return std::nullopt;
}

// Build the expected Failure for the three error kinds these tests meet: configuration, input and
// shape errors.
Failure config(std::string text) { return {ErrorKind::InvalidConfig, std::move(text)}; }
Failure input(std::string text) { return {ErrorKind::InvalidInput, std::move(text)}; }
Failure shape(std::string text) { return {ErrorKind::ShapeMismatch, std::move(text)}; }

// A default FitSpec with a squared-error loss, which the defaults test shows passes validation.
// Each rule case therefore starts valid and breaks only the fields it edits.
FitSpec good_spec() {
  FitSpec spec;
  spec.loss = std::make_shared<kelvarion::loss::SquaredError>();
  return spec;
}

// Wraps plain integers as FeatureId values to build interaction groups; an empty list gives an
// empty group, which the rules reject as order 0.
std::vector<FeatureId> ids(std::initializer_list<std::uint32_t> v) {
  std::vector<FeatureId> out;
  for (auto x : v) out.push_back(FeatureId{x});
  return out;
}

// Two axes over three rows: a grid with two borders (4 bins) and one without borders (2 bins).
BinnedMatrix good_matrix() {
  // The codes fit their grids: column 0 uses 0..3 under n_bins 4, and column 1 uses 0..1 under
  // n_bins 2. Both grids keep n_bins equal to borders + 2 (2 + 2 = 4, 0 + 2 = 2) and missing_bin
  // 0.
  BinnedMatrix m;
  m.columns = {{0, 3, 1}, {1, 0, 1}};
  m.grids = {BorderGrid{{-1.0f, 2.5f}, 4, 0}, BorderGrid{{}, 2, 0}};
  m.provenance = {AxisProvenance{FeatureId{0}, {}}, AxisProvenance{FeatureId{1}, {}}};
  m.n_rows = 3;
  return m;
}

}  // namespace

// Pins the interaction defaults: groups unset, a budget of 2,000,000 cells, beta 0.5 and max_order
// 3. Also pins the empty optional fields, seed 0, and the fact that the unedited spec validates.
TEST(FitSpec, DefaultsMatchTheBoosterPolicy) {
  const InteractionPolicy ip;
  EXPECT_FALSE(ip.groups);
  EXPECT_EQ(ip.table_budget_cells, 2'000'000u);
  EXPECT_EQ(ip.table_budget_beta, 0.5f);
  EXPECT_EQ(ip.max_order, 3u);
  const FitSpec spec = good_spec();
  EXPECT_FALSE(spec.weight);
  EXPECT_FALSE(spec.exposure);
  EXPECT_TRUE(spec.monotone.empty());
  EXPECT_EQ(spec.seed, 0u);
  EXPECT_EQ(failure([&] { validate_fit_spec(spec); }), std::nullopt);
}

// Cases that edit two fields fix which error wins. The order shown is max_order, then groups, then
// table_budget_beta, then table_budget_cells, then the credibility floor.
TEST(FitSpec, Rules) {
  struct Case {
    const char* name;
    std::function<void(FitSpec&)> edit;
    std::optional<Failure> expected;
  };
  // The group-order limit follows max_order. With max_order 2, a group of three reports 1..=2
  // instead of 1..=3. A beta of -0.0 passes because -0.0 >= 0 holds numerically, while -0.5 and
  // inf fail. NaN is printed as "NaN" in the message.
  const Case cases[] = {
      {"max_order 0 before its groups",
       [](FitSpec& s) { s.interaction.max_order = 0; s.interaction.groups = std::vector<FeatureGroup>{}; },
       config("interaction.max_order must be in 1..=3, got 0")},
      {"max_order 4", [](FitSpec& s) { s.interaction.max_order = 4; }, config("interaction.max_order must be in 1..=3, got 4")},
      {"max_order 1 passes", [](FitSpec& s) { s.interaction.max_order = 1; }, std::nullopt},
      {"empty group list", [](FitSpec& s) { s.interaction.groups = std::vector<FeatureGroup>{}; },
       config("interaction groups must be non-empty when set")},
      {"one empty group", [](FitSpec& s) { s.interaction.groups = std::vector<FeatureGroup>{ids({0, 1}), ids({})}; },
       config("interaction group order must be in 1..=3, got 0")},
      {"group of four", [](FitSpec& s) { s.interaction.groups = std::vector<FeatureGroup>{ids({0, 1, 2, 3})}; },
       config("interaction group order must be in 1..=3, got 4")},
      {"group larger than max_order 2",
       [](FitSpec& s) { s.interaction.max_order = 2; s.interaction.groups = std::vector<FeatureGroup>{ids({0}), ids({1, 2, 3})}; },
       config("interaction group order must be in 1..=2, got 3")},
      {"groups within max_order pass", [](FitSpec& s) { s.interaction.groups = std::vector<FeatureGroup>{ids({0, 1}), ids({2})}; },
       std::nullopt},
      {"groups before beta",
       [](FitSpec& s) { s.interaction.groups = std::vector<FeatureGroup>{ids({})}; s.interaction.table_budget_beta = NaN; },
       config("interaction group order must be in 1..=3, got 0")},
      {"beta -0 passes", [](FitSpec& s) { s.interaction.table_budget_beta = -0.0f; }, std::nullopt},
      {"beta negative", [](FitSpec& s) { s.interaction.table_budget_beta = -0.5f; },
       config("interaction.table_budget_beta must be finite and >= 0, got -0.5")},
      {"beta inf", [](FitSpec& s) { s.interaction.table_budget_beta = INF; },
       config("interaction.table_budget_beta must be finite and >= 0, got inf")},
      {"beta before cells",
       [](FitSpec& s) { s.interaction.table_budget_beta = NaN; s.interaction.table_budget_cells = 0; },
       config("interaction.table_budget_beta must be finite and >= 0, got NaN")},
      {"no cells", [](FitSpec& s) { s.interaction.table_budget_cells = 0; },
       config("interaction.table_budget_cells must be > 0")},
      {"cells before the floor",
       [](FitSpec& s) { s.interaction.table_budget_cells = 0; s.credibility.path_smooth = NaN; },
       config("interaction.table_budget_cells must be > 0")},
      {"credibility floor last", [](FitSpec& s) { s.credibility.min_weight_sum_in_leaf = -2.0f; },
       config("CredibilityFloor.min_weight_sum_in_leaf must be finite and >= 0, got -2")},
  };
  // Each case gets a fresh valid spec, so edits never leak between cases; the case name is
  // streamed to identify a mismatch.
  for (const Case& c : cases) {
    FitSpec spec = good_spec();
    c.edit(spec);
    EXPECT_EQ(failure([&] { validate_fit_spec(spec); }), c.expected) << c.name;
  }
}

// Matrix checks in the order the cases pin down. Grid and provenance counts are compared to the
// column count first. Then each column is checked in turn: its length, its grid (n_bins range,
// border count, finiteness, strict ascent), and last its codes in row order.
TEST(BinnedMatrixCheck, Rules) {
  struct Case {
    const char* name;
    std::function<void(BinnedMatrix&)> edit;
    std::optional<Failure> expected;
  };
  // Worked counts: "grid missing" leaves 1 grid for 2 columns. "n_bins below borders + 2" gives
  // grid 0 with 2 borders n_bins 3, but 4 is required. In "finiteness before order", {3, 1, NaN}
  // is also descending, yet the NaN at index 2 is reported, so finiteness is checked over all
  // borders first. In "-0 and +0 are equal", -0.0 and +0.0 compare equal, so the pair is not
  // strictly ascending. An all-default matrix and a matrix with zero rows both pass.
  const Case cases[] = {
      {"good matrix passes", [](BinnedMatrix&) {}, std::nullopt},
      {"empty matrix passes", [](BinnedMatrix& m) { m = BinnedMatrix{}; }, std::nullopt},
      {"no rows pass", [](BinnedMatrix& m) { m.columns = {{}, {}}; m.n_rows = 0; }, std::nullopt},
      {"grid missing", [](BinnedMatrix& m) { m.grids.pop_back(); }, shape("BinnedMatrix grids len 1 != data len 2")},
      {"grids before provenance", [](BinnedMatrix& m) { m.grids.push_back({}); m.provenance.clear(); },
       shape("BinnedMatrix grids len 3 != data len 2")},
      {"provenance extra", [](BinnedMatrix& m) { m.provenance.push_back({}); },
       shape("BinnedMatrix provenance len 3 != data len 2")},
      {"short column", [](BinnedMatrix& m) { m.columns[1].pop_back(); }, shape("BinnedMatrix column 1 len 2 != n_rows 3")},
      {"column by column: column 0 grid before column 1 length",
       [](BinnedMatrix& m) { m.grids[0].missing_bin = 1; m.columns[1].push_back(0); },
       input("BinnedMatrix grid 0 missing_bin must be 0, got 1")},
      {"column length before its grid", [](BinnedMatrix& m) { m.columns[1].push_back(0); m.grids[1].missing_bin = 2; },
       shape("BinnedMatrix column 1 len 4 != n_rows 3")},
      {"n_bins 0", [](BinnedMatrix& m) { m.grids[1].n_bins = 0; }, input("BinnedMatrix grid 1 n_bins must be in 1..=255, got 0")},
      {"n_bins 256", [](BinnedMatrix& m) { m.grids[1].n_bins = 256; },
       input("BinnedMatrix grid 1 n_bins must be in 1..=255, got 256")},
      {"n_bins 1 without borders passes", [](BinnedMatrix& m) { m.grids[1].n_bins = 1; m.columns[1] = {0, 0, 0}; },
       std::nullopt},
      {"n_bins 1 with borders", [](BinnedMatrix& m) { m.grids[0].n_bins = 1; },
       input("BinnedMatrix grid 0 has n_bins=1 but 2 borders")},
      {"n_bins 3 without borders", [](BinnedMatrix& m) { m.grids[1].n_bins = 3; },
       input("BinnedMatrix grid 1 n_bins 3 != borders.len()+2 (2)")},
      {"n_bins below borders + 2", [](BinnedMatrix& m) { m.grids[0].n_bins = 3; },
       input("BinnedMatrix grid 0 n_bins 3 != borders.len()+2 (4)")},
      {"infinite border", [](BinnedMatrix& m) { m.grids[0].borders[1] = INF; },
       input("BinnedMatrix grid 0 border 1 must be finite")},
      {"finiteness before order", [](BinnedMatrix& m) { m.grids[0] = BorderGrid{{3.0f, 1.0f, NaN}, 5, 0}; },
       input("BinnedMatrix grid 0 border 2 must be finite")},
      {"equal borders", [](BinnedMatrix& m) { m.grids[0].borders = {1.0f, 1.0f}; },
       input("BinnedMatrix grid 0 borders must be strictly ascending")},
      {"-0 and +0 are equal borders", [](BinnedMatrix& m) { m.grids[0].borders = {-0.0f, 0.0f}; },
       input("BinnedMatrix grid 0 borders must be strictly ascending")},
      {"descending borders", [](BinnedMatrix& m) { m.grids[0].borders = {2.0f, 1.0f}; },
       input("BinnedMatrix grid 0 borders must be strictly ascending")},
      {"code at n_bins", [](BinnedMatrix& m) { m.columns[0][1] = 4; },
       input("BinnedMatrix column 0 row 1 bin 4 outside grid n_bins 4")},
      {"first bad code in row order", [](BinnedMatrix& m) { m.columns[1] = {1, 7, 2}; },
       input("BinnedMatrix column 1 row 1 bin 7 outside grid n_bins 2")},
      {"grid before codes", [](BinnedMatrix& m) { m.columns[0][0] = 200; m.grids[0].borders = {5.0f, 5.0f}; },
       input("BinnedMatrix grid 0 borders must be strictly ascending")},
  };
  // A fresh copy of the good matrix per case keeps each case down to its own edits.
  for (const Case& c : cases) {
    BinnedMatrix m = good_matrix();
    c.edit(m);
    EXPECT_EQ(failure([&] { validate_binned_matrix(m); }), c.expected) << c.name;
  }
}

// Long columns are scanned for codes out of range in parallel chunks; the checks keep their order all the
// same: column by column, a column's length and grid before its codes, its first bad row first.
TEST(BinnedMatrixCheck, LongColumnsKeepTheOrderOfTheChecks) {
  // 700000 rows per column, enough that the code scan is split across several chunks.
  constexpr std::uint32_t N = 700000;
  // All three columns start valid: code 3 under 4 bins, 1 under 2, and 0 under 2. Each case breaks
  // only what it names.
  const auto long_matrix = [] {
    BinnedMatrix m;
    m.columns = {std::vector<std::uint8_t>(N, 3), std::vector<std::uint8_t>(N, 1), std::vector<std::uint8_t>(N, 0)};
    m.grids = {BorderGrid{{-1.0f, 2.5f}, 4, 0}, BorderGrid{{}, 2, 0}, BorderGrid{{}, 2, 0}};
    m.provenance = {AxisProvenance{FeatureId{0}, {}}, AxisProvenance{FeatureId{1}, {}}, AxisProvenance{FeatureId{2}, {}}};
    m.n_rows = N;
    return m;
  };
  struct Case {
    const char* name;
    std::function<void(BinnedMatrix&)> edit;
    std::optional<Failure> expected;
  };
  // For example, column 1 gets bad codes at rows 650000 and 300000. The lower row must be reported
  // even if a later chunk finishes first. Likewise, a bad last row of column 0 beats a bad first
  // row of column 2.
  const Case cases[] = {
      {"good matrix passes", [](BinnedMatrix&) {}, std::nullopt},
      {"first bad row of a column, across chunks",
       [](BinnedMatrix& m) { m.columns[1][650000] = 9; m.columns[1][300000] = 2; },
       input("BinnedMatrix column 1 row 300000 bin 2 outside grid n_bins 2")},
      {"an earlier column's late row before a later column's early row",
       [](BinnedMatrix& m) { m.columns[2][0] = 5; m.columns[0][N - 1] = 4; },
       input("BinnedMatrix column 0 row 699999 bin 4 outside grid n_bins 4")},
      {"an earlier column's code before a later column's length",
       [](BinnedMatrix& m) { m.columns[1][N - 1] = 7; m.columns[2].pop_back(); },
       input("BinnedMatrix column 1 row 699999 bin 7 outside grid n_bins 2")},
      {"an earlier column's length before a later column's code",
       [](BinnedMatrix& m) { m.columns[0].pop_back(); m.columns[2][5] = 6; },
       shape("BinnedMatrix column 0 len 699999 != n_rows 700000")},
      {"a column's grid before its codes", [](BinnedMatrix& m) { m.columns[1][10] = 200; m.grids[1].n_bins = 3; },
       input("BinnedMatrix grid 1 n_bins 3 != borders.len()+2 (2)")},
  };
  for (const Case& c : cases) {
    BinnedMatrix m = long_matrix();
    c.edit(m);
    // Each case runs with 1 and with 8 threads, and both runs must give the same Failure. A
    // parallel scan therefore must not change which error wins.
    for (const std::size_t threads : {1u, 8u}) {
      std::optional<Failure> got;
      // The check runs inside the pool so it can use that pool's threads; got is captured by
      // reference and read after run returns.
      kelvarion::util::Pool(threads).run([&] { got = failure([&] { validate_binned_matrix(m); }); });
      EXPECT_EQ(got, c.expected) << c.name << " threads=" << threads;
    }
  }
}

// Combined check order: Config first, then the fit spec, the matrix, the y length, and last the
// weight and exposure lengths. Each case also breaks every later stage, so only the earliest
// stage's error may appear.
TEST(EnsembleFitInputs, OrderAndLengths) {
  // Weight and exposure sources of length 3 (matching n_rows) and 4 (one too long). They are
  // declared before the case table and captured by reference, so they stay alive through the loop.
  const std::vector<float> three(3, 1.0f);
  const std::vector<float> four(4, 1.0f);
  struct Case {
    const char* name;
    std::function<void(Config&, BinnedMatrix&, std::size_t&, FitSpec&)> edit;
    std::optional<Failure> expected;
  };
  // In "weight one longer", both weight and exposure are length 4, but the weight error is
  // reported, so weight is checked before exposure. An empty exposure span counts as set with
  // length 0. This differs from leaving exposure unset, which passes in the defaults test.
  const Case cases[] = {
      {"consistent inputs pass", [&](Config&, BinnedMatrix&, std::size_t&, FitSpec& s) { s.weight = three; s.exposure = three; },
       std::nullopt},
      {"configuration first",
       [](Config& c, BinnedMatrix& m, std::size_t& y, FitSpec& s) { c.n_trees = 0; s.interaction.max_order = 0; m.grids.clear(); y = 9; },
       config("n_trees must be > 0")},
      {"then the fit specification",
       [](Config&, BinnedMatrix& m, std::size_t& y, FitSpec& s) { s.interaction.max_order = 0; m.grids.clear(); y = 9; },
       config("interaction.max_order must be in 1..=3, got 0")},
      {"then the matrix", [](Config&, BinnedMatrix& m, std::size_t& y, FitSpec&) { m.grids.clear(); y = 9; },
       shape("BinnedMatrix grids len 0 != data len 2")},
      {"y length", [](Config&, BinnedMatrix&, std::size_t& y, FitSpec&) { y = 4; }, shape("y len 4 != n_rows 3")},
      {"weight one longer, after the matrix checks",
       [&](Config&, BinnedMatrix&, std::size_t&, FitSpec& s) { s.weight = four; s.exposure = four; },
       shape("weight len 4 != n_rows 3")},
      {"exposure length", [&](Config&, BinnedMatrix&, std::size_t&, FitSpec& s) { s.exposure = std::span<const float>(); },
       shape("exposure len 0 != n_rows 3")},
  };
  // Only the length of y is passed, starting at 3 to match n_rows 3; cases change it to 9 or 4 to
  // trigger or mask the y-length error.
  for (const Case& c : cases) {
    Config cfg;
    BinnedMatrix m = good_matrix();
    std::size_t y_len = 3;
    FitSpec spec = good_spec();
    c.edit(cfg, m, y_len, spec);
    EXPECT_EQ(failure([&] { validate_ensemble_fit_inputs(cfg, m, y_len, spec); }), c.expected) << c.name;
  }
}
