/*
 * Builds the debug form of an ObjectiveTag, showing rho as Some(value) or None.
 */
#include "loss/tag.h"

#include "util/numfmt.h"

namespace kelvarion::loss {

std::string to_display(const ObjectiveTag& tag) {
  std::string rho = tag.tweedie_rho ? util::str("Some(", *tag.tweedie_rho, ")") : std::string("None");
  return util::str("ObjectiveTag { link: ", tag.link, ", loss: ", tag.loss, ", tweedie_rho: ", rho, " }");
}

}  // namespace kelvarion::loss
