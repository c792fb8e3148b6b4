#include "convert.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "data/label_coder.h"
#include "error.h"
#include "util/cancel.h"
#include "util/checked.h"
#include "util/draws.h"
#include "util/pool.h"

namespace kelvarion::py {

std::string text_or(Ref s, const char* fallback) {
  if (!s) {
    PyErr_Clear();
    return fallback;
  }
  Py_ssize_t len = 0;
  const char* c = PyUnicode_AsUTF8AndSize(s.get(), &len);
  if (c == nullptr) {
    PyErr_Clear();
    return fallback;
  }
  return std::string(c, static_cast<std::size_t>(len));
}

std::string type_name(PyObject* o) { return text_or(Ref(PyType_GetName(Py_TYPE(o))), "object"); }

namespace {

std::string arg(const char* name) { return std::string("argument '") + name + "': "; }

[[noreturn]] void type_error(const char* name, const std::string& expected, PyObject* got) {
  throw set_error(PyExc_TypeError, arg(name) + "expected " + expected + ", got " + type_name(got));
}

std::string repr_text(PyObject* o) { return text_or(Ref(PyObject_Str(o)), "?"); }

// Converts to an integer in [lo, hi]; TypeError for a non-integer, OverflowError outside the range.
template <class T>
T to_int(PyObject* o, const char* name, const char* type_label) {
  constexpr long long lo = static_cast<long long>(std::numeric_limits<T>::min());
  constexpr unsigned long long hi = static_cast<unsigned long long>(std::numeric_limits<T>::max());
  if (o == nullptr || !PyIndex_Check(o)) type_error(name, "int", o);
  Ref idx(check(PyNumber_Index(o)));
  auto out_of_range = [&]() -> PyErrorSet {
    return set_error(PyExc_OverflowError, arg(name) + repr_text(idx.get()) + " is out of range for " + type_label +
                                              " (" + std::to_string(lo) + "..=" + std::to_string(hi) + ")");
  };
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(idx.get(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw PyErrorSet{};
  if (overflow < 0) throw out_of_range();
  if (overflow > 0) {
    if constexpr (std::numeric_limits<T>::max() > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(idx.get());
      if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        throw out_of_range();
      }
      if (u > hi) throw out_of_range();
      return static_cast<T>(u);
    } else {
      throw out_of_range();
    }
  }
  if (v < lo) throw out_of_range();
  if (v >= 0 && static_cast<unsigned long long>(v) > hi) throw out_of_range();
  return static_cast<T>(v);
}

}  // namespace

bool is_none(PyObject* o) { return o == nullptr || o == Py_None; }

Args::Args(const char* fn, std::span<const Param> params, PyObject* args, PyObject* kwargs)
    : fn_(fn), params_(params), values_(inline_values_.data()), keywords_from_(params.size()) {
  if (params.size() > INLINE_PARAMS) {
    heap_values_.assign(params.size(), nullptr);
    values_ = heap_values_.data();
  }
  const Py_ssize_t n_pos = args == nullptr ? 0 : PyTuple_Size(args);
  if (n_pos < 0) throw PyErrorSet{};
  if (static_cast<std::size_t>(n_pos) > params.size()) {
    throw set_error(PyExc_TypeError, std::string(fn) + "() takes at most " + std::to_string(params.size()) +
                                         " arguments (" + std::to_string(n_pos) + " given)");
  }
  for (Py_ssize_t i = 0; i < n_pos; ++i) values_[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);
  if (kwargs == nullptr) return;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) throw set_error(PyExc_TypeError, std::string(fn) + "() keywords must be strings");
    std::size_t found = params.size();
    for (std::size_t j = 0; j < params.size(); ++j) {
      if (PyUnicode_CompareWithASCIIString(key, params[j].name) == 0) {
        found = j;
        break;
      }
    }
    if (found == params.size()) {
      throw set_error(PyExc_TypeError,
                      std::string(fn) + "() got an unexpected keyword argument '" + repr_text(key) + "'");
    }
    if (values_[found] != nullptr) {
      throw set_error(PyExc_TypeError, std::string(fn) + "() got multiple values for argument '" +
                                           params[found].name + "'");
    }
    values_[found] = value;
  }
  // Every keyword matched: from here on nothing throws, and the destructor lets the references go.
  keywords_from_ = static_cast<std::size_t>(n_pos);
  for (std::size_t i = keywords_from_; i < params.size(); ++i) Py_XINCREF(values_[i]);
}

