/*
 * Checks the reader for rating basis JSON and the lookup of a reference coordinate by feature set.
 * One table of accepted documents shows that the object form and the positional array form give
 * the same reference list, that unknown keys are skipped and that ids and coordinates are kept as
 * written. A second table pins each refusal's exact reader text and 1-based line and column. The
 * caller form is shown adding its own prefix, and coord_for is shown matching ids exactly and in
 * order.
 */
#include "serialize/rating_basis.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "error.h"
#include "test_support.h"

namespace {

using namespace kelvarion;
using serialize::parse_rating_basis;
using serialize::RatingBasis;
using serialize::RatingReference;
using serialize::read_rating_basis_json;
using test_support::error_of;

// One accepted document, a label shown by SCOPED_TRACE when a check fails, and the reference list
// it must yield, each entry written as {feature_set ids, coord}.
struct ReadCase {
  const char* name;
  const char* text;
  std::vector<RatingReference> expected;
};

TEST(RatingBasisRead, AcceptedForms) {
  // The array forms are positional: a basis is a one-element array holding the reference list, and
  // a reference is [ids, coord]. The largest u32, 4294967295, is accepted, and -0 reads as 0.
  const std::vector<ReadCase> cases = {
      {"object form", R"({"reference": [{"feature_set": [0], "coord": [2]}, {"feature_set": [0, 3], "coord": [1, 1]}]})",
       {{{0}, {2}}, {{0, 3}, {1, 1}}}},
      {"empty reference list", R"({"reference": []})", {}},
      {"keys in any order", R"({"reference": [{"coord": [4, 0], "feature_set": [1, 2]}]})", {{{1, 2}, {4, 0}}}},
      {"extra keys passed over at both levels",
       R"({"note": {"deep": [1, {"x": null}]}, "reference": [{"feature_set": [5], "why": "base", "coord": [0]}], "z": 1})",
       {{{5}, {0}}}},
      {"basis as a one-element array", R"([[{"feature_set": [0], "coord": [1]}]])", {{{0}, {1}}}},
      {"reference as a two-element array", R"({"reference": [[[0, 2], [3, 4]]]})", {{{0, 2}, {3, 4}}}},
      {"unsorted ids and extents are kept as given", R"({"reference": [{"feature_set": [3, 0], "coord": []}]})",
       {{{3, 0}, {}}}},
      {"largest u32 and negative zero", R"({"reference": [{"feature_set": [4294967295], "coord": [-0]}]})",
       {{{4294967295u}, {0}}}},
      {"white space around the document", " \n\t{\"reference\": []}\n ", {}},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    RatingBasis basis;
    // error_of yields "no error" when the read does not throw, and the error text when it does, so
    // a bad case reports the reader's message and the loop goes on to the next case.
    EXPECT_EQ(error_of([&] { basis = read_rating_basis_json(c.text); }), "no error");
    EXPECT_EQ(basis.reference, c.expected);
  }
}

// One refused document and the reader text that must follow the kind prefix.
struct ErrorCase {
  const char* text;
  const char* message;  // after "serialization: "
};

// Columns point where the reader stopped. For "{}" that is column 2, the closing brace. For "[[],
// 1]" it is column 6, the `1` after the one element the array form allows. 4294967296 is one past
// the u32 range and is an invalid value, while 1.5 and null are invalid types.
TEST(RatingBasisRead, RefusalsCarryTheReaderTextAndPosition) {
  const std::vector<ErrorCase> cases = {
      {"{}", "missing field `reference` at line 1 column 2"},
      {R"({"reference": [{"feature_set": [0]}]})", "missing field `coord` at line 1 column 35"},
      // Both missing: the first field in declared order is named.
      {R"({"reference": [{}]})", "missing field `feature_set` at line 1 column 17"},
      {R"({"reference": [], "reference": []})", "duplicate field `reference` at line 1 column 19"},
      {R"({"reference": [{"coord": [0], "feature_set": [0], "coord": [1]}]})",
       "duplicate field `coord` at line 1 column 51"},
      {"[]", "invalid length 0, expected struct RatingBasis with 1 element at line 1 column 2"},
      {R"({"reference": [[]]})", "invalid length 0, expected struct RatingReference with 2 elements at line 1 column 17"},
      {R"({"reference": [[[0]]]})", "invalid length 1, expected struct RatingReference with 2 elements at line 1 column 20"},
      {R"([[], 1])", "trailing characters at line 1 column 6"},
      {R"({"reference": [[[0], [1], [2]]]})", "trailing characters at line 1 column 27"},
      {R"("basis")", "invalid type: string \"basis\", expected struct RatingBasis at line 1 column 1"},
      {R"({"reference": [5]})", "invalid type: integer `5`, expected struct RatingReference at line 1 column 16"},
      {R"({"reference": {}})", "invalid type: map, expected a sequence at line 1 column 15"},
      {R"({"reference": [{"feature_set": 0, "coord": []}]})",
       "invalid type: integer `0`, expected a sequence at line 1 column 32"},
      {R"({"reference": [{"feature_set": [0], "coord": [-1]}]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 47"},
      {R"({"reference": [{"feature_set": [4294967296], "coord": [0]}]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 33"},
      {R"({"reference": [{"feature_set": [1.5], "coord": [0]}]})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 33"},
      {R"({"reference": [{"feature_set": [null], "coord": [0]}]})",
       "invalid type: null, expected u32 at line 1 column 33"},
      {R"({"reference": []} x)", "trailing characters at line 1 column 19"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.text);
    // The thrown error renders as its kind prefix "serialization: " followed by the reader text,
    // so the reader's wording reaches callers unchanged.
    EXPECT_EQ(error_of([&] { read_rating_basis_json(c.text); }), std::string("serialization: ") + c.message);
  }
}

// parse_rating_basis throws a PbError of kind Serialization, and its text puts "could not parse
// RatingBasis JSON: " before the reader text.
TEST(RatingBasisRead, CallerFormPrefixesTheReaderText) {
  try {
    parse_rating_basis("{}");
    FAIL() << "an empty object has no reference list";
  } catch (const PbError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::Serialization);
    EXPECT_EQ(e.text(), "could not parse RatingBasis JSON: missing field `reference` at line 1 column 2");
  }
  // An empty text is refused with the parser's end-of-input text, behind the same prefix.
  const std::string empty = error_of([] { parse_rating_basis(""); });
  // Only the prefix is pinned, plus the fact that some text follows it, so the parser's exact
  // end-of-input wording is left free.
  EXPECT_EQ(empty.rfind("serialization: could not parse RatingBasis JSON: ", 0), 0u) << empty;
  EXPECT_GT(empty.size(), std::string("serialization: could not parse RatingBasis JSON: ").size());
  // On success the caller form returns the basis, here read from the two-element array form of one
  // reference.
  EXPECT_EQ(parse_rating_basis(R"({"reference": [[[1], [2]]]})").reference, (std::vector<RatingReference>{{{1}, {2}}}));
}

