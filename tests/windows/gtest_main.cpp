// The main of the tests on Windows: a test that cannot hold there, or that
// waits for a part of the port still to come, is reported as skipped, with its
// reason, instead of being run.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "../support/wide_text.hpp"

namespace {

// Why a test cannot hold on Windows.
constexpr const char *global = "global visibility does not exist on Windows";
constexpr const char *no_fifos = "makes a FIFO, which Windows does not have";
constexpr const char *runpath = "expands a run path, which Windows modules do not have";
constexpr const char *ldconf = "reads the host loader's configuration, which Windows does not have";

struct Skipped {
  const char *test;
  const char *reason;
};

constexpr Skipped skipped[] = {
    {"AnswerMemory.TheProgramItselfIsAskedEveryTime", global},
    {"Advice/DlopenVisibility.OnlyGlobalAdviceExportsTheModulesSymbols/vis_global", global},
    {"LoaderConfig.AnUnreadableFileFails", no_fifos},
    {"RunPath.TokensExpandAsTheHostsLoaderExpandsThem", runpath},
    {"RunPath.EntriesThatCannotBeExpandedGo", runpath},
    {"LoaderConfig.IncludeLinesAndCommentsGiveTheDirectoriesInOrder", ldconf},
    {"LoaderConfig.OddFilesHaveDefinedResults", ldconf},
    {"LoaderConfig.FilesThatIncludeThemselvesOrEachOtherAreReadOnce", ldconf},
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

// ---- directories removed once the process has ended --------------------------

// The option under which the program is a remover: it waits for the process
// `pid` to end, then removes each directory named after it.
constexpr const char *remove_after_option = "--vemi-remove-after";

std::vector<std::string> &left_behind() {
  static std::vector<std::string> dirs;
  return dirs;
}

using vemi_test::wide;

// At exit: starts this program as the remover of the directories left
// behind, detached, without a handle of this process's.
void start_remover() {
  if (left_behind().empty())
    return;
  wchar_t program[MAX_PATH + 1];
  const DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH + 1);
  if (length == 0 || length > MAX_PATH)
    return;
  std::wstring line = L"\"" + std::wstring(program) + L"\" " + wide(remove_after_option) + L" " +
                      std::to_wstring(GetCurrentProcessId());
  for (const std::string &dir : left_behind())
    line += L" \"" + wide(dir) + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  if (CreateProcessW(program, line.data(), nullptr, nullptr, FALSE,
                     DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup,
                     &process) != 0) {
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
}

// The remover: the files of the DLLs that the process had loaded can go once
// it has ended; a minute at most is waited for that.
int remove_after(int argc, char **argv) {
  const DWORD pid = static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10));
  if (HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid); process != nullptr) {
    WaitForSingleObject(process, 60 * 1000);
    CloseHandle(process);
  }
  for (int i = 3; i < argc; ++i) {
    const std::filesystem::path dir(wide(argv[i]));
    std::error_code error;
    for (int attempt = 0; attempt < 50; ++attempt) {
      std::filesystem::remove_all(dir, error);
      if (!std::filesystem::exists(dir, error))
        break;
      Sleep(100);
    }
  }
  return 0;
}

} // namespace

// Declared in tests/support/vemi_test.hpp.
namespace vemi_test {
void remove_after_exit(const std::string &dir) {
  if (left_behind().empty())
    std::atexit(start_remover);
  left_behind().push_back(dir);
}
} // namespace vemi_test

int main(int argc, char **argv) {
  if (argc >= 3 && std::strcmp(argv[1], remove_after_option) == 0)
    return remove_after(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  const std::string filter = GTEST_FLAG_GET(filter);
  // VEMI_RUN_SKIPPED=1 runs them all the same, to see which hold by now.
  const char *run_skipped = std::getenv("VEMI_RUN_SKIPPED");
  if (run_skipped != nullptr && std::strcmp(run_skipped, "1") == 0)
    return RUN_ALL_TESTS();
  for (const Skipped &entry : skipped) {
    if (filter == entry.test) {
      // ctest's discovered tests count this line as a skip.
      std::printf("[  SKIPPED ] %s: %s\n", entry.test, entry.reason);
      return 0;
    }
  }
  return RUN_ALL_TESTS();
}