Args::~Args() {
  for (std::size_t i = keywords_from_; i < params_.size(); ++i) Py_XDECREF(values_[i]);
}

PyObject* Args::get(std::size_t i) const {
  if (values_[i] == nullptr && params_[i].required) {
    throw set_error(PyExc_TypeError, std::string(fn_) + "() missing required argument '" + params_[i].name +
                                         "' (pos " + std::to_string(i + 1) + ")");
  }
  return values_[i];
}

bool Args::absent(std::size_t i) const { return is_none(get(i)); }

std::uint8_t to_u8(PyObject* o, const char* name) { return to_int<std::uint8_t>(o, name, "u8"); }
std::uint16_t to_u16(PyObject* o, const char* name) { return to_int<std::uint16_t>(o, name, "u16"); }
std::uint32_t to_u32(PyObject* o, const char* name) { return to_int<std::uint32_t>(o, name, "u32"); }
std::uint64_t to_u64(PyObject* o, const char* name) { return to_int<std::uint64_t>(o, name, "u64"); }
std::size_t to_usize(PyObject* o, const char* name) { return to_int<std::size_t>(o, name, "usize"); }
std::int8_t to_i8(PyObject* o, const char* name) { return to_int<std::int8_t>(o, name, "i8"); }

double to_f64(PyObject* o, const char* name) {
  if (o == nullptr || o == Py_None || PyUnicode_Check(o) || PyBytes_Check(o)) type_error(name, "a number", o);
  const double v = PyFloat_AsDouble(o);
  if (v == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      throw set_error(PyExc_OverflowError, arg(name) + "value is too large for a float");
    }
    // Only "not a number" is this argument's TypeError; any other error (Ctrl-C in __float__) is the call's.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyErrorSet{};
    PyErr_Clear();
    type_error(name, "a number", o);
  }
  return v;
}

// Rounded to the nearest float; magnitudes beyond the float range become infinities, which the option
// checks then refuse as not finite.
float to_f32(PyObject* o, const char* name) { return static_cast<float>(to_f64(o, name)); }

bool to_bool(PyObject* o, const char* name) {
  if (o == nullptr || !PyBool_Check(o)) type_error(name, "bool", o);
  return o == Py_True;
}

std::string to_str(PyObject* o, const char* name) {
  if (o == nullptr || !PyUnicode_Check(o)) type_error(name, "str", o);
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &len);
  if (s == nullptr) throw PyErrorSet{};
  return std::string(s, static_cast<std::size_t>(len));
}

namespace {

// Items of a sequence read between two runs of Python's signal handlers. An item can cost a lookup among
// millions of distinct labels, so a pending Ctrl-C is taken every few hundred items (a run costs nanoseconds).
constexpr std::size_t SEQUENCE_ITEMS_PER_SIGNAL_CHECK = 256;

// Calls f(index, item) for every item of a sequence; a str (or bytes) is not a sequence here.
template <class F>
void for_each_item(PyObject* o, const char* name, const char* expected, F&& f) {
  if (o == nullptr || PyUnicode_Check(o) || PyBytes_Check(o) || !PySequence_Check(o)) type_error(name, expected, o);
  const Py_ssize_t n = PySequence_Size(o);
  if (n < 0) throw PyErrorSet{};
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (static_cast<std::size_t>(i) % SEQUENCE_ITEMS_PER_SIGNAL_CHECK == SEQUENCE_ITEMS_PER_SIGNAL_CHECK - 1) {
      check_signals();
    }
    Ref item(check(PySequence_GetItem(o, i)));
    f(static_cast<std::size_t>(i), item.get());
  }
}

