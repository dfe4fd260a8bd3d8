#include "log_capture.h"

#include <android/log.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace quorvix::test {
namespace {

// liblog's hook carries no context pointer, so the capture's buffer has to live here.
struct Sink {
  std::mutex mutex;
  bool installed = false;  // the capture logger is liblog's logger from the first capture on
  bool active = false;
  int previousMinimum = ANDROID_LOG_DEFAULT;
  std::vector<LogRecord> records;
  std::string cancelAt;  // empty: no thread is cancelled
};

Sink& sink() {
  static Sink s;
  return s;
}

void captureLogger(const struct __android_logger_data* data, const char* message) {
  Sink& s = sink();
  bool cancel = false;
  {
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.active) {
      lock.unlock();
      __android_log_stderr_logger(data, message);
      return;
    }
    s.records.push_back(LogRecord{data->priority, data->tag ? data->tag : "",
                                  message ? message : ""});
    if (!s.cancelAt.empty() && s.records.back().text.find(s.cancelAt) != std::string::npos) {
      s.cancelAt.clear();
      cancel = true;
    }
  }
  if (cancel) {
    pthread_cancel(pthread_self());
    pthread_testcancel();
  }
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
  // Installed once and left in place, writing to stderr while no capture is alive: liblog holds
  // a lock around its logger that a thread cancelled inside a log line never lets go of, and
  // setting the logger again would wait for it forever.
  if (!s.installed) {
    __android_log_set_logger(captureLogger);
    s.installed = true;
  }
}

LogCapture::~LogCapture() {
  Sink& s = sink();
  __android_log_set_minimum_priority(s.previousMinimum);
  std::lock_guard<std::mutex> lock(s.mutex);
  s.records.clear();
  s.cancelAt.clear();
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

bool endsCancelled(const std::function<void()>& body) {
  pthread_t thread;
  void* arg = const_cast<std::function<void()>*>(&body);
  if (pthread_create(
          &thread, nullptr,
          [](void* p) -> void* {
            (*static_cast<std::function<void()>*>(p))();
            return nullptr;
          },
          arg) != 0) {
    return false;
  }
  void* exit = nullptr;
  pthread_join(thread, &exit);
  return exit == PTHREAD_CANCELED;
}

void LogCapture::cancelThreadAt(const std::string& text) {
  Sink& s = sink();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.cancelAt = text;
}

}  // namespace quorvix::test
