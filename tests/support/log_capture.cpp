#include "log_capture.h"

#include <android/log.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace quorvix::test {
namespace {

// liblog's hook carries no context pointer, so the capture's buffer has to live here.
struct Sink {
  std::mutex mutex;
  bool active = false;
  int previousMinimum = ANDROID_LOG_DEFAULT;
  std::vector<LogRecord> records;
};

Sink& sink() {
  static Sink s;
  return s;
}

void captureLogger(const struct __android_logger_data* data, const char* message) {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.records.push_back(LogRecord{data->priority, data->tag ? data->tag : "",
                                message ? message : ""});
}

}  // namespace

void PrintTo(const LogRecord& r, std::ostream* os) {
  *os << "{" << r.priority << ", \"" << r.tag << "\", \"";
  for (char c : r.text) {
    if (c == '\n') {
      *os << "\\n";
    } else {
      *os << c;
    }
  }
  *os << "\"}";
}

LogCapture::LogCapture() {
  Sink& s = sink();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.active) {
      // Two captures would silently share and clear one buffer; refuse loudly instead.
      std::fprintf(stderr, "LogCapture: only one capture may be alive at a time\n");
      std::abort();
    }
    s.active = true;
    s.records.clear();
  }
  s.previousMinimum = __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
  __android_log_set_logger(captureLogger);
}

LogCapture::~LogCapture() {
  Sink& s = sink();
  __android_log_set_logger(__android_log_stderr_logger);
  __android_log_set_minimum_priority(s.previousMinimum);
  std::lock_guard<std::mutex> lock(s.mutex);
  s.records.clear();
  s.active = false;
}

std::vector<LogRecord> LogCapture::records() const {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.records;
}

std::vector<LogRecord> LogCapture::recordsWithTag(const std::string& tag) const {
  std::vector<LogRecord> out;
  for (LogRecord& r : records()) {
    if (r.tag == tag) out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> LogCapture::texts(const std::string& tag) const {
  std::vector<std::string> out;
  for (LogRecord& r : recordsWithTag(tag)) out.push_back(std::move(r.text));
  return out;
}

std::string maskLineNumber(const std::string& text) {
  // "[" name "." digits spaces* "] "
  if (text.empty() || text[0] != '[') return text;
  const size_t dot = text.find('.');
  if (dot == std::string::npos) return text;
  size_t i = dot + 1;
  const size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == digits) return text;
  while (i < text.size() && text[i] == ' ') ++i;
  if (text.compare(i, 2, "] ") != 0) return text;
  return text.substr(0, dot + 1) + "L" + text.substr(i);
}

std::vector<LogRecord> maskLineNumbers(std::vector<LogRecord> records) {
  for (LogRecord& r : records) r.text = maskLineNumber(r.text);
  return records;
}

void LogCapture::clear() {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.records.clear();
}

}  // namespace quorvix::test