// for_each_item for a callback that runs no Python code (label columns: type checks and UTF-8 text): the
// items of a list or tuple are borrowed, without taking and dropping a reference to each. Each is asked by
// index, so a list that the signal handlers between pieces shorten raises IndexError as for_each_item does.
template <class F>
void for_each_item_in_place(PyObject* o, const char* name, const char* expected, F&& f) {
  const bool list = o != nullptr && PyList_CheckExact(o);
  if (!list && !(o != nullptr && PyTuple_CheckExact(o))) {
    for_each_item(o, name, expected, std::forward<F>(f));
    return;
  }
  const Py_ssize_t n = list ? PyList_Size(o) : PyTuple_Size(o);
  if (n < 0) throw PyErrorSet{};
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (static_cast<std::size_t>(i) % SEQUENCE_ITEMS_PER_SIGNAL_CHECK == SEQUENCE_ITEMS_PER_SIGNAL_CHECK - 1) {
      check_signals();
    }
    PyObject* item = list ? PyList_GetItem(o, i) : PyTuple_GetItem(o, i);
    if (item == nullptr) throw PyErrorSet{};
    f(static_cast<std::size_t>(i), item);
  }
}

}  // namespace

std::vector<std::string> to_str_list(PyObject* o, const char* name) {
  std::vector<std::string> out;
  for_each_item(o, name, "a sequence of str", [&](std::size_t i, PyObject* item) {
    if (!PyUnicode_Check(item)) {
      throw set_error(PyExc_TypeError,
                      arg(name) + "expected a sequence of str, item " + std::to_string(i) + " is " + type_name(item));
    }
    out.push_back(to_str(item, name));
  });
  return out;
}

