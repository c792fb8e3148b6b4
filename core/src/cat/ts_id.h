// Which target-statistic encoding of one raw categorical feature an axis carries.
#pragma once

#include <cstdint>
#include <string>

namespace kelvarion::cat {

struct TsEncodingId {
  std::uint8_t value = 0;
  auto operator<=>(const TsEncodingId&) const = default;
};

inline std::string to_display(TsEncodingId id) { return "TsEncodingId(" + std::to_string(id.value) + ")"; }

}  // namespace kelvarion::cat
