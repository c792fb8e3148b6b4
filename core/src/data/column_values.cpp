#include "data/column_values.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "error.h"
#include "util/checked.h"
#include "util/float_order.h"
#include "util/pool.h"

namespace kelvarion::data::grid {

namespace {

// ---- Sorting values ---------------------------------------------------------------------------------------
//
// A radix sort of order keys: one pass over the column by the top digit, which also drops the values that are
// not finite, into buckets of one top digit each, then every bucket sorted on its own by the lower digits, least
// significant first. A value's key is its bit pattern in the total order, a weighted value's that with its
// weight's below it. Keys are one to one with bit patterns, so any sort gives the one order of the values,
// whatever the passes and the schedule.

std::uint32_t sort_key(float v) { return static_cast<std::uint32_t>(util::total_order_key(v)) ^ 0x80000000u; }
std::uint64_t key_of(const UnitValue& u) { return sort_key(u.value); }
std::uint64_t key_of(const PackedValue& p) {
  return (std::uint64_t{sort_key(p.value)} << 32) | sort_key(p.weight);
}
template <class T>
constexpr unsigned KEY_BITS = std::is_same_v<T, UnitValue> ? 32 : 64;

// The values as read from a column (finite ones kept) and from a buffer of sorted items (all kept).
struct Column {
  const float* v;
  UnitValue at(std::size_t i) const { return {v[i]}; }
  bool keep(std::size_t i) const { return std::isfinite(v[i]); }
};
struct WeightedColumn {
  const float* v;
  const float* w;
  PackedValue at(std::size_t i) const { return {v[i], w[i]}; }
  bool keep(std::size_t i) const { return std::isfinite(v[i]); }
};
template <class T>
struct Items {
  const T* p;
  T at(std::size_t i) const { return p[i]; }
  bool keep(std::size_t) const { return true; }
};

constexpr unsigned MAX_DIGIT_BITS = 11;
constexpr std::size_t MAX_DIGITS = std::size_t{1} << MAX_DIGIT_BITS;
using DigitCounts = std::array<std::size_t, MAX_DIGITS>;

// The digit of a key: `bits` bits from `shift` up.
struct Digit {
  unsigned shift;
  unsigned bits;
  std::size_t size() const { return std::size_t{1} << bits; }
  std::size_t of(std::uint64_t key) const { return static_cast<std::size_t>(key >> shift) & (size() - 1); }
};

// The items of from[begin, end) that it keeps, counted by digit.
template <class From>
void count_digits(const From& from, std::size_t begin, std::size_t end, Digit digit, DigitCounts& out) {
  // Four tables, so that a run of equal digits does not wait on one counter.
  std::array<std::array<std::uint32_t, MAX_DIGITS>, 4> counts;
  for (auto& c : counts) std::fill_n(c.begin(), digit.size(), 0u);
  for (std::size_t i = begin; i < end; ++i) {
    if (!from.keep(i)) continue;
    ++counts[i & 3][digit.of(key_of(from.at(i)))];
  }
  for (std::size_t d = 0; d < digit.size(); ++d) {
    out[d] = std::size_t{counts[0][d]} + counts[1][d] + counts[2][d] + counts[3][d];
  }
}

// The items of from[begin, end) that it keeps, written in order to the places `next` gives their digit, each
// place taken moving it on.
template <class From, class T>
void scatter_digits(const From& from, std::size_t begin, std::size_t end, Digit digit, DigitCounts& next, T* to) {
  for (std::size_t i = begin; i < end; ++i) {
    if (!from.keep(i)) continue;
    const T item = from.at(i);
    to[next[digit.of(key_of(item))]++] = item;
  }
}

struct Counted {
  std::size_t count;
  bool one_digit;  // every item counted has the same digit
};

// A stable pass over from[0, n) in chunks of `chunk` items (in parallel when there are several): each chunk
// counts its digits into parts[c], whose counts then become the chunk's first place per digit, digits in
// order and within a digit the chunks in order.
template <class From>
Counted count_pass(const From& from, std::size_t n, std::size_t chunk, Digit digit, std::span<DigitCounts> parts) {
  util::for_each_chunk(n, chunk, parts.size() > 1, [&](std::size_t c, std::size_t begin, std::size_t end) {
    count_digits(from, begin, end, digit, parts[c]);
  });
  std::size_t start = 0;
  std::size_t widest = 0;
  for (std::size_t d = 0; d < digit.size(); ++d) {
    const std::size_t first = start;
    for (DigitCounts& counts : parts) {
      const std::size_t count = counts[d];
      counts[d] = start;
      start += count;
    }
    widest = std::max(widest, start - first);
  }
  return {start, widest == start};
}

// Then each chunk writes its items from its places.
template <class From, class T>
void scatter_pass(const From& from, std::size_t n, std::size_t chunk, Digit digit, std::span<DigitCounts> parts,
                  T* to) {
  util::for_each_chunk(n, chunk, parts.size() > 1, [&](std::size_t c, std::size_t begin, std::size_t end) {
    scatter_digits(from, begin, end, digit, parts[c], to);
  });
}

// Sorts v[0, n) by the key bits below `top`, a digit at a time from the lowest, with tmp[0, n) to write to:
// in parallel chunks when `parallel`, else on the calling thread. A pass is skipped where every key shares
// its digit.
template <class T>
void sort_low_bits(T* v, T* tmp, std::size_t n, unsigned top, bool parallel) {
  const std::size_t chunk = parallel ? VALUE_CHUNK : std::max<std::size_t>(n, 1);
  std::vector<DigitCounts> parts = util::alloc_vec<DigitCounts>(util::n_chunks(n, chunk), "binning sort counts");
  T* cur = v;
  T* other = tmp;
  for (unsigned shift = 0; shift < top; shift += MAX_DIGIT_BITS) {
    const Digit digit{shift, std::min(MAX_DIGIT_BITS, top - shift)};
    if (count_pass(Items<T>{cur}, n, chunk, digit, parts).one_digit) continue;
    scatter_pass(Items<T>{cur}, n, chunk, digit, parts, other);
    std::swap(cur, other);
  }
  if (cur != v) std::copy(cur, cur + n, v);
}

// Buckets up to this many items are sorted by one task; a larger one is sorted in parallel chunks.
constexpr std::size_t SERIAL_BUCKET = std::size_t{1} << 20;

// The items `column` keeps of its n rows, sorted by key.
template <class T, class From>
std::vector<T> sorted_items(const From& column, std::size_t n) {
  constexpr Digit TOP{KEY_BITS<T> - MAX_DIGIT_BITS, MAX_DIGIT_BITS};
  std::vector<DigitCounts> parts = util::alloc_vec<DigitCounts>(util::n_chunks(n, VALUE_CHUNK), "binning sort counts");
  // The buffer, for every row (the items not kept are dropped after), is made while the items are counted.
  std::size_t m = 0;
  std::vector<T> sorted;
  util::parallel_tasks(2, [&](std::size_t task) {
    if (task == 0) {
      m = count_pass(column, n, VALUE_CHUNK, TOP, parts).count;
    } else {
      sorted = util::alloc_vec<T>(n, "binning sort buffer");
    }
  });
  sorted.resize(m);
  // Bucket d holds places [bucket[d], bucket[d + 1]).
  std::vector<std::size_t> bucket = util::alloc_vec<std::size_t>(TOP.size() + 1, "binning sort counts", m);
  if (!parts.empty()) std::copy_n(parts.front().begin(), TOP.size(), bucket.begin());
  scatter_pass(column, n, VALUE_CHUNK, TOP, parts, sorted.data());
  util::parallel_tasks(TOP.size(), [&](std::size_t d) {
    const std::size_t size = bucket[d + 1] - bucket[d];
    T* first = sorted.data() + bucket[d];
    if (size < 64) {
      std::sort(first, first + size, [](const T& a, const T& b) { return key_of(a) < key_of(b); });
      return;
    }
    std::vector<T> tmp = util::alloc_vec<T>(size, "binning sort buffer");
    sort_low_bits(first, tmp.data(), size, TOP.shift, size > SERIAL_BUCKET);
  });
  return sorted;
}

}  // namespace

std::size_t count_finite(std::span<const float> values) {
  const std::size_t n_parts = util::n_chunks(values.size(), VALUE_CHUNK);
  std::vector<std::size_t> counts = util::alloc_vec<std::size_t>(n_parts, "binning value counts", 0);
  util::for_each_chunk(values.size(), VALUE_CHUNK, n_parts > 1, [&](std::size_t c, std::size_t begin, std::size_t end) {
    std::size_t count = 0;
    for (std::size_t i = begin; i < end; ++i) count += std::isfinite(values[i]) ? 1 : 0;
    counts[c] = count;
  });
  std::size_t total = 0;
  for (const std::size_t count : counts) total += count;
  return total;
}

std::vector<UnitValue> sorted_finite_units(std::span<const float> values) {
  return sorted_items<UnitValue>(Column{values.data()}, values.size());
}

std::vector<PackedValue> sorted_finite_pairs(std::span<const float> values, std::span<const float> weights) {
  if (weights.size() != values.size()) fail_internal("weight index");
  // Every finite value's weight is checked first, in parallel chunks (the text names no row).
  std::atomic<bool> bad{false};
  util::for_each_chunk(values.size(), VALUE_CHUNK, values.size() >= 2 * VALUE_CHUNK,
                       [&](std::size_t, std::size_t begin, std::size_t end) {
                         bool chunk_bad = false;
                         for (std::size_t i = begin; i < end; ++i) {
                           const float w = weights[i];
                           chunk_bad |= std::isfinite(values[i]) && !(std::isfinite(w) && w >= 0.0f);
                         }
                         if (chunk_bad) bad.store(true, std::memory_order_relaxed);
                       });
  if (bad.load()) throw PbError::invalid_input("sample weights must be finite and >= 0");
  return sorted_items<PackedValue>(WeightedColumn{values.data(), weights.data()}, values.size());
}

// ---- Counting runs ---------------------------------------------------------------------------------------

namespace {

// Counts of finite bit patterns in a small open-addressing table, which refuses a pattern past MAX_RUNS.
class RunCounts {
 public:
  RunCounts() : table_(util::alloc_vec<Slot>(1024, "binning value counts", Slot{0, 0})) {}