namespace {

[[noreturn]] void refuse_label(const char* name, std::size_t column, std::size_t row, PyObject* item) {
  throw set_error(PyExc_TypeError, arg(name) + "expected str labels, column " + std::to_string(column) + " item " +
                                       std::to_string(row) + " is " + type_name(item));
}

// From this many rows a fit's label column given as a list or tuple is coded on the fit's threads.
constexpr std::size_t SPREAD_LABEL_ROWS = std::size_t{1} << 20;
// Rows of a block of a spread reading (a step of its pipeline), and of a chunk, a task of its listing and coding:
// a chunk lists each of its objects once, so a column of few shared objects has few texts to read.
constexpr std::size_t LABEL_BLOCK_ROWS = std::size_t{1} << 16;
constexpr std::size_t LABEL_CHUNK = std::size_t{1} << 14;
// Reading between two runs of Python's signal handlers: each run first waits for the other threads' coding.
constexpr std::chrono::milliseconds LABEL_SIGNAL_INTERVAL{25};
// Places of a chunk's table of the objects it has listed: twice its rows.
constexpr int LISTED_BITS = 15;
constexpr std::size_t LISTED_PLACES = std::size_t{1} << LISTED_BITS;
static_assert(LISTED_PLACES >= 2 * LABEL_CHUNK);
constexpr std::uint32_t UNLISTED = std::numeric_limits<std::uint32_t>::max();
// Blocks in flight: one whose items are being copied, one being listed, one whose texts are being read and one
// being coded.
constexpr std::size_t BLOCKS_IN_FLIGHT = 4;

// One block of a spread reading, as it passes its four stages: the calling thread copies its items (borrowed
// references), the other threads list each chunk's objects in order of first appearance and give each row its
// listing, the calling thread reads the listed objects' texts, and the other threads code the texts into the
// column's table and the rows into codes.
struct BlockListing {
  enum class Stage { Free, Copied, Listed, Read };
  Stage stage = Stage::Free;
  std::size_t begin = 0;
  std::size_t n_rows = 0;
  std::vector<PyObject*> items;
  std::vector<std::uint32_t> listing_of_row;
  std::vector<std::vector<PyObject*>> objects;  // per chunk
  std::vector<std::vector<std::uint32_t>> rows;  // per chunk: each listing's row in the block
  std::vector<std::vector<std::string_view>> texts;
  std::vector<std::vector<std::uint32_t>> codes;
  // The texts the other threads code are the reading's own: a short one is copied, and a longer one's object is
  // held (a reference in `held`) from its reading until the block is coded.
  std::vector<PyObject*> held;
};

// Texts up to this long are copied when read: a copy costs less than holding and later dropping the object,
// whose header the other threads would then pass back and forth with the calling thread.
constexpr std::size_t COPIED_TEXT_BYTES = 64;

// Drops the block's references to its held objects. In a reading that goes on, none of them is the last: the
// list held each object when it was read, and no Python code has run since (signal handlers run only once no
// block holds any), so this runs no Python code either.
void release_held(BlockListing& block) {
  for (PyObject* o : block.held) Py_DECREF(o);
  block.held.clear();
}

// The texts of a column's table of labels, taken out of it with Python's signal handlers run between pieces:
// millions of distinct labels take a good part of a second.
template <class Take>
auto texts_of_table(Take&& take) {
  const util::CancelScope scope = lock_held_signal_scope();
  return take();
}

// A label column given as an exact list or tuple of n items, coded into the column a row-by-row reading gives
// (table order, codes and the first refused row alike), the calling thread and the pool's other threads
// working side by side. Only the calling thread touches Python objects, and only where no other thread can do
// its part: it copies a block's item pointers and later reads the texts of the objects the other threads have
// listed, chunk by chunk in order of listing, so the first refused item is the one-thread reading's. The
// other threads list blocks' objects and code their texts (data::LabelCoder) and rows. Python's signal
// handlers run only once every block in flight has been coded, and later items are copied afresh (a list the
// handlers shortened raises IndexError where the one-thread reading would, after the rows before it). A refused
// item still runs Python code while other blocks are in flight, since building its exception can start the
// garbage collector, whose finalizers may drop rows of the list and free their objects: so the texts a block
// hands to the other threads are copies, or texts of objects held until the block is coded, and no other
// thread reads a freed text (the items of blocks not yet read are only compared as addresses, and the reading
// ends there). Scratch is bounded by the blocks in flight, whatever the rows or the objects.
data::LabelColumn spread_label_column(PyObject* col, bool list, std::size_t n, const char* name, std::size_t column,
                                      util::Pool& pool) {
  using Stage = BlockListing::Stage;
  data::LabelColumn out;
  data::LabelCoder coder;
  std::array<BlockListing, BLOCKS_IN_FLIGHT> blocks;
  // Copied texts of a block, at most COPIED_TEXT_BYTES for each of its rows: one block's texts are read while
  // those of the block before it are coded, and block b's go to text_bytes[b % 2].
  std::array<std::unique_ptr<char[]>, 2> text_bytes;
  // However the reading ends: by then no other thread reads a held object's text.
  struct Release {
    std::array<BlockListing, BLOCKS_IN_FLIGHT>& blocks;
    ~Release() {
      for (BlockListing& block : blocks) release_held(block);
    }
  } const release{blocks};
  std::size_t end = n;  // rows to read: fewer when the signal handlers shortened the list

  // Calling thread: the block's items, as many as the list still has.
  const auto copy_items = [&](BlockListing& block) {
    if (list) {
      const Py_ssize_t size = PyList_Size(col);
      if (size < 0) throw PyErrorSet{};
      if (static_cast<std::size_t>(size) < block.begin + block.n_rows) {
        end = static_cast<std::size_t>(size);
        block.n_rows = end > block.begin ? end - block.begin : 0;
      }
    }
    for (std::size_t i = 0; i < block.n_rows; ++i) {
      const auto at = static_cast<Py_ssize_t>(block.begin + i);
      PyObject* const item = list ? PyList_GetItem(col, at) : PyTuple_GetItem(col, at);
      if (item == nullptr) throw PyErrorSet{};
      block.items[i] = item;
    }
    block.stage = Stage::Copied;
  };
  // Other threads: each chunk's objects in order of first appearance, and each row's listing in its chunk.
  const auto list_objects = [&](BlockListing& block) {
    const std::size_t n_chunks = util::n_chunks(block.n_rows, LABEL_CHUNK);
    block.objects.resize(n_chunks);
    block.rows.resize(n_chunks);
    util::for_each_chunk(block.n_rows, LABEL_CHUNK, true, [&](std::size_t c, std::size_t b, std::size_t e) {
      // Filled as locals: the chunks' vectors lie side by side, and growing them in place from several threads
      // would pass their cache lines from core to core at every listing.
      std::vector<PyObject*> objects = std::move(block.objects[c]);
      std::vector<std::uint32_t> rows = std::move(block.rows[c]);
      objects.clear();
      rows.clear();
      // An open-addressing table of the chunk's listings by object, at most half full: every object is listed
      // once, however many share a place. An address compares in one load, so a slot holds just the listing
      // (util::SlotTable's hash tags and growth made this pass a fifth slower).
      thread_local std::vector<std::uint32_t> table;
      table.assign(LISTED_PLACES, UNLISTED);
      std::uint32_t* const listed = table.data();  // a thread-local's address is looked up once, not per row
      PyObject* const* const items = block.items.data();
      std::uint32_t* const listing_of_row = block.listing_of_row.data();
      for (std::size_t i = b; i < e; ++i) {
        PyObject* const item = items[i];
        std::size_t at = (reinterpret_cast<std::uintptr_t>(item) * util::GOLDEN_GAMMA) >> (64 - LISTED_BITS);
        while (listed[at] != UNLISTED && objects[listed[at]] != item) at = (at + 1) & (LISTED_PLACES - 1);
        if (listed[at] == UNLISTED) {
          listed[at] = static_cast<std::uint32_t>(objects.size());
          objects.push_back(item);
          rows.push_back(static_cast<std::uint32_t>(i));
        }
        listing_of_row[i] = listed[at];
      }
      block.objects[c] = std::move(objects);
      block.rows[c] = std::move(rows);
    });
    block.stage = Stage::Listed;
  };
  // Calling thread: the listed objects' texts, in order of listing.
  const auto read_texts = [&](BlockListing& block) {
    const std::size_t n_chunks = block.objects.size();
    block.texts.resize(n_chunks);
    block.codes.resize(n_chunks);
    constexpr std::size_t AHEAD = 8;  // objects made one by one lie apart: their headers are fetched ahead
    char* const bytes = text_bytes[(block.begin / LABEL_BLOCK_ROWS) % 2].get();
    std::size_t used = 0;
    for (std::size_t c = 0; c < n_chunks; ++c) {
      const std::vector<PyObject*>& objects = block.objects[c];
      std::vector<std::string_view>& texts = block.texts[c];
      texts.resize(objects.size());
      for (std::size_t k = 0; k < objects.size(); ++k) {
        if (k + AHEAD < objects.size()) __builtin_prefetch(objects[k + AHEAD]);
        PyObject* const item = objects[k];
        // Told apart before any call: a refusal builds Python objects, which may free the item, and so it reads
        // the item's type first.
        if (!PyUnicode_Check(item)) refuse_label(name, column, block.begin + block.rows[c][k], item);
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(item, &size);
        if (text == nullptr) throw PyErrorSet{};  // a str without UTF-8
        const auto length = static_cast<std::size_t>(size);
        if (length <= COPIED_TEXT_BYTES) {
          std::memcpy(bytes + used, text, length);
          texts[k] = std::string_view(bytes + used, length);
          used += length;
        } else {
          block.held.push_back(item);
          Py_INCREF(item);
          texts[k] = std::string_view(text, length);
        }
      }
    }
    block.stage = Stage::Read;
  };
  // Other threads: the texts' codes, then the rows'.
  const auto code_block = [&](BlockListing& block) {
    coder.code_block(block.texts, block.codes);
    std::uint32_t* const row_codes = out.codes.data() + block.begin;
    util::for_each_chunk(block.n_rows, LABEL_CHUNK, true, [&](std::size_t c, std::size_t b, std::size_t e) {
      const std::vector<std::uint32_t>& codes = block.codes[c];
      for (std::size_t i = b; i < e; ++i) row_codes[i] = codes[block.listing_of_row[i]];
    });
    block.stage = Stage::Free;
  };

  pool.run([&] {
    // Plain pages, as the one-thread reading's codes take: readying huge pages for them up front can cost more
    // than reading millions of rows where the system has to compact memory for them.
    util::with_alloc("categorical label codes", [&] { out.codes.resize(n); });
    util::with_alloc("categorical label table", [&] {
      for (BlockListing& block : blocks) {
        block.items.resize(std::min(n, LABEL_BLOCK_ROWS));
        block.listing_of_row.resize(std::min(n, LABEL_BLOCK_ROWS));
      }
      // Left uninitialised: only the pages the copies reach are backed.
      for (std::unique_ptr<char[]>& bytes : text_bytes) {
        bytes.reset(new char[std::min(n, LABEL_BLOCK_ROWS) * COPIED_TEXT_BYTES]);
      }
    });
    // Block b lives in blocks[b % BLOCKS_IN_FLIGHT]. A step copies block `next` and reads the texts of the
    // block before the one it lists, while the other threads list the block copied last step and code the
    // block whose texts were read last step: each block takes four steps, one stage a step.
    std::size_t next = 0;     // the next block to copy
    std::size_t pending = 0;  // the first block not yet coded
    bool copying = true;      // false while draining for the signal handlers, and once every row is copied
    auto checked = std::chrono::steady_clock::now();
    while (pending < next || (copying && next * LABEL_BLOCK_ROWS < end)) {
      BlockListing* to_copy = nullptr;
      if (copying && next * LABEL_BLOCK_ROWS < end) {
        to_copy = &blocks[next % BLOCKS_IN_FLIGHT];
        to_copy->begin = next * LABEL_BLOCK_ROWS;
        to_copy->n_rows = std::min(LABEL_BLOCK_ROWS, end - to_copy->begin);
      }
      BlockListing* to_list = nullptr;
      BlockListing* to_read = nullptr;
      BlockListing* to_code = nullptr;
      for (std::size_t b = pending; b < next; ++b) {
        BlockListing& block = blocks[b % BLOCKS_IN_FLIGHT];
        if (block.stage == Stage::Copied) to_list = &block;
        if (block.stage == Stage::Listed) to_read = &block;
        if (block.stage == Stage::Read) to_code = &block;
      }
      util::with_alloc("categorical label table", [&] {
        util::alongside(
            [&] {
              if (to_list != nullptr) list_objects(*to_list);
              if (to_code != nullptr) code_block(*to_code);
            },
            [&] {
              // Texts first: a refused item of an earlier block comes before a list shortened later.
              if (to_read != nullptr) read_texts(*to_read);
              if (to_copy != nullptr) copy_items(*to_copy);
            });
      });
      if (to_code != nullptr) {
        release_held(*to_code);
        ++pending;
      }
      if (to_copy != nullptr) ++next;
      if (next * LABEL_BLOCK_ROWS >= end) copying = false;
      if (pending == next && next * LABEL_BLOCK_ROWS < end) {
        check_signals();
        checked = std::chrono::steady_clock::now();
        copying = true;
      } else if (copying && std::chrono::steady_clock::now() - checked >= LABEL_SIGNAL_INTERVAL) {
        copying = false;  // drain, then run the handlers
      }
    }
  });
  if (end < n) {
    // The signal handlers shortened the list: the one-thread reading's IndexError at its new end.
    if (PyList_GetItem(col, static_cast<Py_ssize_t>(end)) == nullptr) throw PyErrorSet{};
    fail_internal("categorical label list shortened");
  }
  check_signals();
  out.labels = texts_of_table([&] { return coder.finish(); });
  return out;
}

}  // namespace

