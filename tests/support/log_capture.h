// Captures what reaches Android's log library, for tests that check the library's log lines.
//
// Install one LogCapture for the duration of a test (a member of the fixture, or a local): it
// routes every record written through liblog in this process to itself, lowers the minimum
// priority so that debug records (rpcmem_init/rpcmem_deinit) are seen as well, and goes back to
// writing records to stderr, at the previous minimum priority, when it goes out of scope.
//
// liblog's logger hook is one process-wide function pointer without a context argument, so at
// most one LogCapture may be alive at a time; a second one is refused by a failed assertion.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace quorvix::test {

struct LogRecord {
  int priority = 0;
  std::string tag;
  std::string text;  // the formatted message, exactly as liblog handed it over

  bool operator==(const LogRecord& o) const {
    return priority == o.priority && tag == o.tag && text == o.text;
  }
  bool operator!=(const LogRecord& o) const { return !(*this == o); }
};

// Readable failure messages in gtest's comparisons of whole record lists.
void PrintTo(const LogRecord& r, std::ostream* os);

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every record since construction or the last clear(), in the order written.
  std::vector<LogRecord> records() const;
  // Only the records under `tag` (e.g. the library's "quorvixdsp007_ALGO").
  std::vector<LogRecord> recordsWithTag(const std::string& tag) const;
  // The texts of the records under `tag`.
  std::vector<std::string> texts(const std::string& tag) const;
  void clear();
  // The next record whose text contains `text` cancels the thread that writes it, once it is
  // captured: glibc's thread cancellation acted on inside that log line, whose write is a
  // cancellation point. The thread must be one the test made with pthread_create.
  void cancelThreadAt(const std::string& text);
};

// Runs `body` on a thread of its own, which a test may cancel (LogCapture::cancelThreadAt), and
// says whether that thread ended cancelled.
bool endsCancelled(const std::function<void()>& body);

// The library's line numbers are its sources' own and move with every edit. For tests that check
// what a message says rather than where it was written, this replaces the number in a leading
// "[name.line] " prefix (with its padding) by "L": "[QnnDspAlgoDeinit.L] *handle = ...". Texts
// without such a prefix are returned unchanged. The padding itself is checked by the log tests.
std::string maskLineNumber(const std::string& text);
std::vector<LogRecord> maskLineNumbers(std::vector<LogRecord> records);

// The library's log tag, spelled out here so that tests compare against the literal contract
// rather than against the library's own constant.
inline constexpr const char* kLibraryTag = "quorvixdsp007_ALGO";

}  // namespace quorvix::test
