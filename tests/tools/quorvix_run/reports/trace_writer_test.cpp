// The trace writer's edges: text that JSON must escape, a write that fails part-way through the
// stream, a thread named twice, and two recorders, one after the other, on one thread.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "trace.h"

namespace quorvix_run {
namespace {

std::string contents(FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  return text;
}

// The events of phase `ph` in the trace `text`.
std::vector<nlohmann::json> eventsOf(const std::string& text, const std::string& ph) {
  std::vector<nlohmann::json> out;
  const nlohmann::json trace = nlohmann::json::parse(text);
  for (const auto& e : trace.at("traceEvents")) {
    if (e.at("ph") == ph) out.push_back(e);
  }
  return out;
}

// Quotes, backslashes, control characters and a tab in a span's name and detail and an
// instant's detail come back as they went in. Guards against a detail (a file's name) that ends
// the JSON string early or leaves a raw control character in it.
TEST(TraceWriter, TextIsEscaped) {
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const std::string detail = "a \"quoted\" name\\with\\backslashes\nand a line\tand \x01\x1f controls";
  {
    TraceRecorder trace(10);
    trace.streamTo(file);
    trace.span("read \"x\\y\"", TraceCategory::Tool, 1000, 2000, 0, 5, detail);
    trace.instant("recovery", TraceCategory::Tool, 3000, 0, false, detail);
    // Without a quote: a backslash or a control character alone must be escaped too.
    trace.span("encode\nand write", TraceCategory::Tool, 4000, 5000, 1, std::nullopt, "C:\\frames\\f_1.pgm\t\x02");
    std::string error;
    ASSERT_TRUE(trace.finish(error)) << error;
  }
  const std::string text = contents(file);
  std::fclose(file);
  const std::vector<nlohmann::json> spans = eventsOf(text, "X");
  ASSERT_EQ(spans.size(), 2u) << text;
  EXPECT_EQ(spans[1].at("name"), "encode\nand write");
  EXPECT_EQ(spans[1].at("args").at("detail"), "C:\\frames\\f_1.pgm\t\x02");
  EXPECT_EQ(spans[0].at("name"), "read \"x\\y\"");
  EXPECT_EQ(spans[0].at("args").at("detail"), detail);
  EXPECT_EQ(spans[0].at("args").at("result"), 5);
  const std::vector<nlohmann::json> instants = eventsOf(text, "i");
  ASSERT_EQ(instants.size(), 1u) << text;
  EXPECT_EQ(instants[0].at("args").at("detail"), detail);
}

// A write that fails while events stream (the disk full, the file-size limit reached) makes
// finish() fail with the reason, however many events were written before it and whatever comes
// after it. Guards against a trace cut short that was called whole, and an error forgotten
// because a later write went through.
TEST(TraceWriter, AWriteErrorMidStreamFailsTheFinish) {
  struct Row {
    const char* what;
    rlim_t limit;  // bytes the file may hold (RLIM_INFINITY: /dev/full, which holds none)
    bool freedAfter;  // the limit is lifted before the last events and the finish
    const char* error;
  };
  // Each with what to do about it.
  const char* const kOverLimit =
      "File too large: it is over the file-size limit (ulimit -f); raise the limit or give "
      "--trace a run of fewer frames";
  const Row rows[] = {
      {"a full disk", RLIM_INFINITY, false,
       "No space left on device; give --trace a path on a disk with room"},
      {"the limit reached at the opening", 10, false, kOverLimit},
      {"the limit reached after some events", 2000, false, kOverLimit},
      {"the limit reached, then lifted", 2000, true, kOverLimit},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FILE* out = row.limit == RLIM_INFINITY ? std::fopen("/dev/full", "w") : std::tmpfile();
    ASSERT_NE(out, nullptr);
    // Unbuffered, so that the write fails where the file fills, not at a buffer's flush.
    std::setvbuf(out, nullptr, _IONBF, 0);
    rlimit before{};
    getrlimit(RLIMIT_FSIZE, &before);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{row.limit, before.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    std::string error;
    bool finished = true;
    {
      TraceRecorder trace(1000);
      trace.streamTo(out);
      for (int i = 0; i < 100; ++i) trace.span("compute", TraceCategory::Tool, i, i + 1, i);
      if (row.freedAfter) setrlimit(RLIMIT_FSIZE, &before);
      for (int i = 100; i < 105; ++i) trace.span("compute", TraceCategory::Tool, i, i + 1, i);
      finished = trace.finish(error);
    }
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previous);
    EXPECT_FALSE(finished);
    EXPECT_EQ(error, row.error);
    if (row.limit != RLIM_INFINITY && !row.freedAfter) {
      const long size = (std::fseek(out, 0, SEEK_END), std::ftell(out));
      EXPECT_EQ(size, static_cast<long>(row.limit)) << "the file holds what fitted, up to the limit";
    }
    std::fclose(out);
  }
}

// A thread named again takes its new name, written again for the viewers (who take the last);
// naming it with the name it has writes nothing more. Guards against the first name kept, or a
// new thread made of a renamed one.
TEST(TraceWriter, AThreadRenamedKeepsItsIndex) {
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    TraceRecorder trace(10);
    trace.streamTo(file);
    trace.span("before", TraceCategory::Tool, 0, 1, 0);  // numbered "thread 1"
    trace.nameThread("library calls");
    trace.nameThread("library calls");
    trace.span("after", TraceCategory::Tool, 1, 2, 0);
    std::thread([&] {
      trace.nameWorkerOnce("worker");
      trace.nameWorkerOnce("worker");
      trace.span("read", TraceCategory::Tool, 2, 3, 0);
    }).join();
    std::string error;
    ASSERT_TRUE(trace.finish(error)) << error;
    EXPECT_EQ(trace.threads(), (std::vector<std::string>{"library calls", "worker 1"}));
    const std::vector<TraceSpan> kept = trace.keptSpans();
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].thread, 0u);
    EXPECT_EQ(kept[1].thread, 0u);
    EXPECT_EQ(kept[2].thread, 1u);
  }
  std::vector<std::string> names;
  for (const auto& e : eventsOf(contents(file), "M")) {
    if (e.at("name") == "thread_name") {
      names.push_back(std::to_string(e.at("tid").get<int>()) + " " + e.at("args").at("name").get<std::string>());
    }
  }
  std::fclose(file);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0].substr(names[0].find(' ')), " thread 1");
  EXPECT_EQ(names[1].substr(names[1].find(' ')), " library calls");
  EXPECT_EQ(names[0].substr(0, names[0].find(' ')), names[1].substr(0, names[1].find(' ')));
  EXPECT_EQ(names[2].substr(names[2].find(' ')), " worker 1");
}