std::vector<data::LabelColumn> to_label_columns(PyObject* o, const char* name) { return to_fit_label_columns(o, name, 1); }

namespace {

// A label column given as an array; the usual lists and tuples are told apart without a search of their types.
bool is_label_array(PyObject* col) { return !PyList_CheckExact(col) && !PyTuple_CheckExact(col) && PyArray_Check(col); }

// The owners of the memory of the label columns given as arrays in a list or tuple of columns: the reading of one
// column runs Python code (its own or a signal handler's) before the later columns are read.
std::vector<ArrayOwner> label_array_owners(PyObject* o) {
  std::vector<ArrayOwner> owners;
  const bool list = PyList_CheckExact(o);
  if (!list && !PyTuple_CheckExact(o)) return owners;
  const Py_ssize_t n = list ? PyList_Size(o) : PyTuple_Size(o);
  for (Py_ssize_t j = 0; j < n; ++j) {
    PyObject* col = list ? PyList_GetItem(o, j) : PyTuple_GetItem(o, j);
    if (col != nullptr && is_label_array(col)) owners.emplace_back(col);
  }
  return owners;
}

}  // namespace

std::vector<data::LabelColumn> to_fit_label_columns(PyObject* o, const char* name, std::size_t threads) {
  std::vector<data::LabelColumn> out;
  std::unique_ptr<util::Pool> pool;
  const std::vector<ArrayOwner> owners = label_array_owners(o);
  for_each_item(o, name, "a sequence of sequences of str", [&](std::size_t j, PyObject* col) {
    // Held again as it is taken: Python code run since the start may have put it in a list of columns, where
    // nothing held it. A column of the start costs a second look at its base.
    const ArrayOwner owner = is_label_array(col) ? ArrayOwner(col) : ArrayOwner();
    if (PyUnicode_Check(col) || PyBytes_Check(col) || !PySequence_Check(col)) {
      throw set_error(PyExc_TypeError, arg(name) + "expected a sequence of sequences of str, column " +
                                           std::to_string(j) + " is " + type_name(col));
    }
    const bool list = PyList_CheckExact(col);
    if (threads > 1 && (list || PyTuple_CheckExact(col))) {
      const Py_ssize_t len = list ? PyList_Size(col) : PyTuple_Size(col);
      if (len < 0) throw PyErrorSet{};
      if (static_cast<std::size_t>(len) >= SPREAD_LABEL_ROWS) {
        if (!pool) pool = std::make_unique<util::Pool>(threads);
        out.push_back(spread_label_column(col, list, static_cast<std::size_t>(len), name, j, *pool));
        return;
      }
    }
    data::LabelColumnBuilder labels;
    // Columns are long; growing the codes one row at a time would move them again and again.
    if (const Py_ssize_t len = PySequence_Size(col); len > 0) {
      labels.reserve(reserve_for_length(col, len));
    } else if (len < 0) {
      // Only "no usable length" leaves the items to tell; any other error (Ctrl-C in __len__) is the call's.
      if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_OverflowError)) {
        throw PyErrorSet{};
      }
      PyErr_Clear();
    }
    // Columns usually name a few label objects over and over: an object seen lately gives its code without
    // reading its text again. Each remembered object is held, so its address cannot pass to another string.
    // Objects made one after another lie a fixed step apart: the slot comes from a multiplicative hash of the
    // address, which spreads such steps over every slot.
    struct Seen {
      Ref object;
      std::uint32_t code = 0;
    };
    constexpr int SEEN_BITS = 10;
    std::vector<Seen> seen(std::size_t{1} << SEEN_BITS);
    for_each_item_in_place(col, name, "a sequence of str", [&](std::size_t i, PyObject* item) {
      const std::uint64_t address = reinterpret_cast<std::uintptr_t>(item);
      Seen& slot = seen[(address * 0x9e3779b97f4a7c15ull) >> (64 - SEEN_BITS)];
      if (slot.object.get() == item) {
        labels.push_code(slot.code);
        return;
      }
      if (!PyUnicode_Check(item)) refuse_label(name, j, i, item);
      Py_ssize_t size = 0;
      const char* text = PyUnicode_AsUTF8AndSize(item, &size);
      if (text == nullptr) throw PyErrorSet{};
      slot.code = labels.push(std::string_view(text, static_cast<std::size_t>(size)));
      slot.object = Ref::borrowed(item);
    });
    out.push_back(texts_of_table([&] { return std::move(labels).finish(); }));
  });
  return out;
}

