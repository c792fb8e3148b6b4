// A binary document declares its list and string lengths ahead of their contents. None of them may size an
// allocation before the input backs it: this program replaces the global operator new to record the largest
// single request made while a document is read, and puts the largest count there is, 2^64 - 1, at every
// offset of a real document.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "error.h"
#include "serialize/documents.h"
#include "test_support.h"

// g++ 12 takes the free() of a replaced operator delete for a mismatch with the operator new it inlines.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

std::atomic<bool> g_recording{false};
std::atomic<std::size_t> g_largest{0};

}  // namespace

void* operator new(std::size_t n) {
  if (g_recording.load(std::memory_order_relaxed)) {
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    while (n > seen && !g_largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
    }
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace kelvarion;
using Bytes = std::vector<std::uint8_t>;

// The largest single allocation made by `read`, which must refuse its input with the system's error.
template <class Read>
std::size_t largest_allocation_of_a_refusal(Read&& read) {
  g_largest = 0;
  g_recording = true;
  bool refused = false;
  try {
    read();
  } catch (const PbError&) {
    refused = true;
  }
  g_recording = false;
  EXPECT_TRUE(refused);
  return g_largest;
}

// Every kind of list and string: two axes, one of them categorical with an encoder and a level, a tree, class
// labels, an approximate mode's reason and a correction table.
engine::Model listed_model() {
  engine::Model m;
  m.f0 = 1.0f;
  engine::ObliviousTree tree;
  tree.splits = {engine::Split{0, 1, true}};
  tree.leaves = {-1.0f, 2.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
  tree.depth = 1;
  m.trees = {{0.5f, tree}};
  m.grids = {data::BorderGrid{{0.5f, 1.5f}, 4, 0}, data::BorderGrid{{0.25f}, 3, 0}};
  const data::AxisKind cat_kind = data::AxisKind::categorical(cat::TsEncodingId{0});
  m.provenance = {{data::FeatureId{0}, data::AxisKind::numeric()}, {data::FeatureId{1}, cat_kind}};
  m.link = loss::Link::Logit;
  m.mode = engine::Approximate{"soup"};
  m.schema.feature_names = {"age", "region"};
  m.schema.feature_kinds = {data::AxisKind::numeric(), cat_kind};
  cat::CatEncoder enc;
  enc.raw = data::FeatureId{1};
  enc.id = cat::TsEncodingId{0};
  enc.levels = {cat::CatLevel{"A", {"A", "a"}, 0.25f, 1, 3.0f}};
  enc.base = 0.5f;
  m.schema.cat_encoders.encoders = {enc};
  m.schema.class_labels = std::vector<std::string>{"no", "yes"};
  m.schema.objective = {loss::Link::Logit, loss::LossId::Logistic, std::nullopt};
  m.correction = engine::CorrectionBank{{engine::CorrectionTable{{0}, {2}, {{0, 0, 1, 1}}, {0.125, -0.125}}}};
  return m;
}

engine::MultiClassModel listed_multiclass() {
  engine::MultiClassModel mc;
  for (const float f0 : {0.25f, -0.25f}) {
    engine::Model c = listed_model();
    c.f0 = f0;
    c.link = loss::Link::Identity;
    c.mode = engine::Exact{};
    c.schema.class_labels.reset();
    c.schema.objective = {loss::Link::Identity, loss::LossId::Softmax, std::nullopt};
    mc.classes.push_back(c);
  }
  mc.class_labels = {"a", "b"};
  return mc;
}

// The document with the byte at `at` replaced by the nine-byte form of 2^64 - 1.
Bytes with_largest_count_at(const Bytes& doc, std::size_t at) {
  Bytes out(doc.begin(), doc.begin() + static_cast<std::ptrdiff_t>(at));
  out.push_back(253);
  out.insert(out.end(), 8, 0xFF);
  out.insert(out.end(), doc.begin() + static_cast<std::ptrdiff_t>(at + 1), doc.end());
  return out;
}

// Per byte of input at most one element of the largest record a document lists (a class model), where a
// reservation up front on the strength of the count would take a megabyte.
TEST(DeclaredLengths, NoCountOrLengthSizesAnAllocationBeforeTheInputBacksIt) {
  const Bytes single = serialize::encode_model(listed_model());
  const Bytes multi = serialize::encode_multiclass(listed_multiclass());
  for (const Bytes* doc : {&single, &multi}) {
    for (std::size_t at = 0; at < doc->size(); ++at) {
      const Bytes bytes = with_largest_count_at(*doc, at);
      const std::size_t largest = largest_allocation_of_a_refusal([&] {
        if (doc == &single) {
          (void)serialize::decode_doc(bytes);
        } else {
          (void)serialize::decode_multiclass(bytes);
        }
      });
      EXPECT_LE(largest, bytes.size() * sizeof(engine::Model))
          << (doc == &single ? "single" : "multiclass") << " document, count at byte " << at;
    }
  }
}

// The largest count fails at once, as the end of the input, when nothing follows it.
TEST(DeclaredLengths, TheLargestCountWithNothingBehindItIsAnEndOfInput) {
  const Bytes doc = {1, 2, 0, 0, 0, 63, 253, 255, 255, 255, 255, 255, 255, 255, 255};  // 2^64 - 1 trees
  EXPECT_LE(largest_allocation_of_a_refusal([&] { (void)serialize::decode_doc(doc); }), 256u);
  test_support::expect_error([&] { (void)serialize::decode_doc(doc); }, ErrorKind::Serialization,
                             "serialization: UnexpectedEnd { additional: 4 }");
}

}  // namespace
