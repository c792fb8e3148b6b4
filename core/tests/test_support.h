// Helpers shared by the core's test programs.
#pragma once

#include <string>
#include <utility>

#include "error.h"

namespace kelvarion::test_support {

// The display text of the PbError that `f` throws, or "no error" when it returns normally.
template <class F>
std::string error_of(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const PbError& e) {
    return e.display();
  }
  return "no error";
}

}  // namespace kelvarion::test_support