std::vector<std::int8_t> to_i8_list(PyObject* o, const char* name) {
  std::vector<std::int8_t> out;
  for_each_item(o, name, "a sequence of int", [&](std::size_t, PyObject* item) { out.push_back(to_i8(item, name)); });
  return out;
}

PyObject* str_list(const std::vector<std::string>& items) {
  Ref list(check(PyList_New(static_cast<Py_ssize_t>(items.size()))));
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* s = check(PyUnicode_DecodeUTF8(items[i].data(), static_cast<Py_ssize_t>(items[i].size()), "replace"));
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s);  // steals s
  }
  return list.release();
}

HeldArray to_f32_array(PyObject* o, const char* name, int ndim) {
  const std::string expected =
      std::string(ndim == 2 ? "a two-dimensional" : "a one-dimensional") + " numpy.ndarray with dtype float32";
  if (o == nullptr || !PyArray_Check(o)) type_error(name, expected, o);
  auto* a = reinterpret_cast<PyArrayObject*>(o);
  PyArray_Descr* f32 = PyArray_DescrFromType(NPY_FLOAT32);
  const bool same = PyArray_EquivTypes(PyArray_DESCR(a), f32) != 0;
  Py_DECREF(f32);
  if (PyArray_NDIM(a) != ndim || !same) {
    throw set_error(PyExc_TypeError, arg(name) + "expected " + expected + ", got a " +
                                         std::to_string(PyArray_NDIM(a)) + "-dimensional array of dtype " +
                                         repr_text(reinterpret_cast<PyObject*>(PyArray_DESCR(a))));
  }
  return HeldArray(o);
}

std::optional<HeldArray> optional_f32_array1(const Args& a, std::size_t i) {
  if (a.absent(i)) return std::nullopt;
  return to_f32_array(a.get(i), a.name(i), 1);
}

}  // namespace kelvarion::py
