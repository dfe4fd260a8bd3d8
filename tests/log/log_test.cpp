#include "log/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"

namespace {

using quorvix::test::LogCapture;
using quorvix::test::LogRecord;

// Defined at the end of the file under #line directives, so that the macros run at known lines.
void logAtLine7();
void logAtLine42();
void logAtLine12345();
void logAtLine1234();

TEST(LogPrint, HandsPriorityTagAndTextToLiblogUnchanged) {
  LogCapture capture;
  quorvix::logPrint(ANDROID_LOG_WARN, "some_tag", "Banner %s %s\n", "12:00:00", "Jan  1 2026");
  quorvix::logPrint(ANDROID_LOG_INFO, quorvix::kLogTag, "no line end %lld", 5LL);
  quorvix::logPrint(ANDROID_LOG_ERROR, quorvix::kLogTag, "blank then line end \n");
  const std::vector<LogRecord> expected = {
      {ANDROID_LOG_WARN, "some_tag", "Banner 12:00:00 Jan  1 2026\n"},
      // A message without "\n" must not get one added.
      {ANDROID_LOG_INFO, "quorvixdsp007_ALGO", "no line end 5"},
      {ANDROID_LOG_ERROR, "quorvixdsp007_ALGO", "blank then line end \n"},
  };
  EXPECT_EQ(capture.records(), expected);
}

TEST(LogPrint, MacroPrefixNamesFunctionAndLeftAlignsLine) {
  LogCapture capture;
  logAtLine7();
  logAtLine42();
  logAtLine1234();
  logAtLine12345();
  const std::vector<LogRecord> expected = {
      {ANDROID_LOG_INFO, "quorvixdsp007_ALGO", "[extractGraphInfo.7   ] Extracting 0"},
      // Both macros pad short numbers: a field of three would print "42 ]" here.
      {ANDROID_LOG_INFO, "quorvixdsp007_ALGO", "[logAtLine42.42  ] lengthC = 9"},
      {ANDROID_LOG_ERROR, "quorvixdsp007_ALGO", "[logAtLine1234.1234] value 42, text abc"},
      {ANDROID_LOG_ERROR, "quorvixdsp007_ALGO", "[logAtLine12345.12345] x\n"},
  };
  EXPECT_EQ(capture.records(), expected);
}

TEST(LogCapture, MaskLineNumberReplacesOnlyAPrefixNumber) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[f.7   ] text", "[f.L] text"},
      {"[QnnDspAlgoDeinit.12345] *handle = 0x0", "[QnnDspAlgoDeinit.L] *handle = 0x0"},
      {"Banner 1.2 [x.3] \n", "Banner 1.2 [x.3] \n"},  // no leading prefix
      {"[f.] text", "[f.] text"},                    // no digits
      {"[f.12]text", "[f.12]text"},                  // no blank after the bracket
  };
  for (const auto& [text, masked] : cases) EXPECT_EQ(quorvix::test::maskLineNumber(text), masked);
}

TEST(LogCapture, SeesDebugRecordsAndRestoresMinimumPriority) {
  const int before = __android_log_get_minimum_priority();
  {
    LogCapture capture;
    __android_log_print(ANDROID_LOG_DEBUG, "proc", "rpcmem_init");
    const std::vector<LogRecord> expected = {{ANDROID_LOG_DEBUG, "proc", "rpcmem_init"}};
    EXPECT_EQ(capture.records(), expected);
    capture.clear();
    EXPECT_EQ(capture.records(), std::vector<LogRecord>{});
  }
  EXPECT_EQ(__android_log_get_minimum_priority(), before);
}

}  // namespace

// Keep these last: #line renumbers everything after it.
namespace {
#line 7
void logAtLine7() { QLOG_AS("extractGraphInfo", ANDROID_LOG_INFO, "Extracting %d", 0); }
#line 42
void logAtLine42() { QLOGI("lengthC = %lld", 9LL); }
#line 1234
void logAtLine1234() { QLOGE("value %d, text %s", 42, "abc"); }
#line 12345
void logAtLine12345() { QLOGE("x\n"); }
}  // namespace
