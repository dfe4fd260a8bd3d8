// Init on a System library that throws through its C entries: each of the three kinds of
// exception from each entry the library calls ends in -1, with nothing left behind, and never in
// a crash or an abort. The stand-in (throwing_system.cpp) lies where the library looks for the
// System library, relative to this program. Each case runs in a process of its own under strict
// mode (child_process.h).
#include <android/log.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "child_process.h"
#include "init_support.h"

namespace quorvix::test {
namespace {

// The last error line of the library, kept without allocating.
char gLastError[512];
void lastErrorLogger(const struct __android_logger_data* data, const char* message) {
  if (data->priority == ANDROID_LOG_ERROR) {
    std::snprintf(gLastError, sizeof gLastError, "%s", message != nullptr ? message : "");
  }
}

bool standInLoaded() {
  void* h = dlopen(QUORVIX_STANDIN_SYSTEM_LIB, RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}

// An Init through the stand-in with `throwing` ("<entry>:<kind>", null: none): the result and
// the last error line the library wrote are those given, and nothing is held afterwards.
int initCase(const char* throwing, const char* cachedBinaryPath, int32_t expectedResult,
             const char* expectedLastError) {
  if (throwing != nullptr) setenv("QUORVIX_TEST_SYS_THROW", throwing, 1);
  __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
  __android_log_set_logger(lastErrorLogger);
  gLastError[0] = '\0';
  QnnDspInitParam param = initParamFor(cachedBinaryPath);
  QnnDspHandle* slot = reinterpret_cast<QnnDspHandle*>(&param);  // must become null
  const int32_t result = QnnDspAlgoInit(&slot, &param, sizeof param);
  CHILD_CHECK(result == expectedResult, "Init's result");
  if (result == 0) CHILD_CHECK(QnnDspAlgoDeinit(&slot) == 0, "Deinit of the instance");
  CHILD_CHECK(slot == nullptr, "the caller's slot is null");
  const std::string lastLine = gLastError;
  if (expectedLastError != nullptr &&
      lastLine.find(expectedLastError) == std::string::npos) {
    std::fprintf(stderr, "last error line: \"%s\", expected it to end in \"%s\"\n",
                 lastLine.c_str(), expectedLastError);
    return 1;
  }
  CHILD_CHECK(!standInLoaded(), "the System library is unloaded");
  CHILD_CHECK(emu::counters().liveBlocks == 0, "no shared memory is held");
  CHILD_CHECK(emu::openSessions().empty(), "no session is open");
  return 0;
}

class SystemThrow : public ::testing::Test {
 protected:
  ContextFile ctx{smallModel(2, 1), "system_throw"};
};

// The stand-in is the System library Init loads: without a throw, Init goes through.
TEST_F(SystemThrow, StandInServesInit) {
  const ChildOutcome outcome =
      runInChild([&] { return initCase(nullptr, ctx.path.c_str(), 0, nullptr); });
  EXPECT_TRUE(outcome.clean()) << outcome.describe();
  EXPECT_EQ(outcome.stderrText, "");
}

// Guards against a handler that unloads the System library while the exception it caught is
// alive (its destructor may be that library's code), and against a free in noexcept code.
TEST_F(SystemThrow, EveryEntryAndKindEndsInMinusOneWithNothingLeft) {
  struct Entry {
    const char* name;
    const char* lastError;  // the library's last error line of the failed Init
  };
  const Entry entries[] = {
      {"providers", "Unable to load system backend, plz call deinit"},
      {"create", "Unable to extractGraphInfo"},
      {"getinfo", "Unable to extractGraphInfo"},
      {"free", "Unable to extractGraphInfo"},
  };
  const char* const kinds[] = {"std", "own", "int"};
  for (const Entry& entry : entries) {
    for (const char* kind : kinds) {
      const std::string throwing = std::string(entry.name) + ":" + kind;
      SCOPED_TRACE(throwing);
      const ChildOutcome outcome = runInChild(
          [&] { return initCase(throwing.c_str(), ctx.path.c_str(), -1, entry.lastError); });
      EXPECT_TRUE(outcome.clean()) << outcome.describe();
      EXPECT_EQ(outcome.stderrText, "");
    }
  }
}

}  // namespace
}  // namespace quorvix::test
