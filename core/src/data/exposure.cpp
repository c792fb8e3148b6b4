#include "data/exposure.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "error.h"
#include "util/checked.h"
#include "util/numfmt.h"
#include "util/pool.h"

namespace kelvarion::data::exposure {

std::vector<float> compute_offset(std::span<const float> exposures, std::size_t n_rows) {
  if (exposures.size() != n_rows) {
    throw PbError::shape_mismatch(util::str("exposure len ", exposures.size(), " != n_rows ", n_rows));
  }
  std::vector<float> offset = util::alloc_vec<float>(n_rows, "exposure offset", 0.0f);
  // Every refused entry gives the same message, so the chunks may find them in any order.
  constexpr std::size_t CHUNK = std::size_t{1} << 16;
  std::vector<std::uint8_t> refused(util::n_chunks(n_rows, CHUNK), 0);
  util::for_each_chunk(n_rows, CHUNK, n_rows >= 2 * CHUNK, [&](std::size_t c, std::size_t b, std::size_t e) {
    bool bad = false;
    for (std::size_t i = b; i < e; ++i) {
      const float x = exposures[i];
      // Rejects NaN, infinities, both zeros and negatives; positive subnormals pass.
      bad |= !(std::isfinite(x) && x > 0.0f);
      offset[i] = std::log(x);  // float overload: the offset is computed in f32
    }
    refused[c] = bad ? 1 : 0;
  });
  for (const std::uint8_t r : refused) {
    if (r != 0) throw PbError::invalid_input("exposure entries must be finite and > 0");
  }
  return offset;
}

}  // namespace kelvarion::data::exposure
