// Fuzz target: the binary single-model document.
#include <cstddef>
#include <cstdint>
#include <span>

#include "checks.h"
#include "serialize/documents.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvarion;
  const std::span<const std::uint8_t> bytes(data, size);
  // Refused bytes end the run; an internal refusal aborts inside read_or_refuse, and an accepted
  // model goes through every model check.
  if (const auto model = fuzz::read_or_refuse([&] { return serialize::from_bincode(bytes); })) {
    fuzz::check_model(*model);
  }
  return 0;
}