// coord_for scans the references in list order and returns the first one whose ids equal the set
// element by element. The unsorted [3, 0] therefore never answers [0, 3], which gets {1, 2}, and
// [0] gets {2}, not {7}. The sets [3], [0, 5] and [] have no reference, and an empty basis answers
// nothing.
TEST(RatingBasisCoordFor, FirstReferenceWithTheSameIdsInTheSameOrder) {
  const RatingBasis basis{{
      {{3, 0}, {9, 9}},  // unsorted: never equals a feature set
      {{0}, {2}},
      {{0, 3}, {1, 2}},
      {{0}, {7}},        // later reference for [0]: never used
      {{0, 3, 5}, {1, 1, 1}},
  }};
  struct Case {
    explain::FeatureSet set;
    std::optional<std::vector<std::uint32_t>> coord;
  };
  const std::vector<Case> cases = {
      {{0}, std::vector<std::uint32_t>{2}},
      {{0, 3}, std::vector<std::uint32_t>{1, 2}},
      {{0, 3, 5}, std::vector<std::uint32_t>{1, 1, 1}},
      {{3}, std::nullopt},
      {{0, 5}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    // to_display labels each case by its feature set.
    SCOPED_TRACE(to_display(c.set));
    const auto got = basis.coord_for(c.set);
    // Presence is asserted first so that *c.coord is only read when both sides hold a value.
    ASSERT_EQ(got.has_value(), c.coord.has_value());
    if (got) {
      // The result is copied into a vector so it can be compared with the expected coordinates.
      EXPECT_EQ(std::vector<std::uint32_t>(got->begin(), got->end()), *c.coord);
    }
  }
  EXPECT_FALSE(RatingBasis{}.coord_for(explain::FeatureSet{0}).has_value());
}

}  // namespace