  // Adds `count` values of one bit pattern; false when that makes more than MAX_RUNS patterns.
  bool add(std::uint32_t bits, std::uint32_t count) {
    Slot& s = slot_of(table_, bits);
    if (s.count == 0) {
      if (++used_ > MAX_RUNS) return false;
      s.bits = bits;
      s.count = count;
      if (2 * used_ > table_.size()) grow();
      return true;
    }
    s.count += count;
    return true;
  }

  // Adds the finite values of `values`; false past MAX_RUNS patterns.
  bool add_values(std::span<const float> values) {
    for (const float v : values) {
      if (std::isfinite(v) && !add(std::bit_cast<std::uint32_t>(v), 1)) return false;
    }
    return true;
  }

  // Adds the counts of another table; false past MAX_RUNS patterns.
  bool add_counts(const RunCounts& other) {
    for (const Slot& s : other.table_) {
      if (s.count != 0 && !add(s.bits, s.count)) return false;
    }
    return true;
  }

  void release() {
    std::vector<Slot>().swap(table_);
    used_ = 0;
  }

  // The patterns as runs, ascending in the total order.
  std::vector<Run> runs() const {
    std::vector<Run> runs;
    util::reserve_vec(runs, used_, "binning runs");
    for (const Slot& s : table_) {
      if (s.count != 0) runs.push_back({std::bit_cast<float>(s.bits), s.count});
    }
    std::sort(runs.begin(), runs.end(),
              [](const Run& a, const Run& b) { return util::total_less(a.value, b.value); });
    std::size_t end = 0;
    for (Run& r : runs) {
      end += r.end;
      r.end = end;
    }
    return runs;
  }

