#include "extract/system_loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "source_records.h"
#include "test_env.h"

// Every dlclose of this program, so that the tests can say which handles the loader closed and
// how often. The library's call resolves to this one; it forwards to the platform's.
std::vector<void*> closedHandles;
extern "C" int dlclose(void* handle) {
  using Close = int (*)(void*);
  static const Close real = reinterpret_cast<Close>(dlsym(RTLD_NEXT, "dlclose"));
  closedHandles.push_back(handle);
  return real(handle);
}

namespace {

using quorvix::SystemInterface;
using quorvix::test::errorLine;
using quorvix::test::kSystemLib;
using quorvix::test::kSystemLibWithoutProviders;
using quorvix::test::libraryLog;
using quorvix::test::LogCapture;
using quorvix::test::LogRecord;
using quorvix::test::ScopedEnv;
using Log = std::vector<LogRecord>;

const LogRecord kTrace = errorLine("[getModelSysCommon.L] >>>>>>>>>>>>>>>>>> TRK: here is mine");
const LogRecord kProvidersLine = errorLine(
    "[getModelSysCommon.L] Failed to get system interface providers or null interface providers "
    "received or 0 interface providers.");

// The loader's error text for a path, as the platform's loader gives it.
std::string openError(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW);
  EXPECT_EQ(h, nullptr);
  return dlerror();
}
std::string lookupError(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW);
  EXPECT_NE(h, nullptr);
  (void)dlerror();
  EXPECT_EQ(dlsym(h, "QnnSystemInterface_getProviders"), nullptr);
  const std::string text = dlerror();
  dlclose(h);
  return text;
}

// The function table of provider `index` as the System library publishes it.
qnnsys::SystemFunctions publishedEntries(int index) {
  void* h = dlopen(kSystemLib.c_str(), RTLD_NOW);
  auto get = reinterpret_cast<qnnsys::GetProvidersFn>(dlsym(h, qnnsys::kGetProvidersSymbol));
  const qnnsys::ProviderRecord** list = nullptr;
  uint32_t count = 0;
  EXPECT_EQ(get(&list, &count), 0u);
  EXPECT_LT(static_cast<uint32_t>(index), count);
  qnnsys::SystemFunctions f = list[index]->functions;
  dlclose(h);
  return f;
}

std::vector<uint8_t> bytesOf(const qnnsys::SystemFunctions& f) {
  const auto* b = reinterpret_cast<const uint8_t*>(&f);
  return std::vector<uint8_t>(b, b + sizeof(f));
}

TEST(SystemLoader, FailuresLogTraceFirstAndCloseWhatWasOpened) {
  const std::string missing = "/nonexistent/dir/libQnnSystem.so";
  struct Case {
    const char* what;
    std::string path;
    std::optional<std::string> providers, fail;
    Log afterTrace;
    bool opened;  // the library was loaded: its handle is kept, and closed exactly once
  };
  const std::vector<Case> cases = {
      {"no library",
       missing,
       std::nullopt,
       std::nullopt,
       {errorLine("[getModelSysCommon.L] Unable to load system backend. dlerror(): " +
                  openError(missing))},
       false},
      {"no provider function",
       kSystemLibWithoutProviders,
       std::nullopt,
       std::nullopt,
       {errorLine("[getModelSysCommon.L] Unable to dlsym system interface. dlerror(): " +
                  lookupError(kSystemLibWithoutProviders))},
       true},
      {"provider call fails", kSystemLib, std::nullopt, "providers:7", {kProvidersLine}, true},
      {"null list", kSystemLib, "null", std::nullopt, {kProvidersLine}, true},
      {"0 providers", kSystemLib, "", std::nullopt, {kProvidersLine}, true},
      // The emulated list holds a compatible provider past its count: a scan that reads one
      // provider too many takes it and succeeds.
      {"none compatible",
       kSystemLib,
       "1.0,2.1,0.5",
       std::nullopt,
       {errorLine("[getModelSysCommon.L] No compatible system interface provider (API 1.1 or "
                  "later) among 3 providers.")},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv providers(emusys::kProvidersEnv, c.providers);
    ScopedEnv fail(emusys::kFailEnv, c.fail);
    LogCapture capture;
    SystemInterface si{};
    closedHandles.clear();
    EXPECT_EQ(quorvix::getModelSysCommonFrom(si, c.path.c_str()), -1);
    const std::vector<void*> closed = closedHandles;
    Log expected = {kTrace};
    expected.insert(expected.end(), c.afterTrace.begin(), c.afterTrace.end());
    EXPECT_EQ(libraryLog(capture), expected);
    EXPECT_EQ(si.libraryHandle != nullptr, c.opened);
    EXPECT_EQ(bytesOf(si.entries), bytesOf(qnnsys::SystemFunctions{}));
    EXPECT_EQ(closed, c.opened ? std::vector<void*>{si.libraryHandle} : std::vector<void*>{});
  }
}

TEST(SystemLoader, FirstCompatibleProviderWins) {
  struct Case {
    std::optional<std::string> providers;
    int chosen;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 0},       // the library's own single provider
      {"1.1", 0},              // minor 1 is enough
      {"1.2,1.3", 0},          // the lowest index among compatible ones
      {"1.0,2.3,1.1,1.5", 2},  // 1.0 and 2.x are skipped
      {"3.0,1.0,0.9,2.1,1.7", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.providers.value_or("(unset)"));
    ScopedEnv providers(emusys::kProvidersEnv, c.providers);
    ScopedEnv fail(emusys::kFailEnv, std::nullopt);
    LogCapture capture;
    SystemInterface si{};
    closedHandles.clear();
    ASSERT_EQ(quorvix::getModelSysCommonFrom(si, kSystemLib.c_str()), 0);
    EXPECT_EQ(closedHandles, std::vector<void*>{});  // the library stays loaded for the driver
    EXPECT_EQ(libraryLog(capture), Log{kTrace});
    EXPECT_EQ(bytesOf(si.entries), bytesOf(publishedEntries(c.chosen)));
    void* same = dlopen(kSystemLib.c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(si.libraryHandle, same);
    if (same != nullptr) dlclose(same);
    dlclose(si.libraryHandle);
  }
}

// The library's own path reaches the emulator's System library of this very build, from whatever
// folder the build was configured in: a path left pointing into another tree loads nothing there,
// or another build's copy.
TEST(SystemLoader, FixedPathIsTheBuildSetting) {
  ScopedEnv providers(emusys::kProvidersEnv, std::nullopt);
  ScopedEnv fail(emusys::kFailEnv, std::nullopt);
  LogCapture capture;
  SystemInterface si{};
  ASSERT_EQ(quorvix::getModelSysCommon(si), 0)
      << "the library did not load its System library; expected " << kSystemLib
      << " (see QUORVIX_SYSTEM_LIB_PATH in cmake/QuorvixPlatformPaths.cmake)";
  void* emulated = dlopen(kSystemLib.c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(si.libraryHandle, emulated)
      << "the library loaded a System library other than this build's " << kSystemLib;
  EXPECT_EQ(bytesOf(si.entries), bytesOf(publishedEntries(0)));
  if (emulated != nullptr) dlclose(emulated);
  dlclose(si.libraryHandle);
}

}  // namespace