// A second recorder on a thread that the first had numbered and named numbers it afresh: its
// threads are its own. Guards against the thread's index of the first recorder used in the
// second, where it points past its list or at another thread.
TEST(TraceWriter, TwoRecordersOnOneThreadNumberItApart) {
  {
    TraceRecorder first(10);
    std::thread([&] { first.nameThread("other"); }).join();
    first.nameThread("library calls");  // index 1 in the first
    first.span("call", TraceCategory::Library, 0, 1, 0);
    EXPECT_EQ(first.threads(), (std::vector<std::string>{"other", "library calls"}));
  }
  TraceRecorder second(10);
  second.span("call", TraceCategory::Library, 0, 1, 0);
  EXPECT_EQ(second.threads(), std::vector<std::string>{"thread 1"});
  ASSERT_EQ(second.keptSpans().size(), 1u);
  EXPECT_EQ(second.keptSpans()[0].thread, 0u);
}

// What the recorder keeps for the report is in microseconds, as the trace's ts and dur are: a
// span and an instant laid at whole nanoseconds come back at those times in both. Guards against
// the report's timeline scaled apart from the trace file.
TEST(TraceWriter, KeptTimesAreTheStreamedOnes) {
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  TraceRecorder trace(10);
  trace.streamTo(file);
  trace.span("compute", TraceCategory::Tool, 1234567, 3234967, 0);
  trace.instant("recovery", TraceCategory::Tool, 5000250, 0);
  std::string error;
  ASSERT_TRUE(trace.finish(error)) << error;
  const std::vector<TraceSpan> spans = trace.keptSpans();
  const std::vector<TraceInstant> instants = trace.keptInstants();
  ASSERT_EQ(spans.size(), 1u);
  ASSERT_EQ(instants.size(), 1u);
  EXPECT_DOUBLE_EQ(spans[0].startUs, 1234.567);
  EXPECT_DOUBLE_EQ(spans[0].durUs, 2000.4);
  EXPECT_DOUBLE_EQ(instants[0].atUs, 5000.25);
  const std::string text = contents(file);
  std::fclose(file);
  const std::vector<nlohmann::json> streamed = eventsOf(text, "X");
  ASSERT_EQ(streamed.size(), 1u) << text;
  EXPECT_DOUBLE_EQ(streamed[0].at("ts").get<double>(), spans[0].startUs);
  EXPECT_DOUBLE_EQ(streamed[0].at("dur").get<double>(), spans[0].durUs);
  const std::vector<nlohmann::json> streamedInstants = eventsOf(text, "i");
  ASSERT_EQ(streamedInstants.size(), 1u) << text;
  EXPECT_DOUBLE_EQ(streamedInstants[0].at("ts").get<double>(), instants[0].atUs);
}

// A thread's name with a quote, a backslash or a control character is escaped in its metadata
// event, given before streaming starts or after. Guards against a name written as it is, which
// makes the whole trace unreadable.
TEST(TraceWriter, AThreadsNameIsEscaped) {
  const std::string names[] = {"a \"quoted\" reader", "C:\\frames\\", "tab\there \x01"};
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "named before streaming" : "named while streaming");
    FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    {
      TraceRecorder trace(10);
      if (!before) trace.streamTo(file);
      for (const std::string& name : names) std::thread([&] { trace.nameThread(name); }).join();
      if (before) trace.streamTo(file);
      std::string error;
      ASSERT_TRUE(trace.finish(error)) << error;
    }
    const nlohmann::json trace = nlohmann::json::parse(contents(file), nullptr, false);
    std::fclose(file);
    ASSERT_FALSE(trace.is_discarded()) << "the trace is no JSON";
    std::vector<std::string> got;
    for (const auto& e : trace.at("traceEvents")) {
      if (e.at("name") == "thread_name") got.push_back(e.at("args").at("name"));
    }
    EXPECT_EQ(got, std::vector<std::string>(std::begin(names), std::end(names)));
  }
}

}  // namespace
}  // namespace quorvix_run