 private:
  struct Slot {
    std::uint32_t bits;
    std::uint32_t count;  // 0: empty
  };

  static Slot& slot_of(std::vector<Slot>& t, std::uint32_t bits) {
    const std::size_t mask = t.size() - 1;
    // A multiplicative hash: its top bits spread the patterns (the table's layout never reaches the runs).
    std::size_t h = static_cast<std::size_t>((std::uint64_t{bits} * 0x9E3779B97F4A7C15ull) >> 40) & mask;
    while (t[h].count != 0 && t[h].bits != bits) h = (h + 1) & mask;
    return t[h];
  }

  void grow() {
    std::vector<Slot> grown = util::alloc_vec<Slot>(2 * table_.size(), "binning value counts", Slot{0, 0});
    for (const Slot& old : table_) {
      if (old.count != 0) slot_of(grown, old.bits) = old;
    }
    table_ = std::move(grown);
  }

  std::vector<Slot> table_;
  std::size_t used_ = 0;
};

}  // namespace

// Chunks of rows are counted in parallel and their tables merged pairwise, level by level; a chunk or a merge
// past MAX_RUNS patterns settles it for the column.
std::optional<std::vector<Run>> collect_runs(std::span<const float> values) {
  // Counts are u32; a longer column is sorted instead.
  if (values.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  const std::size_t n_parts = util::n_chunks(values.size(), VALUE_CHUNK);
  if (n_parts == 0) return std::vector<Run>{};
  std::vector<RunCounts> parts = util::with_alloc("binning value counts", [&] { return std::vector<RunCounts>(n_parts); });
  std::atomic<bool> too_many{false};
  util::for_each_chunk(values.size(), VALUE_CHUNK, n_parts > 1, [&](std::size_t c, std::size_t begin, std::size_t end) {
    if (too_many.load(std::memory_order_relaxed)) return;
    if (!parts[c].add_values(values.subspan(begin, end - begin))) too_many.store(true, std::memory_order_relaxed);
  });
  for (std::size_t width = 1; width < n_parts && !too_many.load(); width *= 2) {
    util::parallel_tasks(util::n_chunks(n_parts - width, 2 * width), [&](std::size_t m) {
      const std::size_t into = m * 2 * width;
      if (too_many.load(std::memory_order_relaxed)) return;
      if (!parts[into].add_counts(parts[into + width])) too_many.store(true, std::memory_order_relaxed);
      parts[into + width].release();
    });
  }
  if (too_many.load()) return std::nullopt;
  return parts[0].runs();
}

}  // namespace kelvarion::data::grid
