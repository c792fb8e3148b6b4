// Fuzz target: the JSON single-model document.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "checks.h"
#include "serialize/documents.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvarion;
  // The input bytes are read as characters in place, with no copy.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Refused text ends the run; an accepted model must pass every check.
  if (const auto model = fuzz::read_or_refuse([&] { return serialize::from_json(text); })) fuzz::check_model(*model);
  return 0;
}
