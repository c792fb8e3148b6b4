#include "util/cpu.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "error.h"

namespace {

using kelvarion::PbError;
using kelvarion::util::CpuLevel;
using kelvarion::util::cpu_hardware_level;
using kelvarion::util::cpu_level;
using kelvarion::util::parse_cpu_level;

TEST(CpuLevel, NamesParseBackAndNothingElseParses) {
  for (const CpuLevel level : {CpuLevel::Baseline, CpuLevel::Avx2, CpuLevel::Avx512}) {
    EXPECT_EQ(parse_cpu_level(kelvarion::util::cpu_level_name(level)), level);
  }
  for (const char* text : {"", "AVX2", "avx", "avx-512", "avx512 ", "sse2", "native"}) {
    EXPECT_EQ(parse_cpu_level(text), std::nullopt) << text;
  }
}

// The variable is read once per process, so each setting runs in a child forked before this process reads it.
// The child is forked, not started afresh: where the tests run under an emulator (the ARM build under qemu-user
// without binfmt_misc) the program cannot start itself again.
class CpuLevelSetting : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
};

// Exits with 10 + the level in force, or prints the error and exits with 3.
[[noreturn]] void exit_with_level(const char* setting) {
  setenv("KELVARION_CPU", setting, 1);
  try {
    const CpuLevel level = cpu_level();
    // The questions the kernels ask agree with the level.
    if (kelvarion::util::cpu_has_avx2() != (level >= CpuLevel::Avx2)) std::_Exit(4);
    if (kelvarion::util::cpu_has_avx512() != (level >= CpuLevel::Avx512)) std::_Exit(4);
    if (kelvarion::util::cpu_has_avx512_vbmi2() && level < CpuLevel::Avx512) std::_Exit(4);
    std::_Exit(10 + static_cast<int>(level));
  } catch (const PbError& e) {
    std::cerr << e.what() << std::endl;
    std::_Exit(3);
  }
}

TEST_F(CpuLevelSetting, ACapLowersTheLevelAndNeverRaisesIt) {
  const int hw = static_cast<int>(cpu_hardware_level());
  for (const CpuLevel cap : {CpuLevel::Baseline, CpuLevel::Avx2, CpuLevel::Avx512}) {
    const std::string name(kelvarion::util::cpu_level_name(cap));
    const int expect = 10 + std::min(hw, static_cast<int>(cap));
    EXPECT_EXIT(exit_with_level(name.c_str()), ::testing::ExitedWithCode(expect), "") << name;
  }
  // Empty means unset: the processor's best.
  EXPECT_EXIT(exit_with_level(""), ::testing::ExitedWithCode(10 + hw), "");
}

TEST_F(CpuLevelSetting, AnUnknownValueIsAnErrorAtFirstUse) {
  EXPECT_EXIT(exit_with_level("avx3"), ::testing::ExitedWithCode(3),
              "invalid config: KELVARION_CPU=\"avx3\" names no processor level; use avx512, avx2 or baseline, "
              "or leave it unset for the processor's best");
}

}  // namespace
