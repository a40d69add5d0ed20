// The main of the public-behaviour tests on Windows: a test that cannot hold
// there is reported as skipped, with its reason, instead of being run.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

struct Skipped {
  const char *test;
  const char *reason;
};

constexpr Skipped skipped[] = {
    {"DebugLog.WritesTheStepsOfAnOpenWhenAskedAndNothingOtherwise",
     "standard error is in text mode on Windows, so the log's lines end in CR LF"},
    {"AdviceBits.BindNowRefusesTheUnresolvedModuleAndNamesTheSymbol",
     "Windows binds every import when it loads a DLL: an unresolved one never opens lazily"},
    {"AdviceBits.OnADescriptorWithDependencies",
     "Windows binds every import when it loads a DLL: an unresolved one never opens lazily"},
    {"VemiHppModule.AFailedOpenCarriesTheDetailAndImmediateBindingRefusesAnUnresolvedModule",
     "Windows binds every import when it loads a DLL: an unresolved one never opens lazily"},
    {"AdviceBits.DeepBindPicksTheModulesOwnDefinitionOrIsRefusedUnderASanitizer",
     "deep binding does not exist on Windows (a DLL binds to its own definitions), and the "
     "loader refuses the bit"},
    {"OpenDriver.ProgramItselfIsOneResidentHandleWithoutNames",
     "a Windows program's handle finds what the program exports, not the functions of the DLLs "
     "it links"},
    {"VemiHppModule.TheProgramItselfIsResidentAndClosesQuietly",
     "a Windows program's handle finds what the program exports, not the functions of the DLLs "
     "it links"},
    {"PerThread.TwoHundredForksBesideABusyThread", "Windows has no fork"},
    {"PerThread.ForkFromInsideACallback", "Windows has no fork"},
};

} // namespace

int main(int argc, char **argv) {
  testing::InitGoogleTest(&argc, argv);
  const std::string filter = GTEST_FLAG_GET(filter);
  for (const Skipped &entry : skipped) {
    if (filter == entry.test) {
      // ctest's discovered tests count this line as a skip.
      std::printf("[  SKIPPED ] %s: %s\n", entry.test, entry.reason);
      return 0;
    }
  }
  return RUN_ALL_TESTS();
}
