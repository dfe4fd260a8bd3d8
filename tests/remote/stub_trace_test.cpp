// The stub's error trace. Built once per combination of the two weak debug hooks: this file
// defines HAP_debug_runtime when TRACE_HAS_RUNTIME is 1 and HAP_debug_v2 when TRACE_HAS_V2 is 1,
// and the stub must trace only when both resolved.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "fastrpc/emu_control.h"
#include "remote/quorvix_stub.h"

namespace {

struct Trace {
  int level;
  std::string file;
  int line;
  std::string format;
  std::string text;
};

std::vector<Trace>& traces() {
  static std::vector<Trace> t;
  return t;
}

}  // namespace

#if TRACE_HAS_RUNTIME
extern "C" void HAP_debug_runtime(int level, const char* file, int line, const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  traces().push_back(Trace{level, file, line, format, text});
}
#endif

#if TRACE_HAS_V2
// Its presence alone is tested; a call would be a fault.
extern "C" void HAP_debug_v2(int, const char*, int, const char*, ...) {
  traces().push_back(Trace{-1, "HAP_debug_v2 was called", 0, "", ""});
}
#endif

namespace {

constexpr bool kTraces = TRACE_HAS_RUNTIME && TRACE_HAS_V2;

TEST(StubTrace, OneTracePerFailedInvokeOnlyWithBothHooks) {
  uint64_t h = 0;
  ASSERT_EQ(quorvix::quorvix_open(quorvix::kSessionUri, &h), 0);
  emu::reset();
  traces().clear();

  uint8_t bytes[4] = {};
  uint16_t pixels[4] = {};
  emu::injectInvokeResult(2, 0x5b01);
  EXPECT_EQ(quorvix::quorvix_backend_init(h, "a", "b", bytes, 4, bytes, 4, 1, 2, 3, 4), 0x5b01);
  emu::injectInvokeResult(3, -7);
  EXPECT_EQ(quorvix::quorvix_singleThread(h, 0, 0, 0, 2, 2, 0, 0, 10, pixels, 4, pixels, 4, 0),
            -7);
  emu::injectInvokeResult(4, 0x7e05);
  EXPECT_EQ(quorvix::quorvix_deinit(h), 0x7e05);
  // A zero result and the session's own open and close write no trace, even when they fail.
  emu::injectInvokeResult(4, 0);
  EXPECT_EQ(quorvix::quorvix_deinit(h), 0);
  uint64_t unused = 0;
  emu::injectOpenResult(0x99);
  EXPECT_EQ(quorvix::quorvix_open(quorvix::kSessionUri, &unused), 0x99);
  EXPECT_NE(quorvix::quorvix_close(0xabcdef), 0);
  emu::reset();  // that close was wrong on purpose: it must not fail the process in strict mode

  std::vector<std::string> expected;
  if (kTraces) {
    const char* const rows[][4] = {
        {"5b01", "2030200", "2", "_stub_method"},
        {"fffffff9", "3020100", "3", "_stub_method_1"},
        {"7e05", "4000000", "4", "_stub_method_2"},
    };
    for (const auto& row : rows) {
      char text[256];
      std::snprintf(text, sizeof text,
                    "ERROR 0x%s: handle=0x%llx, scalar=0x%s, method ID=%s: %s failed\n", row[0],
                    static_cast<unsigned long long>(h), row[1], row[2], row[3]);
      expected.push_back(text);
    }
  }
  std::vector<std::string> texts;
  for (const Trace& t : traces()) {
    texts.push_back(t.text);
    EXPECT_EQ(t.level, 3);
    EXPECT_EQ(t.file, "quorvix_stub");
    EXPECT_EQ(t.format, "ERROR 0x%x: handle=0x%lx, scalar=0x%x, method ID=%d: %s failed\n");
    EXPECT_GT(t.line, 0);
  }
  EXPECT_EQ(texts, expected);
  EXPECT_EQ(quorvix::quorvix_close(h), 0);
}

}  // namespace
