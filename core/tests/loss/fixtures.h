// Helpers shared by the objective tests: catching the error of an operation and building row slices.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "error.h"
#include "loss/gamma.h"
#include "loss/logistic.h"
#include "loss/poisson.h"
#include "loss/squared_error.h"
#include "loss/tweedie.h"

namespace kelvarion::loss::test_support {

// The error an operation throws; a test failure (and an internal placeholder) when it throws none.
template <class F>
PbError error_of(F&& f) {
  try {
    f();
  } catch (const PbError& e) {
    return e;
  }
  ADD_FAILURE() << "expected a PbError";
  return PbError::internal("<no error>");
}

struct Named {
  std::string name;
  std::shared_ptr<const Loss> loss;
};

// The five objectives under their message names (Tweedie at rho 1.5).
inline std::vector<Named> all_objectives() {
  return {{"squared-error", std::make_shared<const SquaredError>()},
          {"logistic", std::make_shared<const Logistic>()},
          {"poisson", std::make_shared<const Poisson>()},
          {"gamma", std::make_shared<const Gamma>()},
          {"tweedie", std::make_shared<const Tweedie>(Tweedie::create(1.5f))}};
}

inline std::shared_ptr<const Loss> objective(const std::string& name) {
  for (auto& n : all_objectives()) {
    if (n.name == name) return n.loss;
  }
  ADD_FAILURE() << "no objective " << name;
  return nullptr;
}

}  // namespace kelvarion::loss::test_support
