// Helpers shared by the core's test programs.
#pragma once

#include <gtest/gtest.h>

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

// Expects `f` to throw a PbError of `kind` whose display text is `display`.
template <class F>
void expect_error(F&& f, ErrorKind kind, const std::string& display) {
  try {
    std::forward<F>(f)();
    ADD_FAILURE() << "expected: " << display;
  } catch (const PbError& e) {
    EXPECT_EQ(e.kind(), kind);
    EXPECT_EQ(e.display(), display);
  }
}

}  // namespace kelvarion::test_support
