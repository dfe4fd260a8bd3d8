// The trace recorder on its own: what it keeps in memory for the report (the first frames, and a
// bounded number of spans of no frame) against what it streams (everything), from several
// threads at once.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "trace.h"

namespace quorvix_run {
namespace {

// The trace was just written through this same stream, so it is flushed and rewound before
// reading; the last, shorter chunk is appended by its count n, and a count of 0 ends the loop.
std::string contents(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  return text;
}

TEST(TraceRecorder, KeepsTheFirstFramesAndStreamsEveryEvent) {
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  constexpr int kFrames = 5000;
  // 100 spans more than the recorder keeps without a frame, so the bound is reached and passed.
  constexpr size_t kUnframed = TraceRecorder::kMaxKeptUnframed + 100;
  {
    // With 2, only frames 0 and 1 are kept in memory; frames 2 to 4999 must appear in the stream
    // alone.
    TraceRecorder trace(2);
    // This program links no emulator, as a device's does not: no RPC steps to observe.
    EXPECT_FALSE(trace.observeEmulator());
    trace.streamTo(file);
    // Named before the reader thread starts, so that this thread has index 0 and the reader index
    // 1, as the kept spans expect.
    trace.nameThread("library calls");
    std::thread reader([&] {
      trace.nameThread("reader");
      for (int f = 0; f < kFrames; ++f) TraceScope step(&trace, "read and decode", f);
    });
    for (int f = 0; f < kFrames; ++f) {
      LibraryCall call(&trace, "QnnDspAlgoProcess", f);
      call.result(f % 2);
    }
    for (size_t i = 0; i < kUnframed; ++i) TraceScope step(&trace, "between frames");
    // The byte \xff is not valid UTF-8; written as it is, it would make the parse below throw.
    trace.instant("recovery", TraceCategory::Tool, trace.now(), 1, false, "bytes \xff of a name");
    // Its frame, 4999, is past the kept ones, so this instant is streamed but missing from
    // keptInstants().
    trace.instant("DSP restart", TraceCategory::Emulator, trace.now(), kFrames - 1, true);
    // Joined before the finish, so that all of the reader's spans are recorded by then.
    reader.join();
    std::string error;
    ASSERT_TRUE(trace.finish(error)) << error;

    EXPECT_EQ(trace.threads(), (std::vector<std::string>{"library calls", "reader"}));
    std::vector<std::string> kept;
    size_t unframed = 0;
    for (const TraceSpan& s : trace.keptSpans()) {
      if (s.frame == kNoFrame) {
        ++unframed;
      } else {
        kept.push_back(s.name + " " + std::to_string(s.frame) + " on " + std::to_string(s.thread));
      }
    }
    // The two threads record at the same time, so the order of their spans varies from run to run.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"QnnDspAlgoProcess 0 on 0", "QnnDspAlgoProcess 1 on 0",
                                              "read and decode 0 on 1", "read and decode 1 on 1"}));
    EXPECT_EQ(unframed, TraceRecorder::kMaxKeptUnframed);
    ASSERT_EQ(trace.keptInstants().size(), 1u);
    EXPECT_EQ(trace.keptInstants()[0].name, "recovery");
  }

  const nlohmann::json j = nlohmann::json::parse(contents(file));
  std::fclose(file);
  size_t spans = 0, processCalls = 0, failed = 0;
  std::vector<std::string> threadNames, instants;
  for (const auto& e : j.at("traceEvents")) {
    const std::string ph = e.at("ph");
    if (ph == "X") {
      ++spans;
      if (e.at("name") == "QnnDspAlgoProcess") {
        ++processCalls;
        EXPECT_EQ(e.at("cat"), "library");
        // Odd frames gave result 1, so 2500 of the 5000 calls count here.
        failed += e.at("args").at("result") == 1 ? 1 : 0;
      }
    } else if (ph == "M" && e.at("name") == "thread_name") {
      threadNames.push_back(e.at("args").at("name"));
    } else if (ph == "i") {
      instants.push_back(e.at("name").get<std::string>() + " " + e.at("s").get<std::string>() + " " +
                         e.at("args").value("detail", ""));
    }
  }
  // Each of the two threads gives one span a frame, 10000 together, and the spans of no frame come
  // on top, those past the bound included.
  EXPECT_EQ(spans, 2 * kFrames + kUnframed);
  EXPECT_EQ(processCalls, size_t{kFrames});
  EXPECT_EQ(failed, size_t{kFrames / 2});
  EXPECT_EQ(threadNames, (std::vector<std::string>{"library calls", "reader"}));
  // The scope is "t" for the instant passed false and "p" for the one passed true; the bad byte
  // comes back as U+FFFD, and an instant without a detail leaves the trailing space.
  EXPECT_EQ(instants, (std::vector<std::string>{"recovery t bytes \xef\xbf\xbd of a name", "DSP restart p "}));
}

}  // namespace
}  // namespace quorvix_run
