// What every fuzz target holds a document reader to. An input is either refused with the system's error, or
// it becomes a model that validates, scores rows, and that each encoding writes, reads back and writes again
// to exactly the same bytes. Anything else aborts the process, which the fuzzer reports as a finding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "engine/model.h"
#include "error.h"

namespace kelvarion::fuzz {

// Prints what broke and aborts.
[[noreturn]] void finding(std::string_view what);

// The reader's result, or nothing when it refused the input with a PbError. A refusal of the internal kind
// means the reader reached a state it calls impossible, so it is a finding too.
template <class Read>
auto read_or_refuse(Read&& read) -> std::optional<std::invoke_result_t<Read>> {
  try {
    return read();
  } catch (const PbError& e) {
    if (e.kind() == ErrorKind::Internal) finding(std::string("reader failed internally: ") + e.display());
    return std::nullopt;
  }
}

// Validation, scoring on rows built from the model's own grids (and on raw values through serving binning),
// then both encodings written, read back and written again byte for byte.
void check_model(const engine::Model& model);
void check_multiclass(const engine::MultiClassModel& model);

}  // namespace kelvarion::fuzz
